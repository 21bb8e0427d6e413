// SPDX-License-Identifier: Apache-2.0
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <fstream>
#include <string>

namespace base {

namespace {

// MADV_COLLAPSE (Linux 6.1), which the C library's headers may not name yet.
constexpr int MadviseCollapse = 25;

// Whether the running kernel's setting for transparent huge pages allows
// them at all ("never" forbids them). This is the kernel the agent runs on,
// read where it is, not under the host tree that the readings report.
bool hugePagesAllowed() {
  static const bool allowed = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    return std::getline(in, line) && line.find("[never]") == std::string::npos;
  }();
  return allowed;
}

}  // namespace

void adviseHugePages(const void* data, size_t bytes) {
  constexpr uintptr_t Page = 4096;
  constexpr uintptr_t HugePage = HugePageBytes;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = ((start & ~(Page - 1)) + HugePage - 1) & ~(HugePage - 1);
  const uintptr_t end = (start + bytes) & ~(HugePage - 1);
  if (end <= begin) return;
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
  if (begin < start && hugePagesAllowed()) {
    (void)::madvise(reinterpret_cast<void*>(begin), HugePage, MadviseCollapse);
  }
}

}  // namespace base
