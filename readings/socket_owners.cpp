#include "readings/socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "readings/kernel_tree.h"
#include "readings/socket_line.h"
#include "readings/text.h"
#include "readings/unique_fd.h"

namespace readings {

namespace {

constexpr size_t DirBufferSize = 32 * 1024;
// Descriptors read between two looks at the clock inside one process.
constexpr int DescriptorsPerClockLook = 4096;

using Clock = std::chrono::steady_clock;

// A process that exited, or whose descriptors we may not read.
bool skippable(int err) { return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM; }

// Gives the wanted sockets among the descriptors of process `pid` (the entry
// `name` of the process tree `procFd`) their owner.
// Stops early, without a failure, once `end` has passed.
Status scanProcess(int procFd, std::string_view name, int32_t pid, SocketOwners& owners, char* buffer,
                   Clock::time_point end) {
  char relative[32];
  if (name.size() + 4 > sizeof relative) return {};
  std::memcpy(relative, name.data(), name.size());
  std::memcpy(relative + name.size(), "/fd", 4);
  UniqueFd fdDir(::openat(procFd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdDir.valid()) {
    if (skippable(errno)) return {};
    return systemError(errno, "open " + procPath({relative}));
  }
  int untilClockLook = DescriptorsPerClockLook;
  for (;;) {
    ssize_t n = ::getdents64(fdDir.get(), buffer, DirBufferSize);
    if (n < 0) {
      if (skippable(errno)) return {};
      return systemError(errno, "list " + procPath({relative}));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* entry = reinterpret_cast<const dirent64*>(buffer + off);
      off += entry->d_reclen;
      int32_t descriptor = 0;
      if (!parseDecimal(std::string_view(entry->d_name), descriptor)) continue;
      if (--untilClockLook == 0) {
        if (Clock::now() >= end) return {};
        untilClockLook = DescriptorsPerClockLook;
      }
      char link[64];
      ssize_t len = ::readlinkat(fdDir.get(), entry->d_name, link, sizeof link);
      // A descriptor closed since the listing, or a link too long to be a
      // socket's, is passed over.
      if (len <= 0 || len == static_cast<ssize_t>(sizeof link)) continue;
      std::optional<uint64_t> inode = parseSocketLink(std::string_view(link, static_cast<size_t>(len)));
      if (!inode) continue;
      owners.claim(*inode, pid);
      if (owners.missing() == 0) return {};
    }
  }
}

}  // namespace

Status findSocketOwners(SocketOwners& owners, std::chrono::nanoseconds budget) {
  const Clock::time_point end = Clock::now() + budget;
  std::string root = procRoot();
  UniqueFd procFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd.valid()) return systemError(errno, "open " + root);
  if (owners.missing() == 0) return {};

  std::unique_ptr<char[]> procBuffer(new char[DirBufferSize]);
  std::unique_ptr<char[]> fdBuffer(new char[DirBufferSize]);
  for (;;) {
    ssize_t n = ::getdents64(procFd.get(), procBuffer.get(), DirBufferSize);
    if (n < 0) return systemError(errno, "list " + root);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* entry = reinterpret_cast<const dirent64*>(procBuffer.get() + off);
      off += entry->d_reclen;
      int32_t pid = 0;
      std::string_view name(entry->d_name);
      if (!parseDecimal(name, pid)) continue;
      if (Clock::now() >= end) return {};
      if (Status scanned = scanProcess(procFd.get(), name, pid, owners, fdBuffer.get(), end); !scanned.ok()) {
        return scanned;
      }
      if (owners.missing() == 0) return {};
    }
  }
}

}  // namespace readings
