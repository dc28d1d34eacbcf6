/*
 * Sets three socket options in turn; each call runs even when an earlier one failed, and a single
 * failure makes the result false.
 */
#include "http/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zelvar::http {

bool EnableKeepAlive(int fd, int period_seconds) {
  int on = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period_seconds, sizeof period_seconds) == 0 && ok;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period_seconds, sizeof period_seconds) == 0 &&
       ok;
  return ok;
}

}  // namespace zelvar::http
