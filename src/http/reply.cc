#include "http/reply.h"

#include <atomic>
#include <string>
#include <utility>

namespace zelvar::http {

struct Reply::State {
  explicit State(Send s) : send(std::move(s)) {}
  ~State() {
    if (!sent.exchange(true)) Deliver(Response::Error(500, "Internal Server Error"));
  }
  void Deliver(Response response) noexcept {
    try {
      send(std::move(response));
    } catch (...) {
      // The connection is then closed by its owner; nothing to add here.
    }
  }

  Send send;
  std::atomic<bool> sent{false};
};

Reply::Reply(Send send) : state_(std::make_shared<State>(std::move(send))) {}

void Reply::operator()(Response response) const {
  if (state_->sent.exchange(true)) return;
  state_->Deliver(std::move(response));
}

}  // namespace zelvar::http
