// Decodes the JSON body of an API request into one ProxyInstance. Keys match
// the record's JSON keys exactly, else without regard to ASCII letter case;
// unknown keys are skipped, null leaves a field as it is, and anything after
// the first JSON value is ignored.
#pragma once

#include <string_view>

#include "base/status.h"
#include "proxy/proxy_instance.h"

namespace zelvar::json {

// Fills `record` from `body`. Error texts:
//   "EOF"                 the body holds no value (empty or white space)
//   "unexpected EOF"      the body ends inside the value
//   "syntax error: offset=N, error=TEXT"
//                         malformed JSON; N counts the bytes read up to and
//                         including the one that broke the syntax
//   "unmarshal type error: expected=T, got=K, offset=N"
//                         a value of the wrong kind (the first one in the
//                         body); T is int, string or proxy.ProxyInstance,
//                         K is string, number, bool, array, object, or
//                         "number <text>" for a number that is not a 64-bit
//                         integer; N is the offset just after the value (just
//                         after the opening bracket of an array or object)
// A syntax error anywhere in the value takes precedence over a type error.
// A value of the wrong kind for an optional field (a number for maxClients,
// a list of texts for allowSources) is no type error: it is noted in
// record->Invalid, which refuses the definition later with the field's name.
Status DecodeProxyInstance(std::string_view body, proxy::ProxyInstance* record);

}  // namespace zelvar::json
