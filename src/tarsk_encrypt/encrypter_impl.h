// The state behind an Encrypter, shared by the files that implement it.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <string>

#include "log/flood_limit.h"
#include "log/logger.h"
#include "tarsk_encrypt/cbc_cipher.h"
#include "tarsk_encrypt/encrypter.h"

namespace zelvar::tarsk_encrypt {

struct Encrypter::Impl {
  ~Impl() { OPENSSL_cleanse(crc_key.data(), crc_key.size()); }

  bool debug = false;
  log::Logger logger;
  log::FloodLimitedLog realLenIncorrect;  // "realLen incorrect", once per refused datagram
  std::unique_ptr<CbcCipher> cipher;  // holds the AES key and IV
  std::string crc_key;                // CRC input only, never sent
  uint32_t crc_magic = 0;
};

// CRC-32 (IEEE 802.3) of `data` followed by `key`.
uint32_t FramingCrc(const uint8_t* data, size_t len, const std::string& key);

}  // namespace zelvar::tarsk_encrypt
