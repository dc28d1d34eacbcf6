// The ProxyInstance fields by the names that XML elements and form fields
// use (BindPort, ClientTimeout, ...), and the conversion of their text.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "proxy/proxy_instance.h"

namespace zelvar::api {

// The field with exactly this name (BindPort, not bindPort), or null.
const proxy::ProxyInstanceField* RecordFieldNamed(std::string_view name);

// Reads a decimal integer with an optional sign into `out`. Messages:
// `parsing "TEXT": invalid syntax` and `parsing "TEXT": value out of range`.
Status ParseDecimalInt64(std::string_view text, int64_t* out);

// Sets a field from text: a text field takes it unchanged; an integer field
// reads it with ParseDecimalInt64, the empty text counting as 0. An optional
// number that does not read is noted in record->Invalid (the definition is
// then refused by name); a list field takes comma-separated items.
Status SetRecordField(proxy::ProxyInstance* record, const proxy::ProxyInstanceField& field,
                      std::string_view text);

}  // namespace zelvar::api
