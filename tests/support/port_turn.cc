#include "support/port_turn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace zelvar::testing {
namespace {

constexpr uint32_t kFirstPort = 10000;
constexpr uint32_t kBlock = 16;

bool EphemeralLow(uint16_t* low) {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned lo = 0, hi = 0;
  if (!(f >> lo >> hi) || lo == 0 || lo > 65535) return false;
  *low = static_cast<uint16_t>(lo);
  return true;
}

}  // namespace

bool PortBindable(int type, uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  if (ok) *bound = ntohs(a.sin_port);
  return ok;
}

namespace {

// A lock on the byte `port` of the leases file, held by the open file
// (not the process, so that two turns of one process exclude each other
// as two processes do).
bool LockByte(int fd, uint16_t port, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = port;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

PortTurn::PortTurn(const std::filesystem::path& dir)
    : counter_(dir / "zelvar-test-ports"),
      walk_start_(std::random_device{}()),
      block_used_(kBlock) {
  leases_fd_ = open((dir / "zelvar-test-port-leases").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

PortTurn::~PortTurn() {
  if (leases_fd_ >= 0) close(leases_fd_);  // and with it every lease
}

// The offset in [0, span) of the next block of kBlock ports in the
// machine's turn; false when the shared counter cannot be used.
bool PortTurn::TakeSharedBlock(uint32_t span, uint32_t* offset) {
  const int fd = open(counter_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX) == 0;
  if (ok) {
    uint32_t next = 0;
    // A new file starts the turn anywhere.
    if (pread(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) {
      next = std::random_device{}();
    }
    next %= span;
    const uint32_t after = (next + kBlock) % span;
    ok = pwrite(fd, &after, sizeof after, 0) == static_cast<ssize_t>(sizeof after);
    *offset = next;
  }
  close(fd);  // and with it the lock
  return ok;
}

void PortTurn::ComeRoundTo(uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = open(counter_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX) == 0) {
    const uint32_t next = port - kFirstPort;
    (void)!pwrite(fd, &next, sizeof next, 0);
  }
  close(fd);
  block_used_ = kBlock;  // the next candidate comes from the counter
}

// The next candidate offset in [0, span): from this turn's block of the
// shared turn, or from its own walk.
uint32_t PortTurn::NextCandidate(uint32_t span) {
  if (block_used_ == kBlock) {
    uint32_t offset;
    if (TakeSharedBlock(span, &offset)) {
      block_start_ = offset;
      block_used_ = 0;
    }
  }
  if (block_used_ < kBlock) return (block_start_ + block_used_++) % span;
  return (walk_start_ + walked_++) % span;
}

bool PortTurn::Lease(uint16_t port) {
  if (held_.count(port) != 0) return false;
  if (leases_fd_ >= 0 && !LockByte(leases_fd_, port, F_WRLCK)) return false;
  held_.insert(port);
  return true;
}

void PortTurn::EndLease(uint16_t port) {
  if (leases_fd_ >= 0) LockByte(leases_fd_, port, F_UNLCK);
  held_.erase(port);
}

uint16_t PortTurn::Take(int type) {
  std::lock_guard<std::mutex> lock(mu_);
  uint16_t low = 0;
  uint16_t port = 0;
  if (EphemeralLow(&low) && low > kFirstPort + 1000) {
    const uint32_t span = low - kFirstPort;
    // Once round the whole range if need be: a test with thousands of
    // clients leases a run of thousands of ports, and the turn can come
    // round to it while that test still runs.
    for (uint32_t tries = 0; tries < span; ++tries) {
      const auto candidate = static_cast<uint16_t>(kFirstPort + NextCandidate(span));
      if (!Lease(candidate)) continue;  // another test has it, or will bind it
      if (PortBindable(type, candidate, &port)) return port;
      EndLease(candidate);
    }
  }
  if (!PortBindable(type, 0, &port)) std::abort();
  return port;
}

PortTurn& ProcessPortTurn() {
  static PortTurn* turn = [] {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/nonexistent";  // no shared files: a walk of its own
    return new PortTurn(dir);
  }();
  return *turn;
}

}  // namespace zelvar::testing
