// SPDX-License-Identifier: Apache-2.0
#include "base/kept_storage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "readings/hash_index.h"

namespace {

using base::KeptStorage;

// Storage of exactly `capacity` elements holding `size` of them.
std::vector<std::string> block(size_t capacity, size_t size) {
  std::vector<std::string> v;
  v.reserve(capacity);
  for (size_t i = 0; i < size; ++i) v.push_back("a string too long for the small-string buffer " + std::to_string(i));
  return v;
}

// What take(count) hands out after a block of `kept` elements was kept: the
// kept block itself (its own capacity, which a new block of count plus an
// eighth never has in these cases) or a new one.
TEST(KeptStorage, TakesTheKeptBlockOnlyWhenItFits) {
  struct Case {
    const char* Name;
    size_t Kept;
    size_t Count;
    bool Reused;
  };
  const Case cases[] = {
      {"the same need", 5000, 5000, true},
      {"a smaller need", 5000, 3000, true},
      {"under half the block, within the slack", 3000, 1000, true},
      {"a need it cannot hold", 5000, 5001, false},
      {"a peak long gone", 10000, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::KeptStorage<std::string> kept;
    std::vector<std::string> used = block(c.Kept, c.Kept / 2);
    const std::string* data = used.data();
    kept.keep(std::move(used));
    std::vector<std::string> taken = kept.take(c.Count);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), c.Count);
    EXPECT_EQ(taken.data() == data && taken.capacity() == c.Kept, c.Reused);
    if (!c.Reused) {
      EXPECT_EQ(taken.capacity(), c.Count + c.Count / 8);
    }
  }
}

// Two readings at once never share storage: the second finds none kept.
// Storage over the limit is never kept.
TEST(KeptStorage, HandsTheBlockToOneTakerAndKeepsNothingOverTheLimit) {
  base::KeptStorage<uint64_t> kept;
  std::vector<uint64_t> first(1000);
  const uint64_t* data = first.data();
  kept.keep(std::move(first));
  std::vector<uint64_t> a = kept.take(1000);
  std::vector<uint64_t> b = kept.take(1000);
  EXPECT_EQ(a.data(), data);
  EXPECT_NE(b.data(), data);
  EXPECT_EQ(b.capacity(), 1000u + 1000 / 8);

  const size_t over = base::KeptBlockLimit / sizeof(uint64_t) + 1;
  std::vector<uint64_t> large;
  large.reserve(over);
  large.push_back(1);
  kept.keep(std::move(large));
  EXPECT_EQ(kept.take(over).capacity(), over + over / 8);

  // An empty vector never displaces the block kept.
  std::vector<uint64_t> small(100);
  const uint64_t* smallData = small.data();
  kept.keep(std::move(small));
  kept.keep(std::vector<uint64_t>());
  EXPECT_EQ(kept.take(100).data(), smallData);
}

struct Slot {
  uint32_t Key = 0;
  bool empty() const { return Key == 0; }
};

// An index bound to kept storage starts empty on the storage the last one
// handed back, whatever that one held.
TEST(KeptStorage, IndexStartsEmptyOnTheSlotsOfTheLastOne) {
  base::KeptStorage<Slot> kept;
  const auto same = [](uint32_t key) { return [key](const Slot& s) { return s.Key == key; }; };
  const auto hash = [](const Slot& s) { return readings::mixBits(s.Key); };
  const Slot* data = nullptr;
  {
    readings::HashIndex<Slot> index(3000, &kept);
    for (uint32_t key = 1; key <= 3000; ++key) {
      Slot& slot = index.find(readings::mixBits(key), same(key));
      slot.Key = key;
      index.filled(hash);
    }
    data = &index.find(readings::mixBits(1), same(1));
  }
  readings::HashIndex<Slot> next(3000, &kept);
  for (uint32_t key = 1; key <= 3000; ++key) EXPECT_TRUE(next.find(readings::mixBits(key), same(key)).empty());
  // The slot key 1 had is in the same storage, and empty.
  const Slot& first = next.find(readings::mixBits(1), same(1));
  EXPECT_EQ(&first, data);
}

}  // namespace
