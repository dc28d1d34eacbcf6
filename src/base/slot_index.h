// SlotIndex: a hash index from keys to slot numbers, for tables whose
// entries live in numbered slots (SlotMap) and keep their own keys. The
// relay looks up the client of every datagram in one: at 10,000 clients a
// node-based hash map missed the cache twice per lookup (bucket, node),
// where this touches one bucket and then the entry it finds.
//
// Open addressing with linear probing, at most half full, removal by
// shifting the following buckets back (no tombstones, so probes stay as
// short after churn as after inserts alone). A bucket holds a slot number
// and the low 32 bits of its key's hash; the caller's key comparison runs
// only where those match. The index never sees keys: each call takes the
// key's hash, and a lookup a predicate that compares the key stored with a
// slot. An empty index allocates nothing.
//
// Not thread-safe: one owner uses it, from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelvar {

class SlotIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;  // no slot

  // The slot whose key has `hash` and satisfies `same(slot)`, or kNone.
  template <typename Same>
  uint32_t Find(uint64_t hash, Same&& same) const {
    size_t probes;
    return Walk(hash, same, &probes);
  }

  // The buckets that Find(hash, same) looks at: what the lookup costs,
  // whatever the machine, for tests and diagnostics.
  template <typename Same>
  size_t Probes(uint64_t hash, Same&& same) const {
    size_t probes;
    Walk(hash, same, &probes);
    return probes;
  }

  // Adds `slot` (not kNone) under `hash`; its key must not be present.
  void Insert(uint64_t hash, uint32_t slot) {
    if ((size_ + 1) * 2 > capacity_) Grow();
    Place(Bucket{static_cast<uint32_t>(hash), slot});
    ++size_;
  }

  // Removes `slot`, inserted under `hash`; false when it is not there.
  bool Erase(uint64_t hash, uint32_t slot) {
    if (capacity_ == 0) return false;
    size_t i = static_cast<uint32_t>(hash) & mask();
    while (buckets_[i].slot != slot) {
      if (buckets_[i].slot == kNone) return false;
      i = (i + 1) & mask();
    }
    // Backward shift: a later bucket of the run moves into the hole unless
    // its home lies cyclically within (hole, its position].
    size_t hole = i;
    for (size_t j = (i + 1) & mask(); buckets_[j].slot != kNone; j = (j + 1) & mask()) {
      const size_t home = buckets_[j].hash & mask();
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      buckets_[hole] = buckets_[j];
      hole = j;
    }
    buckets_[hole].slot = kNone;
    --size_;
    return true;
  }

  size_t size() const { return size_; }

 private:
  struct Bucket {
    uint32_t hash;
    uint32_t slot;  // kNone: empty
  };

  size_t mask() const { return capacity_ - 1; }

  template <typename Same>
  uint32_t Walk(uint64_t hash, Same& same, size_t* probes) const {
    *probes = 0;
    if (capacity_ == 0) return kNone;
    const uint32_t h = static_cast<uint32_t>(hash);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      ++*probes;
      if (buckets_[i].slot == kNone) return kNone;
      if (buckets_[i].hash == h && same(buckets_[i].slot)) return buckets_[i].slot;
    }
  }

  void Place(Bucket b) {
    size_t i = b.hash & mask();
    while (buckets_[i].slot != kNone) i = (i + 1) & mask();
    buckets_[i] = b;
  }

  void Grow() {
    const size_t old = capacity_;
    std::unique_ptr<Bucket[]> from = std::move(buckets_);
    capacity_ = old == 0 ? 8 : old * 2;
    buckets_.reset(new Bucket[capacity_]);
    for (size_t i = 0; i < capacity_; ++i) buckets_[i].slot = kNone;
    for (size_t i = 0; i < old; ++i) {
      if (from[i].slot != kNone) Place(from[i]);
    }
  }

  std::unique_ptr<Bucket[]> buckets_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
};

}  // namespace zelvar
