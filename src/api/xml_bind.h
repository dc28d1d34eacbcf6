// Decodes an XML request body into a ProxyInstance: each child element of
// the root whose name is a record field name (BindPort, Name, ...) sets that
// field from its own character data; the root's name is not looked at, and
// other elements are skipped. An element given twice sets its field twice.
#pragma once

#include <string_view>

#include "base/status.h"
#include "proxy/proxy_instance.h"

namespace zelvar::api {

// Errors: "EOF" for a body without any content; "syntax error: line=N,
// error=TEXT" for XML that is not well-formed (and for entity declarations,
// which are refused); the number parser's message for an integer field
// whose text (white space trimmed) is not a decimal integer.
Status BindXml(std::string_view body, proxy::ProxyInstance* record);

}  // namespace zelvar::api
