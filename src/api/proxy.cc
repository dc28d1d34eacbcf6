#include "api/proxy.h"

#include <string>

#include "api/bind.h"
#include "json/proxy_instance_writer.h"
#include "proxy/admission.h"
#include "proxy/manager.h"

namespace zelvar::api {

http::Response NewProxyHandler(const http::Request& request) {
  proxy::ProxyInstance record;
  if (auto error = BindProxyInstance(request, &record)) return *error;
  if (record.BindPort == 0) return http::Response::Error(422, "bindPort required");
  if (record.UpstreamPort == 0) return http::Response::Error(422, "upstreamPort required");
  if (record.UpstreamAddress.empty()) return http::Response::Error(422, "upstreamAddress required");
  if (record.Name.empty()) return http::Response::Error(422, "name required");
  // The optional limits: an invalid one is named, never dropped.
  proxy::AdmissionLimits limits;
  if (Status st = proxy::ReadAdmissionLimits(record, &limits); !st.ok()) {
    return http::Response::Error(422, st.message());
  }
  if (!proxy::GetManager().RegisterProxy(record)) {
    return http::Response::Error(
        409, "some proxy might already be listening on port " + std::to_string(record.BindPort));
  }
  // The record as bound: the Manager's defaults are in its own copy only.
  return http::Response::Json(201, json::ProxyInstanceJson(record));
}

http::Response GetProxyByBindPortHandler(const http::Request& request) {
  auto stored = proxy::GetManager().GetConfigByBindPort(request.Param("port"));
  if (!stored) return http::Response::Error(404, "Not Found");
  return http::Response::Json(200, json::ProxyInstanceJson(*stored));
}

http::Response UnregisterProxyByPortHandler(const http::Request& request) {
  if (!proxy::GetManager().UnregisterByBindPort(request.Param("port"))) {
    return http::Response::Error(404, "Not Found");
  }
  return http::Response::Text(200, "OK");
}

}  // namespace zelvar::api
