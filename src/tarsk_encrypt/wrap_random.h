// Fast non-cryptographic draws for wrapping: the filler length, the number of
// trailing bytes and the header's random value. These values are not secret;
// they only vary the shape of wrapped datagrams. Each thread has its own
// generator, seeded from the clock, so no state is shared between threads.
#pragma once

#include <cstdint>

#include "tarsk_encrypt/encrypter.h"

namespace zelvar::tarsk_encrypt {

// Three fresh draws from the calling thread's generator.
WrapDraws NextWrapDraws();

}  // namespace zelvar::tarsk_encrypt
