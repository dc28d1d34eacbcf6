// Cost of wrapping and unwrapping one datagram with the proxy's Encrypter,
// for a small (64 bytes) and a full-size (1400 bytes) payload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "log/logger.h"
#include "log/sink.h"
#include "tarsk_encrypt/encrypter.h"

namespace {

using zelvar::tarsk_encrypt::Encrypter;

// Key material of a proxy definition: AES-128 key and IV, a CRC key and a
// framing magic, all standard base64.
constexpr const char* kAesKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr const char* kAesIV = "ZmVkY2JhOTg3NjU0MzIxMA==";
constexpr const char* kCrcKey = "Y3JjLWtleQ==";
constexpr const char* kCrcMagic = "EjRWeA==";

std::unique_ptr<Encrypter> MakeEncrypter(benchmark::State& state) {
  auto logger = zelvar::log::Logger::New(zelvar::log::Level::kError,
                                         std::make_shared<zelvar::log::MemorySink>());
  std::unique_ptr<Encrypter> enc;
  zelvar::Status st =
      zelvar::tarsk_encrypt::GetEncrypter(false, logger, kAesKey, kAesIV, kCrcKey, kCrcMagic, &enc);
  if (!st.ok() || !enc) state.SkipWithError("the Encrypter could not be built");
  return enc;
}

void SetAllocCounter(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(zelvar::bench::AllocationCount() - before),
      benchmark::Counter::kAvgIterations);
}

void BM_Wrap(benchmark::State& state) {
  auto enc = MakeEncrypter(state);
  if (!enc) return;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> payload(n, 0x5a);
  std::vector<uint8_t> out(Encrypter::MaxWrappedSize(n));
  const uint64_t allocs = zelvar::bench::AllocationCount();
  for (auto _ : state) {
    size_t len = enc->EncryptTo(payload, out.data());
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  SetAllocCounter(state, allocs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Wrap)->Arg(64)->Arg(1400);

// Unwrapping decrypts in place, so every round starts from a fresh copy of
// the wrapped datagram; the copy is part of the measured time (a few ns).
void BM_Unwrap(benchmark::State& state) {
  auto enc = MakeEncrypter(state);
  if (!enc) return;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> payload(n);
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> wrapped(Encrypter::MaxWrappedSize(n));
  wrapped.resize(enc->EncryptTo(payload, wrapped.data()));
  std::vector<uint8_t> work(wrapped.size());
  // One checked round first: a benchmark of a broken unwrap is worthless.
  std::memcpy(work.data(), wrapped.data(), wrapped.size());
  auto check = enc->Decrypt(work);
  if (check.size() != n || std::memcmp(check.data(), payload.data(), n) != 0) {
    state.SkipWithError("unwrap did not return the wrapped payload");
    return;
  }
  const uint64_t allocs = zelvar::bench::AllocationCount();
  for (auto _ : state) {
    std::memcpy(work.data(), wrapped.data(), wrapped.size());
    auto view = enc->Decrypt(work);
    benchmark::DoNotOptimize(view.data());
    benchmark::ClobberMemory();
  }
  SetAllocCounter(state, allocs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Unwrap)->Arg(64)->Arg(1400);

}  // namespace
