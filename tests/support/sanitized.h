// Whether the test runs under AddressSanitizer or ThreadSanitizer: their
// runtimes need descriptors of their own, so a test that takes every
// descriptor of the process cannot run under them.
#pragma once

namespace zelvar::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace zelvar::testing
