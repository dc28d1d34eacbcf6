#include "net/packet_info.h"

#include <cstring>

namespace zelvar::net {

size_t AnswerFrom(const msghdr& received, PacketInfo* out) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&received); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&received), const_cast<cmsghdr*>(c))) {
    cmsghdr* o = out->header();
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      in_pktinfo send{};
      send.ipi_spec_dst = got.ipi_addr;
      o->cmsg_level = IPPROTO_IP;
      o->cmsg_type = IP_PKTINFO;
      o->cmsg_len = CMSG_LEN(sizeof send);
      std::memcpy(CMSG_DATA(o), &send, sizeof send);
      return CMSG_SPACE(sizeof send);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      o->cmsg_level = IPPROTO_IPV6;
      o->cmsg_type = IPV6_PKTINFO;
      o->cmsg_len = CMSG_LEN(sizeof got);
      std::memcpy(CMSG_DATA(o), &got, sizeof got);  // same address and interface
      return CMSG_SPACE(sizeof got);
    }
  }
  return 0;
}

}  // namespace zelvar::net
