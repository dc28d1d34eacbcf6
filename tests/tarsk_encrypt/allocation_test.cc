// Wrapping and unwrapping allocate nothing once a thread has warmed up:
// every allocation of this test binary, C++ and OpenSSL alike, is counted.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "tarsk_encrypt/codec_fixture.h"
#include "tarsk_encrypt/encrypter.h"

namespace {

std::atomic<long> allocations{0};

void* CountedMalloc(size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) { std::free(p); }

// Installed before main, ahead of any OpenSSL use.
const bool openssl_counted = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree);

}  // namespace

// The replacement pair below is malloc/free underneath, which GCC cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zelvar::tarsk_encrypt::testing {
namespace {

TEST(EncrypterAllocationTest, SteadyStateAllocatesNothing) {
  ASSERT_TRUE(openssl_counted);
  Material a, b;
  b.key = Seq(32, 3);
  auto ea = a.Build();
  auto eb = b.Build();
  const Bytes payload = Seq(1400);
  Bytes out(Encrypter::MaxWrappedSize(payload.size()));

  // Warm-up gives this thread its cipher contexts; then none may follow.
  long during = -1;
  bool round_trips = true;
  std::thread worker([&] {
    for (const Encrypter* e : {ea.get(), eb.get()}) {
      size_t len = e->EncryptTo(payload, out.data());
      e->Decrypt({out.data(), len});
    }
    const long before = allocations.load();
    for (int i = 0; i < 1000; ++i) {
      const Encrypter& e = i % 2 ? *ea : *eb;
      const size_t n = static_cast<size_t>(i) % payload.size();
      size_t len = e.EncryptTo({payload.data(), n}, out.data());
      round_trips &= e.Decrypt({out.data(), len}).size() == n;
    }
    during = allocations.load() - before;
  });
  worker.join();
  EXPECT_TRUE(round_trips);
  EXPECT_EQ(during, 0);
}

}  // namespace
}  // namespace zelvar::tarsk_encrypt::testing
