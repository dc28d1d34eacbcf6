#include "net/packet_info.h"

#include <cstring>

namespace zelvar::net {
namespace {

bool IsV4Mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a) != 0; }

// Multicast and the limited broadcast, IPv4 in IPv4-mapped form.
bool IsGroupAddress(const in6_addr& a) {
  if (IN6_IS_ADDR_MULTICAST(&a)) return true;
  if (!IsV4Mapped(a)) return false;
  uint32_t v4;
  std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
  v4 = ntohl(v4);
  return (v4 >> 28) == 0xe || v4 == INADDR_BROADCAST;
}

}  // namespace

int ReportDestination(int fd, int family) {
  const int on = 1;
  return family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                            : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

bool LocalAddress::operator==(const LocalAddress& o) const {
  return family == o.family && ifindex == o.ifindex &&
         std::memcmp(&addr, &o.addr, sizeof addr) == 0;
}

LocalAddress DestinationOf(const msghdr& received) {
  LocalAddress local;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&received); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&received), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      // The kernel's own choice of source for an answer: the destination
      // itself when it is an address of this host, an address of the
      // receiving interface for a broadcast.
      local.addr.s6_addr[10] = 0xff;
      local.addr.s6_addr[11] = 0xff;
      std::memcpy(&local.addr.s6_addr[12], &got.ipi_spec_dst, sizeof got.ipi_spec_dst);
      local.family = AF_INET;
      return local;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      if (IsGroupAddress(got.ipi6_addr)) return local;
      local.addr = got.ipi6_addr;
      // A link-local address names a source only together with its
      // interface; any other leaves the interface to the route, which may
      // well be another than the one the datagram came in on.
      if (IN6_IS_ADDR_LINKLOCAL(&got.ipi6_addr)) local.ifindex = got.ipi6_ifindex;
      local.family = AF_INET6;
      return local;
    }
  }
  return local;
}

size_t WriteSource(const LocalAddress& local, cmsghdr* out) {
  if (local.family == AF_INET) {
    in_pktinfo send{};
    std::memcpy(&send.ipi_spec_dst, &local.addr.s6_addr[12], sizeof send.ipi_spec_dst);
    out->cmsg_level = IPPROTO_IP;
    out->cmsg_type = IP_PKTINFO;
    out->cmsg_len = CMSG_LEN(sizeof send);
    std::memcpy(CMSG_DATA(out), &send, sizeof send);
    return CMSG_SPACE(sizeof send);
  }
  if (local.family == AF_INET6) {
    in6_pktinfo send{};
    send.ipi6_addr = local.addr;
    send.ipi6_ifindex = local.ifindex;
    out->cmsg_level = IPPROTO_IPV6;
    out->cmsg_type = IPV6_PKTINFO;
    out->cmsg_len = CMSG_LEN(sizeof send);
    std::memcpy(CMSG_DATA(out), &send, sizeof send);
    return CMSG_SPACE(sizeof send);
  }
  return 0;
}

size_t AnswerFrom(const msghdr& received, PacketInfo* out) {
  return WriteSource(DestinationOf(received), out->header());
}

}  // namespace zelvar::net
