#include "json/proxy_instance_writer.h"

#include <string>

#include "json/escape.h"

namespace zelvar::json {

void AppendProxyInstance(std::string* out, const proxy::ProxyInstance& r) {
  using Field = proxy::ProxyInstanceField;
  char separator = '{';
  for (const Field& field : proxy::kProxyInstanceFields) {
    out->push_back(separator);
    separator = ',';
    out->push_back('"');
    out->append(field.json_key);
    out->append("\":");
    if (field.kind == Field::Kind::kInt) {
      out->append(std::to_string(r.*field.int_member));
    } else {
      out->push_back('"');
      AppendEscaped(out, r.*field.text_member, HtmlEscape::kYes);
      out->push_back('"');
    }
  }
  out->push_back('}');
}

std::string ProxyInstanceJson(const proxy::ProxyInstance& record) {
  std::string out;
  out.reserve(256);
  AppendProxyInstance(&out, record);
  return out;
}

}  // namespace zelvar::json
