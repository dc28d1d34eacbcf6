/*
 * Walks the record's field table, not the submitted fields, so a submitted name that the table
 * lacks is ignored without an error.
 */
#include "api/form_bind.h"

#include <string_view>

#include "api/record_fields.h"

namespace zelvar::api {
namespace {

const std::string* FirstValue(const std::vector<http::FormField>& fields, std::string_view name) {
  for (const http::FormField& field : fields) {
    if (field.name == name) return &field.value;
  }
  return nullptr;
}

}  // namespace

Status BindForm(const std::vector<http::FormField>& preferred,
                const std::vector<http::FormField>& fallback, proxy::ProxyInstance* record) {
  for (const proxy::ProxyInstanceField& field : proxy::kProxyInstanceFields) {
    const std::string* value = FirstValue(preferred, field.name);
    // Only an absent name moves on to the fallback: a field sent with an empty value still wins.
    if (value == nullptr) value = FirstValue(fallback, field.name);
    if (value == nullptr) continue;
    Status status = SetRecordField(record, field, *value);
    // Fields converted before this one keep their new values.
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace zelvar::api
