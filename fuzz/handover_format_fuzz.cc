// Fuzzes the handover decoder, which reads what another process sends: the
// first byte says how many descriptor slots the message carries (stand-in
// numbers, never opened), the rest are its bytes. Checks that decoding
// never crashes, and that what decodes encodes and decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "upgrade/handover_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvar::upgrade;
  if (size == 0) return 0;
  Message m;
  for (int i = 0; i < data[0] % 8; ++i) m.fds.push_back(1000 + i);
  m.bytes.assign(data + 1, data + size);
  std::vector<Record> records;
  if (!Decode(m, &records).ok()) return 0;
  MessageBuilder b;
  for (const Record& r : records) {
    if (!b.Add(r).ok()) std::abort();
  }
  std::vector<Record> back;
  for (const Message& again : b.Finish()) {
    if (!Decode(again, &back).ok()) std::abort();
  }
  if (back != records) std::abort();
  return 0;
}
