// Cost of finding a client's connection from the sender address of a
// datagram (key built from the socket address, then the table lookup), for
// tables of one to ten thousand clients.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <vector>

#include "alloc_counter.h"
#include "net/udp_address.h"
#include "proxy/connection_table.h"

namespace {

using zelvar::net::ClientKey;
using zelvar::proxy::ConnectionTable;
using zelvar::net::UdpAddress;

sockaddr_in ClientSockaddr(int i) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(i / 50000));
  sa.sin_port = htons(static_cast<uint16_t>(10000 + i % 50000));
  return sa;
}

// `count` clients in the table; the senders to look up are the stored ones
// (hits) or as many others (misses), visited in a scattered order.
void RunLookup(benchmark::State& state, bool hit) {
  const int count = static_cast<int>(state.range(0));
  ConnectionTable table;
  for (int i = 0; i < count; ++i) {
    sockaddr_in sa = ClientSockaddr(i);
    zelvar::proxy::connection conn;
    conn.udp = 1000 + i;
    conn.client = UdpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    table.Insert(ClientKey::Of(conn.client), conn);
  }
  std::vector<sockaddr_in> senders;
  for (int i = 0; i < count; ++i) {
    // A stride coprime with the count spreads consecutive lookups.
    int j = static_cast<int>((static_cast<int64_t>(i) * 7919) % count);
    senders.push_back(ClientSockaddr(hit ? j : count + j));
  }
  size_t next = 0;
  int64_t found = 0;
  const uint64_t allocs = zelvar::bench::AllocationCount();
  for (auto _ : state) {
    const sockaddr_in& sa = senders[next];
    next = next + 1 == senders.size() ? 0 : next + 1;
    UdpAddress from = UdpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    zelvar::proxy::connection* conn = table.Find(ClientKey::Of(from));
    found += conn != nullptr;
    benchmark::DoNotOptimize(conn);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(zelvar::bench::AllocationCount() - allocs),
      benchmark::Counter::kAvgIterations);
  if (found != (hit ? static_cast<int64_t>(state.iterations()) : 0)) {
    state.SkipWithError("the lookup found the wrong entries");
  }
}

void BM_ClientLookupHit(benchmark::State& state) { RunLookup(state, true); }
void BM_ClientLookupMiss(benchmark::State& state) { RunLookup(state, false); }
BENCHMARK(BM_ClientLookupHit)->Arg(1)->Arg(64)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ClientLookupMiss)->Arg(1000)->Arg(10000);

}  // namespace
