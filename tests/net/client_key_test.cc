// ClientKey: addresses that differ only where their parts used to overlap
// in the hash (the port against the upper bytes of the IP, IPv4 against
// IPv6) get different keys and different hashes; the same address written
// twice gets the same. Sources chosen offline to share one run of buckets
// under a hash key the chooser knows spread out under the process's key.
#include "net/client_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/slot_index.h"

#include "net/udp_address.h"

namespace zelvar::net {
namespace {

ClientKey KeyOf(const std::string& text) {
  UdpAddress addr;
  EXPECT_TRUE(UdpAddress::Resolve(text, &addr).ok()) << text;
  return ClientKey::Of(addr);
}

TEST(ClientKeyTest, DistinctAddressesHashApart) {
  const struct {
    const char* a;
    const char* b;
  } pairs[] = {
      {"1.2.3.4:1000", "2.2.3.4:999"},
      {"127.0.0.1:1", "127.0.0.1:2"},
      {"10.0.0.1:5000", "10.0.0.2:5000"},
      {"[::1]:7000", "127.0.0.1:7000"},
      {"[2001:db8::1]:80", "[2001:db8::1:0]:80"},
  };
  for (const auto& p : pairs) {
    const ClientKey a = KeyOf(p.a), b = KeyOf(p.b);
    EXPECT_FALSE(a == b) << p.a << " " << p.b;
    EXPECT_NE(ClientKeyHash()(a), ClientKeyHash()(b)) << p.a << " " << p.b;
  }
  EXPECT_TRUE(KeyOf("1.2.3.4:1000") == KeyOf("1.2.3.4:1000"));
  EXPECT_EQ(ClientKeyHash()(KeyOf("[::1]:9")), ClientKeyHash()(KeyOf("[::1]:9")));
}

// A source of one IPv6 /64 with random interface bits and port.
ClientKey FromOneNet(std::mt19937_64& rng) {
  static const ClientKey net = KeyOf("[2001:db8:1:2::]:1");
  ClientKey k = net;
  const uint64_t low = rng();
  std::memcpy(k.ip + 8, &low, 8);
  k.port = static_cast<uint16_t>(rng());
  return k;
}

// Buckets looked at per lookup, on average, when `stored` are in an index
// under `hash` and each of `sought` is looked up.
template <typename Hash>
double MeanProbes(const std::vector<ClientKey>& stored, const std::vector<ClientKey>& sought,
                  Hash&& hash) {
  SlotIndex index;
  for (size_t i = 0; i < stored.size(); ++i) index.Insert(hash(stored[i]), static_cast<uint32_t>(i));
  size_t probes = 0;
  for (const ClientKey& k : sought) {
    probes += index.Probes(hash(k), [&](uint32_t slot) { return stored[slot] == k; });
  }
  return static_cast<double>(probes) / static_cast<double>(sought.size());
}

TEST(ClientKeyTest, SourcesChosenAgainstAKnownHashKeySpreadOut) {
  // What an attacker does offline against a hash key it knows: keep the
  // sources whose hash has the index's bucket bits (and more) at zero, so
  // that all of them start their probe at one bucket.
  constexpr size_t kStored = 1000;  // an index of 2048 buckets
  constexpr uint64_t kBucketBits = (1u << 12) - 1;
  const SipKey known{0x0123456789abcdefull, 0xfedcba9876543210ull};
  std::mt19937_64 rng(42);
  std::vector<ClientKey> chosen, random;
  while (chosen.size() < 2 * kStored) {
    const ClientKey k = FromOneNet(rng);
    if ((HashClientKey(k, known) & kBucketBits) == 0) chosen.push_back(k);
  }
  while (random.size() < 2 * kStored) random.push_back(FromOneNet(rng));
  const std::vector<ClientKey> storedChosen(chosen.begin(), chosen.begin() + kStored);
  const std::vector<ClientKey> missChosen(chosen.begin() + kStored, chosen.end());
  const std::vector<ClientKey> storedRandom(random.begin(), random.begin() + kStored);
  const std::vector<ClientKey> missRandom(random.begin() + kStored, random.end());

  auto underKnown = [&](const ClientKey& k) { return HashClientKey(k, known); };
  // The choice works: under the key it was made for, every lookup walks
  // the one long run.
  EXPECT_GT(MeanProbes(storedChosen, storedChosen, underKnown), kStored / 4.0);
  EXPECT_GT(MeanProbes(storedChosen, missChosen, underKnown), kStored / 2.0);

  // Under the process's key, hits and misses cost about what they cost
  // with random sources (about 1.5 and 2.5 buckets at half full).
  const ClientKeyHash process;
  const double hitsChosen = MeanProbes(storedChosen, storedChosen, process);
  const double hitsRandom = MeanProbes(storedRandom, storedRandom, process);
  const double missesChosen = MeanProbes(storedChosen, missChosen, process);
  const double missesRandom = MeanProbes(storedRandom, missRandom, process);
  EXPECT_LT(hitsChosen, 2 * hitsRandom + 1) << hitsRandom;
  EXPECT_LT(missesChosen, 2 * missesRandom + 1) << missesRandom;
  EXPECT_LT(hitsRandom, 4.0);
  EXPECT_LT(missesRandom, 8.0);
}

}  // namespace
}  // namespace zelvar::net
