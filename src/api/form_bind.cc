#include "api/form_bind.h"

#include "api/record_fields.h"

namespace zelvar::api {
namespace {

const std::string* FirstValue(const std::vector<http::FormField>& fields, const char* name) {
  for (const http::FormField& field : fields) {
    if (field.name == name) return &field.value;
  }
  return nullptr;
}

}  // namespace

Status BindForm(const std::vector<http::FormField>& preferred,
                const std::vector<http::FormField>& fallback, proxy::ProxyInstance* record) {
  for (int i = 0; i < 12; ++i) {
    const std::string* value = FirstValue(preferred, kRecordFieldNames[i]);
    if (value == nullptr) value = FirstValue(fallback, kRecordFieldNames[i]);
    if (value == nullptr) continue;
    Status status = SetRecordField(record, i, *value);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace zelvar::api
