// Temporary: the relay engine lands next.
#include "proxy/proxy.h"
namespace zelvar::proxy {
Proxy::~Proxy() = default;
void Proxy::Start() {}
void Proxy::Close() {}
Status GetProxy(bool, const log::Logger&, int64_t, std::string, std::string, int64_t, int64_t,
                int64_t, int64_t, std::string_view, std::string_view, std::string_view,
                std::string_view, std::string_view, int64_t, std::unique_ptr<Proxy>* out) {
  *out = std::make_unique<Proxy>();
  return Status::Ok();
}
}  // namespace zelvar::proxy
