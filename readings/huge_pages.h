// SPDX-License-Identifier: Apache-2.0
// Transparent huge pages for the few large blocks a cycle fills once and
// frees: one fault per 2 MiB instead of one per 4 KiB page.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace readings {

// Asks the kernel to back the 2 MiB-aligned stretch inside [data, data +
// bytes) with huge pages when it is first touched. Call it on a block just
// allocated and not yet written: blocks of 128 KiB and more have mappings of
// their own (the agent fixes the allocator's threshold there), so the advice
// covers that block alone and goes with it when it is freed. A block without
// a whole aligned 2 MiB inside it is left as it is, as is any block when the
// kernel does not take the advice. The contents are never changed.
inline void adviseHugePages(const void* data, size_t bytes) {
  constexpr uintptr_t HugePage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HugePage - 1) & ~(HugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace readings
