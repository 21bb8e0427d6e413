// SPDX-License-Identifier: Apache-2.0
// The hash index of the socket reading: open addressing with linear probing
// over one array of small slots, a power of two long and kept at most half
// full, so that a lookup is one short run of adjacent slots. A slot holds
// what its table needs (an entry itself, or the number of an entry kept
// elsewhere) and tells when it is empty; the caller hands every lookup the
// key's hash and a test of whether a full slot holds that key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/kept_storage.h"

namespace readings {

// A 64-bit mix (the finaliser of MurmurHash3): spreads keys that differ in a
// few low bits, such as consecutive inode numbers, over the whole index.
inline uint64_t mixBits(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb53ca185ec53ULL;
  h ^= h >> 33;
  return h;
}

// How many keys ahead a run of lookups asks for its slots (prefetch): far
// enough for the cache misses of several keys to overlap, near enough that
// the slots are still in the cache when their turn comes.
constexpr size_t PrefetchDistance = 8;

// Runs `visit(i)` for every i below `count` in order, with `prefetch(j)`
// called for each j PrefetchDistance visits before its own (and after the
// visit before that), so that the cache misses of several keys overlap.
template <class Prefetch, class Visit>
void visitPrefetched(size_t count, Prefetch prefetch, Visit visit) {
  for (size_t i = 0; i < count && i < PrefetchDistance; ++i) prefetch(i);
  for (size_t i = 0; i < count; ++i) {
    visit(i);
    if (i + PrefetchDistance < count) prefetch(i + PrefetchDistance);
  }
}

// Slot: a small value type, empty when value-initialised, with
// `bool empty() const`.
template <class Slot>
class HashIndex {
 public:
  // Room for `expected` entries before the first growth. With `kept`, the
  // slots are taken from it and handed back when the index is released or
  // destroyed.
  explicit HashIndex(size_t expected = 0, base::KeptStorage<Slot>* kept = nullptr) : kept_(kept) {
    const size_t capacity = capacityFor(expected);
    if (kept_ != nullptr) slots_ = kept_->take(capacity);
    slots_.assign(capacity, Slot{});
  }
  HashIndex(HashIndex&&) noexcept = default;
  HashIndex& operator=(HashIndex&&) noexcept = default;
  ~HashIndex() { release(); }

  // The slot that holds the key (the first full slot probed from `hash` for
  // which `same(slot)` is true), or the empty slot where the key belongs.
  template <class Same>
  Slot& find(uint64_t hash, Same same) {
    return const_cast<Slot&>(std::as_const(*this).find(hash, same));
  }
  template <class Same>
  const Slot& find(uint64_t hash, Same same) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.empty() || same(slot)) return slot;
    }
  }

  // Counts a slot that find gave empty and the caller has filled. Past half
  // full the index doubles, each slot placed anew by `hashOf(slot)`; slot
  // references taken before are then void.
  template <class HashOf>
  void filled(HashOf hashOf) {
    if (2 * ++size_ <= slots_.size()) return;
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.empty()) continue;
      size_t i = static_cast<size_t>(hashOf(slot)) & mask;
      while (!slots_[i].empty()) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  // Asks for the slot where a lookup of `hash` starts to be brought into
  // the cache, ahead of a find a few keys later.
  void prefetch(uint64_t hash) const {
    __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)], 1);
  }

  size_t size() const { return size_; }

  // Frees the slots, or hands them back to the storage they were taken
  // from; the index holds nothing afterwards and must not be used again.
  void release() {
    if (kept_ != nullptr) kept_->keep(std::move(slots_));
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }

 private:
  static size_t capacityFor(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    return capacity;
  }

  base::KeptStorage<Slot>* kept_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace readings
