// SPDX-License-Identifier: Apache-2.0
// Storage that one cycle's reading hands on to the next, so that a host with
// thousands of sockets does not have its rows, indexes and records written
// into freshly mapped pages every cycle: on some virtual machines a fresh page
// costs more than filling it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/huge_pages.h"

namespace base {

// The largest block kept between cycles. Below it are the blocks of a host
// with up to about ten thousand sockets, whose fresh pages cost most against
// the work done in them; above it, a kept block would stay resident beside
// the next cycle's report and raise the agent's peak memory by as much.
constexpr size_t KeptBlockLimit = size_t{3} << 19;  // 1.5 MiB

// One vector's storage, kept between cycles. Any thread may take or keep it.
// A reading takes the storage whole, so two readings at once (a worker past
// its deadline beside the next one) never share it: the second is given new
// storage.
template <class T>
class KeptStorage {
 public:
  // An empty vector with room for at least `count` elements: the kept
  // storage when it has the room and is at most twice as large (a host whose
  // sockets have gone does not keep the storage of their peak), else a new
  // block with an eighth more room, so that a slowly growing table does not
  // need a new block every cycle (and from 2 MiB on, with huge pages as far
  // as the first `filled` elements, which the caller is about to write: a
  // huge page with untouched room in it would still be resident whole).
  std::vector<T> take(size_t count, size_t filled = SIZE_MAX) {
    std::vector<T> storage;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      storage.swap(kept_);
    }
    if (storage.capacity() >= count && storage.capacity() <= 2 * count + MinimumRoom) return storage;
    std::vector<T>().swap(storage);
    storage.reserve(hugeBlockBytes((count + count / 8) * sizeof(T)) / sizeof(T));
    adviseHugePages(storage.data(), std::min(count, filled) * sizeof(T));
    return storage;
  }

  // Keeps the storage of `used` for the next take, when it is at most
  // KeptBlockLimit; its elements are destroyed either way. Storage kept
  // before is freed.
  void keep(std::vector<T>&& used) {
    std::vector<T> storage = std::move(used);
    if (storage.capacity() == 0 || storage.capacity() * sizeof(T) > KeptBlockLimit) return;
    storage.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    storage.swap(kept_);
    // The storage kept before is freed here, after the lock is let go.
  }

 private:
  // Room over twice the need that is still not worth a new block.
  static constexpr size_t MinimumRoom = 1024;

  std::mutex mutex_;
  std::vector<T> kept_;
};

}  // namespace base
