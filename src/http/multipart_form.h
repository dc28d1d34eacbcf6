// Parses a multipart/form-data body with the HTTP library's form parser,
// which reads the boundary from the connection's Content-Type header. Used
// by the server on its event thread, where the connection may be touched.
#pragma once

#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/request.h"

struct MHD_Connection;

namespace zelvar::http {

// Appends the body's fields in their order; a field split by the parser
// into pieces is joined again. Parts that carry a file name are uploads,
// not fields, and are left out. Fails when the body is not a complete
// multipart body for the connection's boundary.
Status ParseMultipartForm(MHD_Connection* connection, std::string_view body,
                          std::vector<FormField>* out);

}  // namespace zelvar::http
