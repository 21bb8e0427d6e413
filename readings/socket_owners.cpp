// SPDX-License-Identifier: Apache-2.0
#include "readings/socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/text.h"
#include "base/unique_fd.h"
#include "readings/socket_line.h"

namespace readings {

int ProcessDirs::find(int32_t pid) const {
  auto it = std::lower_bound(dirs_.begin(), dirs_.end(), pid,
                             [](const std::pair<int32_t, base::UniqueFd>& d, int32_t p) { return d.first < p; });
  return it != dirs_.end() && it->first == pid ? it->second.get() : -1;
}

void ProcessDirs::sortByPid() {
  std::sort(dirs_.begin(), dirs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

size_t ProcessDirs::limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  if (limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::min<size_t>(static_cast<size_t>(limit.rlim_cur / 8), 4096);
}

namespace {

constexpr size_t DirBufferSize = 32 * 1024;
// Descriptors read between two looks at the clock inside one process.
constexpr int DescriptorsPerClockLook = 4096;

using Clock = std::chrono::steady_clock;

// A process that exited, or whose descriptors we may not read.
bool skippable(int err) { return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM; }

// Socket inodes read from one process's descriptor links, not yet claimed.
// Between two links lies a readlinkat, whose walk of the kernel's own
// structures leaves the owner index out of the cache: claimed one by one,
// every link of a host with tens of thousands of sockets waited for its slot
// in turn. Claimed together, with the slots of the links a few places ahead
// asked for early, the misses overlap.
struct LinkBatch {
  static constexpr size_t Capacity = 256;
  uint64_t Inodes[Capacity];
  size_t Count = 0;
};

// Offers the sockets of `batch` to process `pid`, the walk's `order`th, in
// the order of the links, and empties it. True when any became its.
bool claimBatch(SocketOwners& owners, LinkBatch& batch, int32_t pid, uint32_t order) {
  bool took = false;
  visitPrefetched(
      batch.Count, [&](size_t i) { owners.prefetch(batch.Inodes[i]); },
      [&](size_t i) { took |= owners.claim(batch.Inodes[i], pid, order); });
  batch.Count = 0;
  return took;
}

// One process as the walk reads it.
struct ProcessVisit {
  int32_t Pid = 0;
  uint32_t Order = 0;
  char Relative[32] = {};  // "<pid>/fd" under the tree's Proc
  base::UniqueFd FdDir;          // open while its descriptors are being read
  off_t Resume = 0;        // the directory position after the last descriptor read
  bool Owner = false;      // became the owner of a socket
  bool DirKept = false;    // its directory is in owners.dirs()
};

// Why reading a process's descriptors stopped.
enum class Stop { End, Limit, Satisfied, ClockPassed };

// The walk over the processes, with what it needs between them.
class OwnerWalk {
 public:
  OwnerWalk(const HostTree& tree, SocketOwners& owners, Clock::time_point end)
      : tree_(tree), owners_(owners), end_(end), keepLimit_(ProcessDirs::limit()), buffer_(new char[DirBufferSize]) {}

  base::Status run(OwnerWalkOutcome* outcome) {
    const std::string& root = tree_.Proc;
    base::UniqueFd procFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd.valid()) return base::systemError(errno, "open " + root);
    procFd_ = procFd.get();
    if (owners_.missing() == 0) return {};

    std::unique_ptr<char[]> procBuffer(new char[DirBufferSize]);
    bool stopped = false;  // by the clock
    size_t unreached = 0;  // processes listed after the stop
    for (bool listed = false; !listed;) {
      ssize_t n = ::getdents64(procFd.get(), procBuffer.get(), DirBufferSize);
      if (n < 0) return base::systemError(errno, "list " + root);
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* entry = reinterpret_cast<const dirent64*>(procBuffer.get() + off);
        off += entry->d_reclen;
        int32_t pid = 0;
        std::string_view name(entry->d_name);
        if (!base::parseDecimal(name, pid)) continue;
        if (stopped) {
          ++unreached;
          continue;
        }
        if (Clock::now() >= end_) {
          stopped = true;
          ++unreached;
          continue;
        }
        base::Result<Stop> read = visitHead(name, pid);
        if (!read.ok()) return read.error();
        if (*read == Stop::ClockPassed) {
          stopped = true;
          ++unreached;  // read in part
          continue;
        }
        // Every owner so far is this process or an earlier one: a later
        // process can win nothing.
        if (owners_.missing() == 0) {
          listed = true;
          break;
        }
      }
    }
    // The rest of the long tables, in process order. A process's rest can
    // only take sockets from later processes: once none holds one and none
    // is missing, the rest of the walk can change nothing.
    tailPhase_ = true;
    for (uint32_t o = 1; o <= order_; ++o) laterOwned_ += owners_.ownedByOrder(o);
    uint32_t passed = 0;  // orders already taken out of laterOwned_
    size_t tailsLeft = tails_.size();
    for (ProcessVisit& tail : tails_) {
      for (; passed < tail.Order; ++passed) laterOwned_ -= std::min(laterOwned_, owners_.ownedByOrder(passed + 1));
      if (stopped) break;
      if (satisfied()) {
        tailsLeft = 0;
        break;
      }
      if (Clock::now() >= end_) {
        stopped = true;
        break;
      }
      base::Result<Stop> read = visitTail(tail);
      if (!read.ok()) return read.error();
      if (*read == Stop::ClockPassed) {
        stopped = true;
        break;
      }
      --tailsLeft;
      tail.FdDir.reset();
    }
    tails_.clear();
    if (stopped && outcome != nullptr) {
      outcome->Complete = false;
      outcome->Unvisited = unreached + tailsLeft;
    }
    return {};
  }

 private:
  // The first descriptors of the next process; a longer table's rest is
  // left for later.
  base::Result<Stop> visitHead(std::string_view name, int32_t pid) {
    ProcessVisit visit;
    visit.Pid = pid;
    visit.Order = ++order_;
    if (name.size() + 4 > sizeof visit.Relative) return Stop::End;
    std::memcpy(visit.Relative, name.data(), name.size());
    std::memcpy(visit.Relative + name.size(), "/fd", 4);
    visit.FdDir = base::UniqueFd(::openat(procFd_, visit.Relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!visit.FdDir.valid()) {
      if (skippable(errno)) return Stop::End;
      return base::systemError(errno, "open " + tree_.proc({visit.Relative}));
    }
    base::Result<Stop> read = scan(visit, OwnerWalkHeadDescriptors);
    if (!read.ok()) return read.error();
    keepDir(visit);
    if (*read == Stop::Limit) {
      // Held open while descriptors allow, so the rest is read from this
      // very process; otherwise opened again by number.
      if (tails_.size() >= keepLimit_) visit.FdDir.reset();
      tails_.push_back(std::move(visit));
    }
    return read;
  }

  // The rest of a long table.
  base::Result<Stop> visitTail(ProcessVisit& tail) {
    if (!tail.FdDir.valid()) {
      tail.FdDir = base::UniqueFd(::openat(procFd_, tail.Relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!tail.FdDir.valid()) {
        if (skippable(errno)) return Stop::End;
        return base::systemError(errno, "open " + tree_.proc({tail.Relative}));
      }
    }
    if (::lseek(tail.FdDir.get(), tail.Resume, SEEK_SET) < 0) {
      if (skippable(errno)) return Stop::End;
      return base::systemError(errno, "seek " + tree_.proc({tail.Relative}));
    }
    base::Result<Stop> read = scan(tail, SIZE_MAX);
    if (read.ok()) keepDir(tail);
    return read;
  }

  // Keeps the directory of a process that became an owner while there is
  // room: reached as the parent of the descriptor directory just read, it is
  // that very process's, and only owners pay for it.
  void keepDir(ProcessVisit& visit) {
    if (!visit.Owner || visit.DirKept || owners_.dirs().size() >= keepLimit_) return;
    base::UniqueFd pidDir(::openat(visit.FdDir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!pidDir.valid()) return;
    owners_.dirs().keep(visit.Pid, std::move(pidDir));
    visit.DirKept = true;
  }

  // Whether the rest of the walk can change nothing: no socket is missing
  // its owner, and (once the rests are read) none is owned by a process
  // after the one being read, whose rest could take it. During the first
  // pass every owner is the current process or an earlier one.
  bool satisfied() const { return owners_.missing() == 0 && (!tailPhase_ || laterOwned_ == 0); }

  // Offers the sockets of `batch` to `visit`'s process and empties it.
  void claim(ProcessVisit& visit, LinkBatch& batch) {
    const size_t missingBefore = owners_.missing();
    const size_t ownedBefore = owners_.ownedByOrder(visit.Order);
    visit.Owner |= claimBatch(owners_, batch, visit.Pid, visit.Order);
    if (tailPhase_) {
      // What the process took that was not missing, it took from later ones.
      const size_t taken = (owners_.ownedByOrder(visit.Order) - ownedBefore) - (missingBefore - owners_.missing());
      laterOwned_ -= std::min(laterOwned_, taken);
    }
  }

  // Reads up to `limit` more descriptors of `visit` and offers their
  // sockets; its Resume is left after the last one read.
  base::Result<Stop> scan(ProcessVisit& visit, size_t limit) {
    LinkBatch batch;
    base::Result<Stop> stop = scanDescriptors(visit, limit, batch);
    claim(visit, batch);
    return stop;
  }

  base::Result<Stop> scanDescriptors(ProcessVisit& visit, size_t limit, LinkBatch& batch) {
    const int fdDir = visit.FdDir.get();
    char* buffer = buffer_.get();
    size_t read = 0;
    for (;;) {
      ssize_t n = ::getdents64(fdDir, buffer, DirBufferSize);
      if (n < 0) {
        if (skippable(errno)) return Stop::End;
        return base::systemError(errno, "list " + tree_.proc({visit.Relative}));
      }
      if (n == 0) return Stop::End;
      for (ssize_t off = 0; off < n;) {
        auto* entry = reinterpret_cast<const dirent64*>(buffer + off);
        off += entry->d_reclen;
        if (read == limit) return Stop::Limit;
        visit.Resume = entry->d_off;
        int32_t descriptor = 0;
        if (!base::parseDecimal(std::string_view(entry->d_name), descriptor)) continue;
        ++read;
        if (--untilClockLook_ == 0) {
          untilClockLook_ = DescriptorsPerClockLook;
          if (Clock::now() >= end_) return Stop::ClockPassed;
        }
        char link[64];
        ssize_t len = ::readlinkat(fdDir, entry->d_name, link, sizeof link);
        // A descriptor closed since the listing, or a link too long to be a
        // socket's, is passed over.
        if (len <= 0 || len == static_cast<ssize_t>(sizeof link)) continue;
        std::optional<uint64_t> inode = parseSocketLink(std::string_view(link, static_cast<size_t>(len)));
        if (!inode) continue;
        batch.Inodes[batch.Count++] = *inode;
        if (batch.Count == LinkBatch::Capacity) {
          claim(visit, batch);
          if (satisfied()) return Stop::Satisfied;
        }
      }
    }
  }

  const HostTree& tree_;
  SocketOwners& owners_;
  Clock::time_point end_;
  size_t keepLimit_;
  std::unique_ptr<char[]> buffer_;
  int procFd_ = -1;
  uint32_t order_ = 0;  // processes visited so far
  bool tailPhase_ = false;  // reading the rests of the long tables
  size_t laterOwned_ = 0;   // in that phase: sockets owned by processes after the one being read
  int untilClockLook_ = DescriptorsPerClockLook;
  std::vector<ProcessVisit> tails_;  // processes with descriptors left, in order
};

}  // namespace

base::Status findSocketOwners(const HostTree& tree, SocketOwners& owners, Clock::time_point end,
                              OwnerWalkOutcome* outcome) {
  if (outcome != nullptr) *outcome = OwnerWalkOutcome{};
  base::Status walked = OwnerWalk(tree, owners, end).run(outcome);
  owners.dirs().sortByPid();
  return walked;
}

base::Status findSocketOwners(const HostTree& tree, SocketOwners& owners, std::chrono::nanoseconds budget) {
  return findSocketOwners(tree, owners, Clock::now() + budget);
}

}  // namespace readings
