#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/port_turn.h"

namespace zelvar::testing {
namespace {

// Accepts address literals only, trying IPv4 first. On failure `*len` is left unset, so callers
// must check the result before using it.
bool MakeAddr(const std::string& ip, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

uint16_t FreeUdpPort() { return ProcessPortTurn().Take(SOCK_DGRAM); }
uint16_t FreeTcpPort() { return ProcessPortTurn().Take(SOCK_STREAM); }

bool UdpPortBindable(uint16_t port) {
  uint16_t bound;
  return PortBindable(SOCK_DGRAM, port, &bound);
}

UdpSocket::UdpSocket(const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  if (!MakeAddr(ip, port, &ss, &len)) std::abort();
  family_ = ss.ss_family;
  fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) std::abort();
  // "Any port" is one from the tests' turn, not the kernel's ephemeral
  // range, where senders other tests left behind may still be aiming.
  bool bound = false;
  for (int tries = 0; port == 0 && !bound && tries < 16; ++tries) {
    sockaddr_storage at;
    socklen_t at_len;
    if (!MakeAddr(ip, FreeUdpPort(), &at, &at_len)) std::abort();
    bound = bind(fd_, reinterpret_cast<sockaddr*>(&at), at_len) == 0;
  }
  if (!bound && bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) std::abort();
  len = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

bool UdpSocket::SendTo(const std::string& data, const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  if (!MakeAddr(ip, port, &ss, &len)) return false;
  return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(data.size());
}

bool UdpSocket::Connect(const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  return MakeAddr(ip, port, &ss, &len) &&
         connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

bool UdpSocket::Send(const std::string& data) {
  return send(fd_, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
}

std::optional<Datagram> UdpSocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload, so a datagram is never cut short.
  std::string buf(65536, '\0');
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  // An empty datagram gives n == 0 and is returned with empty data, which keeps it distinct from a
  // timeout.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  Datagram d;
  d.data = std::move(buf);
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&from);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    d.from_port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    d.from_port = ntohs(a->sin6_port);
  }
  d.from_ip = text;
  return d;
}

bool ParseResponseHead(const std::string& head, HttpResponse* out) {
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return false;
  // The code follows the first space: in "HTTP/1.1 200 OK" atoi starts at "200 OK", stops after
  // the digits and gives 200.
  out->status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header has no line end, because the caller cuts the head before the blank line.
    // `pos` then moves past the end and the loop stops.
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    size_t c = h.find(':');
    if (c != std::string::npos) {
      std::string k = h.substr(0, c);
      for (auto& ch : k) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      std::string v = h.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      // A repeated header keeps its last value.
      out->headers[k] = v;
    }
    pos = e + 2;
  }
  return true;
}

// Returns nothing when the connection fails, the head is incomplete or it has no status line.
// `timeout` starts once the request has been sent.
std::optional<HttpResponse> HttpRequest(
    uint16_t port, const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool has_length = false;
  for (auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    // The caller's own Content-Length wins, in whatever case it is written, so a test can announce
    // a length that differs from the body.
    if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
  }
  // POST and PUT carry a length even with an empty body, as "Content-Length: 0".
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and end the test process. A
    // failed send only ends this loop, and an answer already sent by the server is still read.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (true) {
    // Worked out anew each round, so an answer that trickles in cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpResponse r;
  if (!ParseResponseHead(raw.substr(0, head_end), &r)) return std::nullopt;
  r.body = raw.substr(head_end + 4);
  auto te = r.headers.find("transfer-encoding");
  if (te != r.headers.end() && te->second.find("chunked") != std::string::npos) {
    std::string decoded;
    size_t p = 0;
    while (p < r.body.size()) {
      // Each chunk is a hexadecimal size line, the data and a line end. For
      // "5\r\nhello\r\n0\r\n\r\n", e is 1 and n is 5, the data starts at 3, and p moves to 10,
      // where the size 0 ends the loop.
      size_t e = r.body.find("\r\n", p);
      if (e == std::string::npos) break;
      size_t n = std::strtoul(r.body.substr(p, e - p).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += r.body.substr(e + 2, n);
      p = e + 2 + n + 2;
    }
    r.body = decoded;
  }
  return r;
}

}  // namespace zelvar::testing
