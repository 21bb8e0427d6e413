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

namespace {

constexpr size_t DirBufferSize = 32 * 1024;
// Descriptors read between two looks at the clock inside one process.
constexpr int DescriptorsPerClockLook = 4096;

using Clock = std::chrono::steady_clock;

// A process that exited, or whose descriptors we may not read.
bool skippable(int err) { return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM; }

// How many process directories one walk keeps open: an eighth of the
// open-file limit, so that even the workers of several cycles, late ones
// included, leave the agent most of its descriptors.
size_t keptDirLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  if (limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::min<size_t>(static_cast<size_t>(limit.rlim_cur / 8), 4096);
}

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

// Gives the sockets of `batch` the owner `pid`, in the order of the links,
// and empties it.
void claimBatch(SocketOwners& owners, LinkBatch& batch, int32_t pid) {
  visitPrefetched(
      batch.Count, [&](size_t i) { owners.prefetch(batch.Inodes[i]); },
      [&](size_t i) { owners.claim(batch.Inodes[i], pid); });
  batch.Count = 0;
}

// Gathers the sockets among the descriptors listed in `fdDir` (the
// descriptor directory `relative` of process `pid`) into `batch`, claiming
// them whenever it fills; what is left in it at the return is for the
// caller to claim. Stops early, without a failure, once `end` has passed.
base::Status scanDescriptors(const HostTree& tree, int fdDir, const char* relative, int32_t pid,
                             SocketOwners& owners, char* buffer, Clock::time_point end, LinkBatch& batch) {
  int untilClockLook = DescriptorsPerClockLook;
  for (;;) {
    ssize_t n = ::getdents64(fdDir, buffer, DirBufferSize);
    if (n < 0) {
      if (skippable(errno)) return {};
      return base::systemError(errno, "list " + tree.proc({relative}));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* entry = reinterpret_cast<const dirent64*>(buffer + off);
      off += entry->d_reclen;
      int32_t descriptor = 0;
      if (!base::parseDecimal(std::string_view(entry->d_name), descriptor)) continue;
      if (--untilClockLook == 0) {
        if (Clock::now() >= end) return {};
        untilClockLook = DescriptorsPerClockLook;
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
        claimBatch(owners, batch, pid);
        if (owners.missing() == 0) return {};
      }
    }
  }
}

// The descriptors of process `pid` (the entry `name` of the process tree
// `procFd`). When the process became an owner, its directory stays open in
// owners.dirs() while there is room: reached as the parent of the descriptor
// directory just read, it is that very process's, and only owners pay for it.
base::Status scanProcess(const HostTree& tree, int procFd, std::string_view name, int32_t pid,
                         SocketOwners& owners, char* buffer, Clock::time_point end, size_t keepLimit) {
  char relative[32];
  if (name.size() + 4 > sizeof relative) return {};
  std::memcpy(relative, name.data(), name.size());
  std::memcpy(relative + name.size(), "/fd", 4);
  base::UniqueFd fdDir(::openat(procFd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdDir.valid()) {
    if (skippable(errno)) return {};
    return base::systemError(errno, "open " + tree.proc({relative}));
  }
  const size_t missingBefore = owners.missing();
  LinkBatch batch;
  base::Status scanned = scanDescriptors(tree, fdDir.get(), relative, pid, owners, buffer, end, batch);
  claimBatch(owners, batch, pid);
  if (owners.missing() < missingBefore && owners.dirs().size() < keepLimit) {
    base::UniqueFd pidDir(::openat(fdDir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (pidDir.valid()) owners.dirs().keep(pid, std::move(pidDir));
  }
  return scanned;
}

base::Status walk(const HostTree& tree, SocketOwners& owners, Clock::time_point end) {
  const std::string& root = tree.Proc;
  base::UniqueFd procFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd.valid()) return base::systemError(errno, "open " + root);
  if (owners.missing() == 0) return {};

  const size_t keepLimit = keptDirLimit();
  std::unique_ptr<char[]> procBuffer(new char[DirBufferSize]);
  std::unique_ptr<char[]> fdBuffer(new char[DirBufferSize]);
  for (;;) {
    ssize_t n = ::getdents64(procFd.get(), procBuffer.get(), DirBufferSize);
    if (n < 0) return base::systemError(errno, "list " + root);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* entry = reinterpret_cast<const dirent64*>(procBuffer.get() + off);
      off += entry->d_reclen;
      int32_t pid = 0;
      std::string_view name(entry->d_name);
      if (!base::parseDecimal(name, pid)) continue;
      if (Clock::now() >= end) return {};
      if (base::Status scanned = scanProcess(tree, procFd.get(), name, pid, owners, fdBuffer.get(), end, keepLimit);
          !scanned.ok()) {
        return scanned;
      }
      if (owners.missing() == 0) return {};
    }
  }
}

}  // namespace

base::Status findSocketOwners(const HostTree& tree, SocketOwners& owners, std::chrono::nanoseconds budget) {
  base::Status walked = walk(tree, owners, Clock::now() + budget);
  owners.dirs().sortByPid();
  return walked;
}

}  // namespace readings
