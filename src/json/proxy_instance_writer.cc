/*
 * Walks the table of field descriptions and appends one JSON object to a string, reading each
 * value through the member pointer for its kind. The table therefore decides both the keys and
 * their order.
 */
#include "json/proxy_instance_writer.h"

#include <string>

#include "json/escape.h"

namespace zelvar::json {
namespace {

void AppendText(std::string* out, const std::string& text) {
  out->push_back('"');
  AppendEscaped(out, text, HtmlEscape::kYes);
  out->push_back('"');
}

}  // namespace

void AppendProxyInstance(std::string* out, const proxy::ProxyInstance& r) {
  using Field = proxy::ProxyInstanceField;
  // Doubles as the opening brace: the first field written puts out '{' and later ones ',', so a
  // skipped optional field leaves no stray comma.
  char separator = '{';
  for (const Field& field : proxy::kProxyInstanceFields) {
    // Optional fields appear only when present.
    if (field.kind == Field::Kind::kOptInt && !(r.*field.opt_int_member)) continue;
    if (field.kind == Field::Kind::kTextList && !(r.*field.list_member)) continue;
    out->push_back(separator);
    separator = ',';
    out->push_back('"');
    // Keys go out unescaped, so the table must hold none that needs JSON escaping.
    out->append(field.json_key);
    out->append("\":");
    switch (field.kind) {
      case Field::Kind::kInt:
        out->append(std::to_string(r.*field.int_member));
        break;
      case Field::Kind::kOptInt:
        out->append(std::to_string(*(r.*field.opt_int_member)));
        break;
      case Field::Kind::kText:
        AppendText(out, r.*field.text_member);
        break;
      case Field::Kind::kTextList: {
        char list_separator = '[';
        const proxy::TextList& list = *(r.*field.list_member);
        // A present but empty list becomes [], as the loop that would open the bracket never runs.
        if (list.empty()) out->push_back('[');
        for (const std::string& item : list) {
          out->push_back(list_separator);
          list_separator = ',';
          AppendText(out, item);
        }
        out->push_back(']');
        break;
      }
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
