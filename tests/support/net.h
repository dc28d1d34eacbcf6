// Loopback sockets for end-to-end tests: UDP clients and upstreams, free
// port lookup and a minimal HTTP/1.1 client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvar::testing {

// A port that was free on 127.0.0.1 a moment ago (UDP or TCP), below the
// ephemeral range where the kernel does not hand ports out by itself,
// handed out in turn across the machine's test processes, so that one
// comes round again only long after the test that had it has ended, and
// leased to this process until it ends (see support/port_turn.h).
uint16_t FreeUdpPort();
uint16_t FreeTcpPort();

// Whether 127.0.0.1:`port` can be bound for UDP now.
bool UdpPortBindable(uint16_t port);

struct Datagram {
  std::string data;
  std::string from_ip;
  uint16_t from_port = 0;
};

// A UDP socket bound to `ip` (IPv4 or IPv6 literal) and `port` (0: a free
// one, as FreeUdpPort gives).
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  bool SendTo(const std::string& data, const std::string& ip, uint16_t port);
  // Connects the socket to `ip`:`port`: it then takes datagrams from there
  // only, and Send sends there.
  bool Connect(const std::string& ip, uint16_t port);
  bool Send(const std::string& data);
  // Next datagram, or nothing after `timeout`.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int family_ = 0;
  uint16_t port_ = 0;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Reads the status code and the headers of a response head (the text
// before the blank line) into `out`; false when there is no status line.
bool ParseResponseHead(const std::string& head, HttpResponse* out);

// Sends one request to 127.0.0.1:port with "Connection: close" and reads the
// whole answer. Extra headers are sent as given.
std::optional<HttpResponse> HttpRequest(
    uint16_t port, const std::string& method, const std::string& target,
    const std::string& body = "",
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zelvar::testing
