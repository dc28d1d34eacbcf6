// HttpConnection: one persistent HTTP/1.1 client connection over loopback,
// for tests that need keep-alive, raw request bytes or several requests in
// flight at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/net.h"

namespace zelvar::testing {

class HttpConnection {
 public:
  // Connects to ip:port (IPv4 or IPv6 literal); check connected().
  explicit HttpConnection(uint16_t port, const std::string& ip = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends a request that keeps the connection open. A Content-Length is
  // added unless the headers name one or Transfer-Encoding.
  bool Send(const std::string& method, const std::string& target, const std::string& body = "",
            const std::vector<std::pair<std::string, std::string>>& headers = {});
  bool SendRaw(std::string_view bytes);

  // Reads one response (its body by Content-Length; none for HEAD).
  std::optional<HttpResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   bool head = false);

  std::optional<HttpResponse> Roundtrip(
      const std::string& method, const std::string& target, const std::string& body = "",
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Whether the server closes the connection within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout);

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace zelvar::testing
