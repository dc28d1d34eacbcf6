// Several threads wrapping and unwrapping on shared Encrypters at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tarsk_encrypt/codec_fixture.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::tarsk_encrypt::testing {
namespace {

TEST(EncrypterConcurrencyTest, SharedEncryptersRoundTripOnManyThreads) {
  Material a, b;
  b.key = Seq(32, 0x70);
  b.magic = 0xFFFFFFFF;
  auto ea = a.Build();
  auto eb = b.Build();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        // A third of the calls go to `eb`, and `t` shifts the turn, so each thread keeps switching
        // between two keys while the others use the same objects.
        const Encrypter& e = (i + t) % 3 == 0 ? *eb : *ea;
        // 37 shares no factor with 1500, so each thread goes through every length from 0 to 1499
        // once, all under the 2048 bytes that Decrypt accepts.
        const Bytes payload =
            Seq(static_cast<size_t>((i * 37 + t) % 1500), static_cast<uint8_t>(t + i));
        Bytes d(Encrypter::MaxWrappedSize(payload.size()));
        d.resize(e.EncryptTo(payload, d.data()));
        // Decrypt works in place and overwrites `d`, so DecryptStrict needs its own copy taken
        // beforehand.
        Bytes copy = d;
        auto out = e.Decrypt(d);
        std::span<uint8_t> strict;
        if (!std::equal(out.begin(), out.end(), payload.begin(), payload.end()) ||
            !e.DecryptStrict(copy, &strict).ok() ||
            !std::equal(strict.begin(), strict.end(), payload.begin(), payload.end())) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zelvar::tarsk_encrypt::testing
