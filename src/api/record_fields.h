// The ProxyInstance fields by the names that XML elements and form fields
// use (BindPort, ClientTimeout, ...), and the conversion of their text.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "proxy/proxy_instance.h"

namespace zelvar::api {

// The field names, in record order.
inline constexpr const char* kRecordFieldNames[12] = {
    "BindPort",   "ClientTimeout", "UpstreamAddress", "UpstreamPort",
    "Name",       "ResolveTTL",    "AesKey",          "AesIV",
    "CrcKey",     "CrcMagic",      "Udprandkey",      "VexloHeartbeatInterval"};

// Index of the field with exactly this name, or -1.
int RecordFieldIndex(std::string_view name);

// Whether field `index` holds text (else an integer).
bool RecordFieldIsText(int index);

// Reads a decimal integer with an optional sign into `out`. Messages:
// `parsing "TEXT": invalid syntax` and `parsing "TEXT": value out of range`.
Status ParseDecimalInt64(std::string_view text, int64_t* out);

// Sets field `index` from text: a text field takes it unchanged; an integer
// field reads it with ParseDecimalInt64, the empty text counting as 0.
Status SetRecordField(proxy::ProxyInstance* record, int index, std::string_view text);

}  // namespace zelvar::api
