// The optional admission fields of a definition (maxClients, ...,
// allowSources, denySources) through the JSON body decoder and form
// binding (the document reader is left out: its JSON library trips the
// undefined-behaviour sanitizer inside its own parse stack on any input), then the limits' checks and the admission
// itself. Besides not crashing: a definition whose limits read must come
// back from its JSON form with the same optional fields and limits, and the
// admission built from them must answer for any source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/form_bind.h"
#include "http/url_encoded.h"
#include "json/proxy_instance_decoder.h"
#include "json/proxy_instance_writer.h"
#include "net/cidr.h"
#include "proxy/admission.h"

using zelvar::proxy::ProxyInstance;

namespace {

bool SameOptionalFields(const ProxyInstance& a, const ProxyInstance& b) {
  return a.MaxClients == b.MaxClients && a.MaxClientsPerSource == b.MaxClientsPerSource &&
         a.NewClientsPerSecond == b.NewClientsPerSecond && a.ClientRate == b.ClientRate &&
         a.AllowSources == b.AllowSources && a.DenySources == b.DenySources;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  ProxyInstance record;
  switch (data[0] % 3) {
    case 0:
      if (!zelvar::json::DecodeProxyInstance(body, &record).ok()) return 0;
      break;
    case 1: {
      std::vector<zelvar::http::FormField> fields;
      if (!zelvar::http::ParseUrlEncoded(body, &fields).ok()) return 0;
      if (!zelvar::api::BindForm(fields, {}, &record).ok()) return 0;
      break;
    }
    default: {
      zelvar::net::Cidr cidr;
      (void)zelvar::net::ParseCidr(body, &cidr);
      return 0;
    }
  }
  zelvar::proxy::AdmissionLimits limits;
  if (!zelvar::proxy::ReadAdmissionLimits(record, &limits).ok()) return 0;

  ProxyInstance back;
  if (!zelvar::json::DecodeProxyInstance(zelvar::json::ProxyInstanceJson(record), &back).ok() ||
      !back.Invalid.empty() || !SameOptionalFields(record, back)) {
    std::abort();
  }
  zelvar::proxy::AdmissionLimits again;
  if (!zelvar::proxy::ReadAdmissionLimits(back, &again).ok()) std::abort();

  // A few sources taken from the input, at times taken from it too.
  zelvar::proxy::Admission admission(limits);
  zelvar::proxy::RateBucket bucket;
  for (size_t i = 0; i + 6 <= body.size() && i < 96; i += 6) {
    std::string text = std::to_string(static_cast<uint8_t>(body[i])) + "." +
                       std::to_string(static_cast<uint8_t>(body[i + 1])) + "." +
                       std::to_string(static_cast<uint8_t>(body[i + 2])) + "." +
                       std::to_string(static_cast<uint8_t>(body[i + 3])) + ":1";
    zelvar::net::UdpAddress src;
    if (!zelvar::net::UdpAddress::Resolve(text, &src).ok()) continue;
    const int64_t now = 1000000000 + static_cast<int64_t>(static_cast<uint8_t>(body[i + 4])) *
                                         1000000 * static_cast<int64_t>(i + 1);
    if (admission.Check(src, now) == zelvar::proxy::Admission::Verdict::kAdmit) {
      admission.Opened(src, now);
      if (body[i + 5] & 1) admission.Closed(src, now);
    }
    (void)admission.TakeDatagram(&bucket, now);
  }
  return 0;
}
