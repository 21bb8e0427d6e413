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
#include "readings/owner_iterator.h"
#include "readings/socket_diag.h"
#include "readings/socket_owners.h"

namespace readings {

namespace {

using Clock = std::chrono::steady_clock;

// Off once the start-up check found sock_diag unavailable.
std::atomic<bool> socketDiagOn{true};

// How often one table's dump is asked again after a message did not fit.
constexpr int DumpAttempts = 3;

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
  size_t size() const { return rows_.size(); }
  // Drops the rows from the `count`th on (those of a table read again).
  void truncate(size_t count) { rows_.resize(std::min(count, rows_.size())); }
  // The rows as read, repeats included; the table is left empty.
  std::vector<SocketLine> releaseAll() {
    index_.release();
    return std::move(rows_);
  }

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
  SocketScan(const HostTree& tree, const SocketReadOptions& options)
      : tree_(tree), options_(options), table_(expectedRows(options.Memory), options.Memory) {}

  // The four tables' lines into the row table, from the source asked for.
  base::Status readTables() {
    std::optional<SocketDiag> diag;
    if (options_.Source == TableSource::SockDiag ||
        (options_.Source == TableSource::Auto && socketDiagOn.load(std::memory_order_relaxed) &&
         procTreeIsProcfs(tree_))) {
      base::Result<SocketDiag> opened =
          SocketDiag::open(options_.Memory != nullptr ? options_.Memory->DiagBuffer.take(SocketDiag::InitialBuffer) : std::vector<DiagByte>());
      if (opened) {
        diag.emplace(std::move(*opened));
      } else if (options_.Source == TableSource::SockDiag) {
        return opened.error();
      }
    }
    for (const KernelTable& table : KernelTables) {
      if (diag) {
        base::Status dumped = dumpTable(*diag, table);
        if (dumped.ok() || options_.Source == TableSource::SockDiag || dumped.error().Errno == ETIMEDOUT) {
          if (!dumped.ok()) return dumped;
          continue;
        }
        // A dump that failed leaves this table to its text file.
      }
      if (!buffer_) {
        buffer_.reset(new char[ChunkSize]);
        capacity_ = ChunkSize;
      }
      if (base::Status read = readTable(tree_.proc({"net", table.Name}), table); !read.ok()) return read;
    }
    buffer_.reset();
    if (diag && options_.Memory != nullptr) options_.Memory->DiagBuffer.keep(diag->releaseBuffer());
    return {};
  }

  std::vector<SocketLine> releaseAll() { return table_.releaseAll(); }

  // The tables' chunk buffer and the dedup index are freed before the owners
  // are looked up, and the owners before the rows are handed over, so that at
  // most the decoded rows and one other table exist beside the visitor's
  // records.
  base::Status run(SocketRowVisitor& visitor) {
    if (base::Status read = readTables(); !read.ok()) return read;
    std::vector<SocketLine> rows = table_.release();
    std::vector<int32_t> pids(rows.size());
    ProcessDirs dirs;
    OwnerWalkOutcome walked;
    {
      size_t withInode = 0;
      for (const SocketLine& row : rows) withInode += row.Inode != 0;
      SocketOwners owners(withInode, options_.Memory != nullptr ? &options_.Memory->OwnerIndex : nullptr);
      // Each row's slot is asked for a few rows ahead (SocketOwners::prefetch).
      const auto prefetch = [&](size_t i) { owners.prefetch(rows[i].Inode); };
      visitPrefetched(rows.size(), prefetch, [&](size_t i) {
        if (rows[i].Inode != 0) owners.want(rows[i].Inode);
      });
      const Clock::time_point budgetEnd = Clock::now() + options_.OwnerBudget;
      if (base::Status found = findOwnersOfSockets(tree_, owners, std::min(budgetEnd, options_.Deadline), &walked);
          !found.ok()) {
        return found;
      }
      if (Clock::now() >= options_.Deadline) return base::systemError(ETIMEDOUT, "socket owners");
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
    visitor.ownerWalk(walked);
    if (options_.Memory != nullptr) options_.Memory->Rows.keep(std::move(rows));
    return {};
  }

 private:
  // One table's dump into the row table; a dump whose message did not fit
  // is asked again, its rows so far dropped.
  base::Status dumpTable(SocketDiag& diag, const KernelTable& table) {
    const size_t mark = table_.size();
    for (int attempt = 1;; ++attempt) {
      base::Status dumped = diag.dump(table, options_.Deadline, [this](const SocketLine& line) { table_.add(line); });
      if (dumped.ok()) return dumped;
      table_.truncate(mark);
      if (dumped.error().Errno != EMSGSIZE || attempt == DumpAttempts) return dumped;
    }
  }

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
      // Each read is one more page of the kernel's walk of the table.
      if (Clock::now() >= options_.Deadline) return base::systemError(ETIMEDOUT, "read " + path);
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
  SocketReadOptions options_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  RowTable table_;
};

}  // namespace

bool procTreeIsProcfs(const HostTree& tree) { return base::isProcfs(tree.Proc); }

void useSocketDiag(bool use) { socketDiagOn.store(use, std::memory_order_relaxed); }

std::optional<base::Error> checkSocketDiag(const HostTree& tree) {
  if (!procTreeIsProcfs(tree)) return std::nullopt;
  base::Result<SocketDiag> diag = SocketDiag::open();
  base::Status probed = diag ? diag->probe() : base::Status(diag.error());
  useSocketDiag(probed.ok());
  if (probed.ok()) return std::nullopt;
  return probed.error();
}

base::Status visitInetSockets(const HostTree& tree, SocketRowVisitor& visitor, std::chrono::nanoseconds ownerBudget) {
  SocketReadOptions options;
  options.OwnerBudget = ownerBudget;
  return visitInetSockets(tree, visitor, options);
}

base::Status visitInetSockets(const HostTree& tree, SocketRowVisitor& visitor, const SocketReadOptions& options) {
  return SocketScan(tree, options).run(visitor);
}

base::Result<std::vector<SocketLine>> readSocketLines(const HostTree& tree, TableSource source) {
  SocketReadOptions options;
  options.Source = source;
  SocketScan scan(tree, options);
  if (base::Status read = scan.readTables(); !read.ok()) return read.error();
  return scan.releaseAll();
}

}  // namespace readings
