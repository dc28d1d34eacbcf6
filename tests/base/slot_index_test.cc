// SlotIndex against a plain map, under random inserts and erasures with
// hashes chosen to collide: runs that wrap around the end of the table,
// erasures from the middle of a run (which must shift its tail back so
// that every later key is still found), growth while runs are long.
#include "base/slot_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace zelvar {
namespace {

// Keys live in "slots", as in the tables the index serves.
struct Table {
  std::vector<uint64_t> keyOf;  // slot -> key
  SlotIndex index;
  uint64_t (*hash)(uint64_t);

  uint32_t Find(uint64_t key) const {
    return index.Find(hash(key), [&](uint32_t slot) { return keyOf[slot] == key; });
  }
};

uint64_t FewBuckets(uint64_t key) { return key % 5; }              // long runs from bucket 0
uint64_t AtTheEnd(uint64_t key) { return 0xffffffffu - key % 3; }  // runs that wrap
uint64_t Spread(uint64_t key) { return key * 0x9E3779B97F4A7C15ull >> 7; }

TEST(SlotIndexTest, AgreesWithAMapUnderChurn) {
  for (uint64_t (*hash)(uint64_t) : {FewBuckets, AtTheEnd, Spread}) {
    Table t{{}, {}, hash};
    std::map<uint64_t, uint32_t> model;  // key -> slot
    std::vector<uint32_t> freeSlots;
    std::mt19937_64 rng(7);
    for (int step = 0; step < 4000; ++step) {
      const uint64_t key = rng() % 300;
      auto it = model.find(key);
      if (it == model.end()) {
        uint32_t slot;
        if (freeSlots.empty()) {
          slot = static_cast<uint32_t>(t.keyOf.size());
          t.keyOf.push_back(key);
        } else {
          slot = freeSlots.back();
          freeSlots.pop_back();
          t.keyOf[slot] = key;
        }
        t.index.Insert(hash(key), slot);
        model[key] = slot;
      } else {
        ASSERT_TRUE(t.index.Erase(hash(key), it->second));
        freeSlots.push_back(it->second);
        model.erase(it);
      }
      ASSERT_EQ(t.index.size(), model.size());
      if (step % 37 != 0) continue;
      for (uint64_t k = 0; k < 300; ++k) {
        auto m = model.find(k);
        ASSERT_EQ(t.Find(k), m == model.end() ? SlotIndex::kNone : m->second)
            << "key " << k << " at step " << step;
      }
    }
  }
}

TEST(SlotIndexTest, EmptyAndAbsent) {
  Table t{{5}, {}, Spread};
  EXPECT_EQ(t.Find(5), SlotIndex::kNone);
  EXPECT_FALSE(t.index.Erase(Spread(5), 0));
  t.index.Insert(Spread(5), 0);
  EXPECT_EQ(t.Find(5), 0u);
  EXPECT_FALSE(t.index.Erase(Spread(5), 1));  // a slot never inserted
  EXPECT_TRUE(t.index.Erase(Spread(5), 0));
  EXPECT_FALSE(t.index.Erase(Spread(5), 0));
  EXPECT_EQ(t.Find(5), SlotIndex::kNone);
}

}  // namespace
}  // namespace zelvar
