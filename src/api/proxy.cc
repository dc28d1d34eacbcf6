#include "api/proxy.h"

#include <optional>
#include <string>
#include <utility>

#include "api/bind.h"
#include "json/escape.h"
#include "json/proxy_instance_writer.h"
#include "proxy/admission.h"
#include "proxy/manager.h"
#include "proxy/proxy_config.h"

namespace zelvar::api {

namespace {

// The answer to a registration before the Manager is asked, if any.
std::optional<http::Response> Refusal(const http::Request& request,
                                      proxy::ProxyInstance* record) {
  if (auto error = BindProxyInstance(request, record)) return *error;
  if (record->BindPort == 0) return http::Response::Error(422, "bindPort required");
  if (record->UpstreamPort == 0) return http::Response::Error(422, "upstreamPort required");
  if (record->UpstreamAddress.empty()) {
    return http::Response::Error(422, "upstreamAddress required");
  }
  if (record->Name.empty()) return http::Response::Error(422, "name required");
  // The Manager refuses these too (for definitions read at start-up); here
  // the caller learns which field and why.
  if (Status st = proxy::CheckPorts(*record); !st.ok()) {
    return http::Response::Error(422, st.message());
  }
  // The optional limits: an invalid one is named, never dropped.
  proxy::AdmissionLimits limits;
  if (Status st = proxy::ReadAdmissionLimits(*record, &limits); !st.ok()) {
    return http::Response::Error(422, st.message());
  }
  return std::nullopt;
}

// A change the Manager refused while an upgrade hands the proxies over: the
// new process takes changes again once it serves.
constexpr int kUpgrading = 503;
constexpr const char* kUpgradingText = "an upgrade is under way";

}  // namespace

void NewProxyHandler(const http::Request& request, http::Reply reply) {
  proxy::ProxyInstance record;
  if (auto refusal = Refusal(request, &record)) {
    reply(std::move(*refusal));
    return;
  }
  proxy::ProxyInstance definition = record;
  // The request is not touched from here on: the reply may come at once.
  proxy::GetManager().RegisterProxyAsync(
      std::move(definition), [record = std::move(record), reply](bool registered) {
        if (!registered && proxy::GetManager().ChangesHeld()) {
          reply(http::Response::Error(kUpgrading, kUpgradingText));
          return;
        }
        if (!registered) {
          reply(http::Response::Error(409, "some proxy might already be listening on port " +
                                               std::to_string(record.BindPort)));
          return;
        }
        // The record as bound: the Manager's defaults are in its own copy only.
        reply(http::Response::Json(201, json::ProxyInstanceJson(record)));
      });
}

http::Response ListProxiesHandler(const http::Request& /*request*/) {
  std::string out = "[";
  for (const proxy::Manager::RunningProxy& running : proxy::GetManager().RunningProxies()) {
    const proxy::ProxyInstance& d = running.definition;
    if (out.size() > 1) out += ',';
    out += "{\"bindPort\":" + std::to_string(d.BindPort) + ",\"name\":\"";
    json::AppendEscaped(&out, d.Name, json::HtmlEscape::kYes);
    out += "\",\"upstreamAddress\":\"";
    json::AppendEscaped(&out, d.UpstreamAddress, json::HtmlEscape::kYes);
    out += "\",\"upstreamPort\":" + std::to_string(d.UpstreamPort);
    if (d.Loops) out += ",\"loops\":" + std::to_string(*d.Loops);
    out += ",\"sessions\":" + std::to_string(running.sessions) + "}";
  }
  out += ']';
  return http::Response::Json(200, std::move(out));
}

http::Response GetProxyByBindPortHandler(const http::Request& request) {
  auto stored = proxy::GetManager().GetConfigByBindPort(request.Param("port"));
  if (!stored) return http::Response::Error(404, "Not Found");
  return http::Response::Json(200, json::ProxyInstanceJson(*stored));
}

void UnregisterProxyByPortHandler(const http::Request& request, http::Reply reply) {
  proxy::GetManager().UnregisterByBindPortAsync(
      std::string(request.Param("port")), [reply](bool removed) {
        if (!removed && proxy::GetManager().ChangesHeld()) {
          reply(http::Response::Error(kUpgrading, kUpgradingText));
          return;
        }
        reply(removed ? http::Response::Text(200, "OK") : http::Response::Error(404, "Not Found"));
      });
}

}  // namespace zelvar::api
