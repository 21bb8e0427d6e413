// SPDX-License-Identifier: Apache-2.0
// Transparent huge pages for the few large blocks a cycle fills once and
// frees: one fault per 2 MiB instead of one per 4 KiB page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

constexpr size_t HugePageBytes = size_t{2} << 20;

// Asks the kernel to back the 2 MiB-aligned stretch inside [data, data +
// bytes) with huge pages when it is first touched, counting from the start
// of the page that holds `data`. Call it on a block just allocated and not
// yet written: blocks of 128 KiB and more have mappings of their own (the
// agent fixes the allocator's threshold there) that begin a few bytes before
// the block, with the allocator's header, so the advice covers that block
// alone and goes with it when it is freed. A block without a whole aligned
// 2 MiB inside it is left as it is, as is any block when the kernel does not
// take the advice. The contents are never changed.
//
// The allocator writes its header before the advice can be given, and that
// one small page would keep the first 2 MiB of a mapping placed on a
// huge-page boundary on small pages. Such a stretch is gathered into a huge
// page at once (MADV_COLLAPSE, where the kernel has it), the header's page
// with it; only where huge pages are allowed, as gathering, unlike the
// advice, would not ask the setting.
void adviseHugePages(const void* data, size_t bytes);

// The bytes to allocate for a new block of at least `bytes` that is to get
// huge pages. From 2 MiB on, the block's own mapping (the block and the
// allocator's header, a few bytes in front of it) comes out whole huge
// pages long. Recent kernels place such a mapping on a huge-page boundary,
// so the block has huge pages from its first page; a mapping placed anywhere
// else has up to 2 MiB on small pages at each end, every one of them a fault.
// What is allocated beyond `bytes` is never touched.
inline size_t hugeBlockBytes(size_t bytes) {
  constexpr size_t Header = 64;  // the header and the rounding of the block's size
  if (bytes < HugePageBytes) return bytes;
  return (bytes + Header + HugePageBytes - 1) / HugePageBytes * HugePageBytes - Header;
}

}  // namespace base
