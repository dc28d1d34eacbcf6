// SlotMap: values kept in numbered slots and named by handles that stay
// safe to use after their value is gone. The relay's connections, the
// forwarder's sessions, the event loop's watched descriptors and its timers
// live in one each: an event or a timer entry that still carries the handle
// of a removed value finds nothing instead of the slot's next occupant.
//
// A handle is a slot number and the slot's generation, which changes every
// time the slot is reused and is never 0. Packed into 64 bits (generation
// above, slot below) a live handle is therefore never 0 and never below
// 2^32: values below that are free for the owner's own tokens.
//
// Freed slots are reused (last freed, first reused); the vectors only grow,
// so after warm-up nothing is allocated. Every operation is O(1) but
// ForEach, which walks all slots. Slot numbers stay below UINT32_MAX, which
// owners may use as "no slot".
//
// Not thread-safe: one owner uses it, from one thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelvar {

template <typename T>
class SlotMap {
 public:
  struct Handle {
    uint32_t slot = 0;
    uint32_t generation = 0;  // 0 only in a handle that names nothing

    explicit operator bool() const { return generation != 0; }
    uint64_t Pack() const { return (static_cast<uint64_t>(generation) << 32) | slot; }
    // Whether `packed` can be a packed handle rather than one of the
    // owner's own tokens (values below 2^32).
    static bool IsPacked(uint64_t packed) { return packed >> 32 != 0; }
    static Handle Unpack(uint64_t packed) {
      return Handle{static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32)};
    }
    friend bool operator==(const Handle&, const Handle&) = default;
  };

  // Stores a value made from `args` (which must not refer into this map).
  template <typename... Args>
  Handle Insert(Args&&... args) {
    if (free_.empty()) Grow();
    const uint32_t slot = free_.back();
    Slot& s = slots_[slot];
    s.value.emplace(std::forward<Args>(args)...);  // throws: the slot stays free
    free_.pop_back();
    if (++s.generation == 0) s.generation = 1;
    ++size_;
    return Handle{slot, s.generation};
  }

  // The value `h` names, or null once it was erased.
  T* Get(Handle h) {
    if (h.slot >= slots_.size()) return nullptr;
    Slot& s = slots_[h.slot];
    return s.value && s.generation == h.generation ? &*s.value : nullptr;
  }
  const T* Get(Handle h) const { return const_cast<SlotMap*>(this)->Get(h); }

  // The value in `slot`, or null when the slot is free.
  T* At(uint32_t slot) {
    return slot < slots_.size() && slots_[slot].value ? &*slots_[slot].value : nullptr;
  }
  const T* At(uint32_t slot) const { return const_cast<SlotMap*>(this)->At(slot); }

  // The value in `slot`, which must hold one (the owner's own index or list
  // says so): no check outside debug builds.
  T& operator[](uint32_t slot) {
    assert(At(slot) != nullptr);
    return *slots_[slot].value;
  }

  // The handle of the value in `slot`; an empty handle when the slot is free.
  Handle HandleAt(uint32_t slot) const {
    return At(slot) != nullptr ? Handle{slot, slots_[slot].generation} : Handle{};
  }

  // Destroys the value `h` names; false when it was already gone.
  bool Erase(Handle h) {
    if (Get(h) == nullptr) return false;
    Release(h.slot);
    return true;
  }
  // Destroys the value in `slot`; false when the slot is free.
  bool EraseAt(uint32_t slot) {
    if (At(slot) == nullptr) return false;
    Release(slot);
    return true;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(slot, value) for every value, in slot order. f may erase any
  // value, its own included (it must not use `value` after that); values
  // inserted meanwhile may or may not be visited, and an insert may move
  // the values, so `value` is not to be used after one either.
  template <typename F>
  void ForEach(F&& f) {
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].value) f(i, *slots_[i].value);
    }
  }
  template <typename F>
  void ForEach(F&& f) const {
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].value) f(i, *slots_[i].value);
    }
  }

  // Test seam: slots created from now on start counting generations after
  // `generation` instead of 0, so that a test reaches the wrap at once.
  void SetGenerationBaseForTest(uint32_t generation) { generationBase_ = generation; }

 private:
  struct Slot {
    std::optional<T> value;   // empty: the slot is free
    uint32_t generation = 0;  // of the value in it, or of its last one
  };

  // Adds a free slot.
  void Grow() {
    if (slots_.size() >= UINT32_MAX) throw std::length_error("SlotMap: out of slot numbers");
    slots_.emplace_back().generation = generationBase_;
    // Room for every slot to be free: Release never allocates.
    free_.reserve(slots_.capacity());
    free_.push_back(static_cast<uint32_t>(slots_.size() - 1));
  }

  void Release(uint32_t slot) {
    slots_[slot].value.reset();
    free_.push_back(slot);
    --size_;
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;  // free slots; the last one is reused first
  size_t size_ = 0;
  uint32_t generationBase_ = 0;
};

}  // namespace zelvar
