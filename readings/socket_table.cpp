// SPDX-License-Identifier: Apache-2.0
#include "readings/socket_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/kept_storage.h"
#include "base/unique_fd.h"
#include "readings/hash_index.h"
#include "readings/socket_owners.h"

namespace readings {

namespace {

// The kernel hands out a socket table at most one page per read, whatever
// the size asked for, and resumes its walk of the socket hash where the last
// read stopped; a larger buffer saves no read and no walk. 16 KiB holds a few
// pages and any line, and stays below the allocator's mmap threshold, so the
// buffer is not mapped, faulted in and unmapped again every cycle.
constexpr size_t ChunkSize = 16 * 1024;
// The most the buffer grows to for one line.
constexpr size_t MaxLineBuffer = 64 * 1024;

// How many rows the last reading kept, 0 without a memory to say.
size_t lastRows(const SocketMemory* memory) {
  return memory != nullptr ? memory->LastRowCount.load(std::memory_order_relaxed) : 0;
}

// What a reading expects: the last reading's rows and an eighth more (pages
// reserved beyond what a reading fills are never touched).
size_t expectedRows(const SocketMemory* memory) {
  const size_t last = lastRows(memory);
  return std::max<size_t>(1024, last + last / 8);
}

// The rows read so far, in order. At the release an index over their keys
// drops every row whose key an earlier row has, each in one probe sequence.
class RowTable {
 public:
  // The rows' storage is kept from one reading to the next in `memory`,
  // when there is one: the reading hands its rows back once the visitor has
  // had them. Huge pages, where a new block gets them, reach only as far as
  // the last reading's rows.
  RowTable(size_t expected, SocketMemory* memory)
      : memory_(memory),
        rows_(takeRows(expected, memory)),
        index_(expected, memory != nullptr ? &memory->RowIndex : nullptr) {}

  // Appends the row; a row whose key an earlier one has is dropped at the
  // release.
  void add(const SocketLine& row) { rows_.push_back(row); }

  // The rows kept, in order; the index over them is freed, and the table is
  // left empty.
  std::vector<SocketLine> release() {
    dropRepeats();
    index_.release();
    if (memory_ != nullptr) memory_->LastRowCount.store(rows_.size(), std::memory_order_relaxed);
    return std::move(rows_);
  }

 private:
  using Slot = SocketMemory::RowSlot;

  static std::vector<SocketLine> takeRows(size_t expected, SocketMemory* memory) {
    if (memory != nullptr) return memory->Rows.take(expected, lastRows(memory));
    base::KeptStorage<SocketLine> fresh;
    return fresh.take(expected, 0);
  }

  // Keeps the first row of each key, in order. Looked up as each row
  // arrived, between reads of the kernel's tables that leave the index out
  // of the cache, every row waited for its slot in turn; looked up here in
  // one run, with the slot of the row a few places ahead asked for early,
  // the misses overlap.
  void dropRepeats() {
    uint64_t hashes[PrefetchDistance];  // of the rows asked for, by position modulo the distance
    size_t kept = 0;
    visitPrefetched(
        rows_.size(),
        [&](size_t i) {
          hashes[i % PrefetchDistance] = hashSocketKey(rows_[i].Key);
          index_.prefetch(hashes[i % PrefetchDistance]);
        },
        [&](size_t i) {
          Slot& slot =
              index_.find(hashes[i % PrefetchDistance], [&](Slot s) { return rows_[s.Row - 1].Key == rows_[i].Key; });
          if (!slot.empty()) return;
          if (kept != i) rows_[kept] = rows_[i];
          slot.Row = static_cast<uint32_t>(++kept);
          index_.filled([this](Slot s) { return hashSocketKey(rows_[s.Row - 1].Key); });
        });
    rows_.resize(kept);
  }

  SocketMemory* memory_;
  std::vector<SocketLine> rows_;
  HashIndex<Slot> index_;
};

// Reads the four tables into decoded rows, finds the owners of the rows kept,
// then formats each row once, for the visitor.
class SocketScan {
 public:
  SocketScan(const HostTree& tree, std::chrono::nanoseconds ownerBudget, SocketMemory* memory)
      : tree_(tree), memory_(memory), buffer_(new char[ChunkSize]), capacity_(ChunkSize), ownerBudget_(ownerBudget),
        table_(expectedRows(memory), memory) {}

  // The tables' chunk buffer and the dedup index are freed before the owners
  // are looked up, and the owners before the rows are handed over, so that at
  // most the decoded rows and one other table exist beside the visitor's
  // records.
  base::Status run(SocketRowVisitor& visitor) {
    for (const KernelTable& table : KernelTables) {
      if (base::Status read = readTable(tree_.proc({"net", table.Name}), table); !read.ok()) return read;
    }
    buffer_.reset();
    std::vector<SocketLine> rows = table_.release();
    std::vector<int32_t> pids(rows.size());
    ProcessDirs dirs;
    {
      size_t withInode = 0;
      for (const SocketLine& row : rows) withInode += row.Inode != 0;
      SocketOwners owners(withInode, memory_ != nullptr ? &memory_->OwnerIndex : nullptr);
      // Each row's slot is asked for a few rows ahead (SocketOwners::prefetch).
      const auto prefetch = [&](size_t i) { owners.prefetch(rows[i].Inode); };
      visitPrefetched(rows.size(), prefetch, [&](size_t i) {
        if (rows[i].Inode != 0) owners.want(rows[i].Inode);
      });
      if (base::Status found = findSocketOwners(tree_, owners, ownerBudget_); !found.ok()) return found;
      visitPrefetched(rows.size(), prefetch, [&](size_t i) { pids[i] = owners.ownerOf(rows[i].Inode); });
      dirs = std::move(owners.dirs());
    }

    visitor.expect(rows.size());
    char local[AddressTextSize];
    char remote[AddressTextSize];
    for (size_t i = 0; i < rows.size(); ++i) {
      const SocketKey& key = rows[i].Key;
      SocketRow row;
      row.Type = key.Type;
      row.LocalAddress = std::string_view(local, formatAddress(key.Local, local));
      row.LocalPort = key.LocalPort;
      row.RemoteAddress = std::string_view(remote, formatAddress(key.Remote, remote));
      row.RemotePort = key.RemotePort;
      row.Status = statusText(key);
      row.Pid = pids[i];
      visitor.row(row);
    }
    visitor.ownerDirs(std::move(dirs));
    if (memory_ != nullptr) memory_->Rows.keep(std::move(rows));
    return {};
  }

 private:
  // Reads one table in chunks and parses each complete line as it arrives,
  // so a table of tens of thousands of sockets never sits whole in memory.
  base::Status readTable(const std::string& path, const KernelTable& table) {
    // Non-blocking and regular files only, as every kernel file: a FIFO or a
    // device put in a table's place fails the reading instead of holding the
    // worker.
    base::Result<base::UniqueFd> opened = base::openRegularFile(path);
    if (!opened) {
      // Hosts without IPv6 have no tcp6 or udp6. Any other reason the file
      // cannot be opened is a failure like any other.
      if (table.IPv6 && opened.error().Errno == ENOENT) return {};
      return opened.error();
    }
    base::UniqueFd fd = std::move(*opened);
    size_t have = 0;
    bool header = true;
    for (;;) {
      if (have == capacity_) {
        // A kernel table line is a few hundred bytes; one that fills the
        // longest buffer is not a table line, and the file is not a table.
        if (capacity_ >= MaxLineBuffer) return base::systemError(EFBIG, "read " + path);
        grow();
      }
      ssize_t n = ::read(fd.get(), buffer_.get() + have, capacity_ - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::systemError(errno, "read " + path);
      }
      if (n == 0) break;
      const char* data = buffer_.get();
      size_t start = 0;
      size_t end = have + static_cast<size_t>(n);
      for (size_t scanFrom = have;;) {
        const void* nl = std::memchr(data + scanFrom, '\n', end - scanFrom);
        if (nl == nullptr) break;
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - data);
        if (!header) addLine(std::string_view(data + start, pos - start), table);
        header = false;
        start = scanFrom = pos + 1;
      }
      have = end - start;
      if (start > 0 && have > 0) std::memmove(buffer_.get(), data + start, have);
    }
    if (have > 0 && !header) addLine(std::string_view(buffer_.get(), have), table);
    return {};
  }

  void addLine(std::string_view line, const KernelTable& table) {
    if (std::optional<SocketLine> parsed = parseSocketLine(line, table)) table_.add(*parsed);
  }

  void grow() {
    std::unique_ptr<char[]> bigger(new char[2 * capacity_]);
    std::memcpy(bigger.get(), buffer_.get(), capacity_);
    buffer_ = std::move(bigger);
    capacity_ *= 2;
  }

  const HostTree& tree_;
  SocketMemory* memory_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  std::chrono::nanoseconds ownerBudget_;
  RowTable table_;
};

}  // namespace

base::Status visitInetSockets(const HostTree& tree, SocketRowVisitor& visitor, std::chrono::nanoseconds ownerBudget,
                              SocketMemory* memory) {
  return SocketScan(tree, ownerBudget, memory).run(visitor);
}

}  // namespace readings
