// Request bodies of the management API through every decoder: JSON, XML,
// URL-encoded forms. The first byte picks the decoder. Besides not
// crashing, a record decoded from JSON must come back from its response
// form unchanged in its numbers, and that form must always decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/form_bind.h"
#include "api/xml_bind.h"
#include "http/url_encoded.h"
#include "json/proxy_instance_decoder.h"
#include "json/proxy_instance_writer.h"

using zelvar::proxy::ProxyInstance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  ProxyInstance record;
  switch (data[0] % 3) {
    case 0: {
      if (!zelvar::json::DecodeProxyInstance(body, &record).ok()) break;
      ProxyInstance back;
      if (!zelvar::json::DecodeProxyInstance(zelvar::json::ProxyInstanceJson(record), &back).ok() ||
          back.BindPort != record.BindPort || back.ClientTimeout != record.ClientTimeout ||
          back.UpstreamPort != record.UpstreamPort || back.ResolveTTL != record.ResolveTTL ||
          back.VexloHeartbeatInterval != record.VexloHeartbeatInterval) {
        std::abort();
      }
      break;
    }
    case 1:
      (void)zelvar::api::BindXml(body, &record);
      break;
    default: {
      std::vector<zelvar::http::FormField> fields;
      if (zelvar::http::ParseUrlEncoded(body, &fields).ok()) {
        (void)zelvar::api::BindForm(fields, {}, &record);
      }
      break;
    }
  }
  return 0;
}
