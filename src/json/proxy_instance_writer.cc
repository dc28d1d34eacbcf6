#include "json/proxy_instance_writer.h"

#include <cstdint>
#include <string_view>

#include "json/escape.h"

namespace zelvar::json {
namespace {

void AppendKey(std::string* out, int index) {
  out->push_back(index == 0 ? '{' : ',');
  out->push_back('"');
  out->append(proxy::kProxyInstanceKeys[index]);
  out->append("\":");
}

void AppendInt(std::string* out, int index, int64_t value) {
  AppendKey(out, index);
  out->append(std::to_string(value));
}

void AppendText(std::string* out, int index, std::string_view value) {
  AppendKey(out, index);
  out->push_back('"');
  AppendEscaped(out, value, HtmlEscape::kYes);
  out->push_back('"');
}

}  // namespace

void AppendProxyInstance(std::string* out, const proxy::ProxyInstance& r) {
  AppendInt(out, 0, r.BindPort);
  AppendInt(out, 1, r.ClientTimeout);
  AppendText(out, 2, r.UpstreamAddress);
  AppendInt(out, 3, r.UpstreamPort);
  AppendText(out, 4, r.Name);
  AppendInt(out, 5, r.ResolveTTL);
  AppendText(out, 6, r.AesKey);
  AppendText(out, 7, r.AesIV);
  AppendText(out, 8, r.CrcKey);
  AppendText(out, 9, r.CrcMagic);
  AppendText(out, 10, r.Udprandkey);
  AppendInt(out, 11, r.VexloHeartbeatInterval);
  out->push_back('}');
}

std::string ProxyInstanceJson(const proxy::ProxyInstance& record) {
  std::string out;
  out.reserve(256);
  AppendProxyInstance(&out, record);
  return out;
}

}  // namespace zelvar::json
