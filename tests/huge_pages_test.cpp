// SPDX-License-Identifier: Apache-2.0
#include "base/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kept_storage.h"

namespace {

constexpr size_t MiB = size_t{1} << 20;

// Whether the mapping that holds `address` carries the huge-page advice
// ("hg" among its VmFlags in /proc/self/smaps).
bool advisedHuge(uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= address && address < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

struct Case {
  const char* Name;
  size_t Offset;  // from a 2 MiB boundary
  size_t Bytes;
  bool Advised;   // whether the 2 MiB that follow the boundary get the advice
};

// A block gets the advice on the whole 2 MiB pages inside it and nowhere
// else; one without a whole aligned 2 MiB inside is left alone.
TEST(AdviseHugePages, AdvisesOnlyTheAlignedInterior) {
  const Case cases[] = {
      {"aligned, 4 MiB", 0, 4 * MiB, true},
      {"unaligned start, 5.6 MiB", 4096 * 3, 5 * MiB + 600 * 1024, false},  // the first 2 MiB are not whole
      // A block with a mapping of its own starts after the allocator's
      // header; its first 2 MiB are advised (and gathered into a huge page,
      // the header's page with them).
      {"behind a header on a boundary, 4 MiB", 16, 4 * MiB - 16, true},
      {"1 MiB", 0, 1 * MiB, false},
      {"empty", 0, 0, false},
  };
  {
    // A kernel built without transparent huge pages refuses the advice.
    void* probe = ::mmap(nullptr, 4 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, probe);
    const bool taken = ::madvise(probe, 4 * MiB, MADV_HUGEPAGE) == 0;
    ::munmap(probe, 4 * MiB);
    if (!taken) GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t span = 10 * MiB;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, raw);
    const uintptr_t boundary = (reinterpret_cast<uintptr_t>(raw) + 2 * MiB - 1) & ~(2 * MiB - 1);
    char* block = reinterpret_cast<char*>(boundary + c.Offset);
    std::memset(block, 'x', c.Bytes);
    base::adviseHugePages(block, c.Bytes);
    EXPECT_EQ(c.Advised, advisedHuge(boundary));
    if (c.Offset >= 4096) {
      EXPECT_TRUE(advisedHuge(boundary + 2 * MiB));  // the next whole 2 MiB
    }
    EXPECT_FALSE(advisedHuge(boundary + 8 * MiB - 1));                 // past every block
    for (size_t i = 0; i < c.Bytes; i += 4096) ASSERT_EQ('x', block[i]) << "contents changed at " << i;
    ::munmap(raw, span);
  }
}

template <size_t Size>
struct Element {
  char Bytes[Size];
};

// The size of a new block of `count` elements that KeptStorage::take
// allocated, its mapping included: a block with a mapping of its own (from
// 128 KiB on, as the agent sets the allocator) begins two words into it and
// ends where the mapping ends.
template <size_t Size>
size_t takenMapping(size_t count) {
  base::KeptStorage<Element<Size>> kept;
  std::vector<Element<Size>> block = kept.take(count);
  return ::malloc_usable_size(block.data()) + 2 * sizeof(size_t);
}

// New storage of 2 MiB and more, for elements of any size, comes in a
// mapping of whole huge pages, which the kernel can place on a huge-page
// boundary: the allocator's header and its rounding fit in what the size
// leaves over.
TEST(KeptStorage, NewLargeBlocksHaveMappingsOfWholeHugePages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator lays out its blocks in its own way";
#else
  ASSERT_EQ(1, ::mallopt(M_MMAP_THRESHOLD, 128 * 1024));
  // Sizes of an owner-index slot, a socket row and a connection record.
  for (size_t mapping : {takenMapping<16>(131072), takenMapping<48>(56000), takenMapping<112>(50000),
                         takenMapping<112>(18000)}) {
    EXPECT_EQ(0u, mapping % (2 * MiB)) << "a mapping of " << mapping << " bytes";
  }
  // Below 2 MiB a block is not rounded up.
  EXPECT_LT(takenMapping<112>(10000), size_t{1300} * 1024);
#endif
}

}  // namespace
