// Fills a ProxyInstance from form fields named after the record's fields
// (BindPort, Name, ...), taken from two sources in order of precedence.
#pragma once

#include <vector>

#include "base/status.h"
#include "http/request.h"
#include "proxy/proxy_instance.h"

namespace zelvar::api {

// For each record field, the first value of that name in `preferred`, else
// the first in `fallback`, is converted with SetRecordField; fields named
// nowhere stay as they are. The first conversion that fails, in record
// order, gives the error.
Status BindForm(const std::vector<http::FormField>& preferred,
                const std::vector<http::FormField>& fallback, proxy::ProxyInstance* record);

}  // namespace zelvar::api
