// Reply: the answer to a request whose handler answers later, from any
// thread, once the work it waits for is done (a deferred route). Copies
// share one answer: the first call sends it and later calls do nothing.
// When every copy is gone without a call, the request is answered 500, so
// that no connection stays set aside for ever.
#pragma once

#include <functional>
#include <memory>

#include "http/response.h"

namespace zelvar::http {

class Reply {
 public:
  using Send = std::function<void(Response)>;

  // `send` gets the answer exactly once, on the thread that gives it.
  explicit Reply(Send send);

  void operator()(Response response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelvar::http
