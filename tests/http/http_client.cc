/*
 * Implements a small blocking HTTP/1.1 client over one TCP socket. Requests are written out whole,
 * and received bytes collect in a buffer that outlives each call, from which responses are cut one
 * at a time. Bytes beyond one response therefore stay for the next read, so several requests may
 * be sent before the first answer is read. Reads work against a deadline fixed at their start,
 * however many receives they take.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace zelvar::testing {

// The descriptor is stored only after connect succeeds; every earlier return leaves it at -1,
// which the other methods take as not connected.
HttpConnection::HttpConnection(uint16_t port, const std::string& ip) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // A colon occurs in IPv6 literals but never in dotted IPv4 ones, so it is enough to choose the
  // family.
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return;
    length = sizeof *a;
  }
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConnection::Send(const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
    if (strcasecmp(name.c_str(), "Content-Length") == 0 ||
        strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      framed = true;
    }
  }
  // A POST without a body still announces a length of 0. Headers that already frame the body,
  // matched in any letter case, suppress this, so a test can send a length of its own choosing.
  if (!framed && (!body.empty() || method == "POST")) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return SendRaw(request);
}

bool HttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Besides ending the wait, this keeps a negative timeout from reaching poll, which would take it
  // as wait forever.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::Read(std::chrono::milliseconds timeout, bool head) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpResponse response;
  if (!ParseResponseHead(buffer_.substr(0, head_end), &response)) return std::nullopt;
  size_t length = 0;
  auto it = response.headers.find("content-length");
  // A HEAD answer may state the length a GET would have had, yet carries no body; waiting for
  // those bytes would run into the timeout.
  if (!head && it != response.headers.end()) length = std::strtoul(it->second.c_str(), nullptr, 10);
  size_t body_start = head_end + 4;
  while (buffer_.size() < body_start + length) {
    if (!Fill(deadline)) return std::nullopt;
  }
  response.body = buffer_.substr(body_start, length);
  // With the head ending at offset 60 and a length of 4, the body starts at 64 and 68 bytes go,
  // leaving any following response at the front.
  buffer_.erase(0, body_start + length);
  return response;
}

std::optional<HttpResponse> HttpConnection::Roundtrip(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) {
  if (!Send(method, target, body, headers)) return std::nullopt;
  return Read(timeout, method == "HEAD");
}

bool HttpConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Waiting in slices of 50 ms returns to the deadline check regularly, so the call may overrun
    // its timeout by about one slice.
    int ready = poll(&p, 1, 50);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // A receive error, such as a reset, counts as closed just like an orderly end. Data arriving
    // first is kept for a later read.
    if (n <= 0) return true;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace zelvar::testing
