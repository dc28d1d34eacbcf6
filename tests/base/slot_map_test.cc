// SlotMap: scripted inserts and erasures, checked after every step against
// a plain model of what is live: handles of erased values must find
// nothing, also once their slot holds a new value and across the
// generation wrap; packed handles round-trip and never fall below 2^32;
// iteration sees exactly the live values, also while it erases.
#include "base/slot_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvar {
namespace {

using Map = SlotMap<std::shared_ptr<int>>;
using Handle = Map::Handle;

enum class Op {
  kInsert,              // arg: the value
  kErase,               // arg: index of a handle from an earlier insert
  kEraseAt,             // arg: same, erased by its slot
  kEraseOddInForEach,   // erases odd values from inside ForEach
  kEraseOddAfterwards,  // collects the slots of odd values, then erases them
};

struct Step {
  Op op;
  int arg = 0;
};

struct Case {
  std::string name;
  uint32_t generation_base;
  std::vector<Step> steps;
  std::vector<Handle> inserted;  // what each insert must return, in order
};

constexpr uint32_t kMax = UINT32_MAX;

Step Insert(int value) { return {Op::kInsert, value}; }
Step Erase(int index) { return {Op::kErase, index}; }
Step EraseAt(int index) { return {Op::kEraseAt, index}; }

// What the map must hold: every handle ever returned, with its value while
// it is live, and a weak reference that must expire once it is erased.
struct Issued {
  Handle handle;
  int value;
  bool live;
  std::weak_ptr<int> weak;
};

void CheckAgainstModel(const Map& map, const std::vector<Issued>& issued) {
  std::map<uint32_t, int> live;  // slot -> value
  for (const Issued& i : issued) {
    const uint64_t packed = i.handle.Pack();
    EXPECT_GE(packed, uint64_t{1} << 32);
    EXPECT_EQ(Handle::Unpack(packed), i.handle);
    const std::shared_ptr<int>* got = map.Get(i.handle);
    if (!i.live) {
      EXPECT_EQ(got, nullptr) << "stale handle " << i.handle.slot << "/" << i.handle.generation;
      EXPECT_TRUE(i.weak.expired()) << "erased value " << i.value << " still held";
      continue;
    }
    ASSERT_NE(got, nullptr) << "value " << i.value;
    EXPECT_EQ(**got, i.value);
    EXPECT_EQ(map.At(i.handle.slot), got);
    EXPECT_EQ(map.HandleAt(i.handle.slot), i.handle);
    live[i.handle.slot] = i.value;
  }
  // The empty handle (a timer id never set, say) names nothing, even
  // while slot 0 is in use.
  EXPECT_EQ(map.Get(Handle{}), nullptr);
  EXPECT_EQ(map.size(), live.size());
  std::map<uint32_t, int> visited;
  map.ForEach([&](uint32_t slot, const std::shared_ptr<int>& v) {
    EXPECT_TRUE(visited.emplace(slot, *v).second) << "slot " << slot << " visited twice";
  });
  EXPECT_EQ(visited, live);
}

TEST(SlotMapTest, HandlesFindOnlyTheirOwnValue) {
  const Case cases[] = {
      {"insert, get, erase",
       0,
       {Insert(10), Insert(11), Insert(12), Erase(1), Erase(1), EraseAt(0), Erase(2)},
       {{0, 1}, {1, 1}, {2, 1}}},
      {"a reused slot gets a new generation; the old handle stays stale",
       0,
       {Insert(10), Insert(11), Erase(0), Insert(12), EraseAt(2), Insert(13), Erase(0), Erase(2)},
       {{0, 1}, {1, 1}, {0, 2}, {0, 3}}},
      {"the last freed slot is reused first",
       0,
       {Insert(1), Insert(2), Insert(3), Erase(0), Erase(2), Insert(4), Insert(5), Insert(6)},
       {{0, 1}, {1, 1}, {2, 1}, {2, 2}, {0, 2}, {3, 1}}},
      {"the generation wraps past 2^32-1 to 1, never 0",
       kMax - 1,
       {Insert(1), Erase(0), Insert(2), Erase(1), Insert(3), Insert(4)},
       {{0, kMax}, {0, 1}, {0, 2}, {1, kMax}}},
      {"erasing from inside the iteration",
       0,
       {Insert(1), Insert(2), Insert(3), Insert(4), Insert(5), Erase(1), {Op::kEraseOddInForEach},
        Insert(7), Insert(9)},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {4, 2}, {2, 2}}},
      {"collecting slots while iterating, erasing after",
       0,
       {Insert(1), Insert(2), Insert(3), Insert(4), Insert(5), {Op::kEraseOddAfterwards},
        Insert(7)},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    map.SetGenerationBaseForTest(c.generation_base);
    std::vector<Issued> issued;
    for (size_t n = 0; n < c.steps.size(); ++n) {
      SCOPED_TRACE("step " + std::to_string(n));
      const Step& step = c.steps[n];
      switch (step.op) {
        case Op::kInsert: {
          auto value = std::make_shared<int>(step.arg);
          std::weak_ptr<int> weak = value;
          const Handle h = map.Insert(std::move(value));
          ASSERT_LT(issued.size(), c.inserted.size());
          EXPECT_EQ(h, c.inserted[issued.size()]);
          issued.push_back({h, step.arg, true, weak});
          break;
        }
        case Op::kErase: {
          Issued& i = issued.at(static_cast<size_t>(step.arg));
          EXPECT_EQ(map.Erase(i.handle), i.live);
          i.live = false;
          break;
        }
        case Op::kEraseAt: {
          Issued& i = issued.at(static_cast<size_t>(step.arg));
          ASSERT_TRUE(i.live) << "the script erases a slot by number only while it is live";
          EXPECT_TRUE(map.EraseAt(i.handle.slot));
          EXPECT_FALSE(map.EraseAt(i.handle.slot));
          i.live = false;
          break;
        }
        case Op::kEraseOddInForEach:
          map.ForEach([&](uint32_t slot, std::shared_ptr<int>& v) {
            if (*v % 2 != 0) {
              EXPECT_TRUE(map.EraseAt(slot));
            }
          });
          for (Issued& i : issued) i.live = i.live && i.value % 2 == 0;
          break;
        case Op::kEraseOddAfterwards: {
          std::vector<uint32_t> slots;
          map.ForEach([&](uint32_t slot, std::shared_ptr<int>& v) {
            if (*v % 2 != 0) slots.push_back(slot);
          });
          for (uint32_t slot : slots) EXPECT_TRUE(map.EraseAt(slot));
          for (Issued& i : issued) i.live = i.live && i.value % 2 == 0;
          break;
        }
      }
      CheckAgainstModel(map, issued);
    }
    EXPECT_EQ(issued.size(), c.inserted.size()) << "inserts the script expected";
  }
}

}  // namespace
}  // namespace zelvar
