// Writes a ProxyInstance as the compact JSON object of API responses: every
// field's key in record order, no white space, no trailing newline, and
// '<', '>' and '&' in texts written as \u003c, \u003e and \u0026.
#pragma once

#include <string>

#include "proxy/proxy_instance.h"

namespace zelvar::json {

void AppendProxyInstance(std::string* out, const proxy::ProxyInstance& record);
std::string ProxyInstanceJson(const proxy::ProxyInstance& record);

}  // namespace zelvar::json
