#include "tarsk_encrypt/wrap_random.h"

#include <atomic>
#include <chrono>

namespace zelvar::tarsk_encrypt {
namespace {

// splitmix64: one 64-bit state word, full period, good enough mixing for
// shaping datagrams.
uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::atomic<uint64_t> seed_counter{0};

uint64_t Seed() {
  // Clock in nanoseconds, made distinct for threads started in the same
  // nanosecond by a process-wide counter.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  seed ^= seed_counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ULL;
  return seed;
}

thread_local uint64_t generator_state = Seed();

}  // namespace

WrapDraws NextWrapDraws() {
  const uint64_t a = SplitMix(&generator_state);
  const uint64_t b = SplitMix(&generator_state);
  return WrapDraws{static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32),
                   static_cast<uint32_t>(b)};
}

}  // namespace zelvar::tarsk_encrypt
