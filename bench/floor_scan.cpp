// SPDX-License-Identifier: Apache-2.0
#include "bench/floor_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bench {
namespace {

// Large enough that a table of 50,000 rows takes a few dozen reads; the
// kernel formats a socket table in pieces of this size.
constexpr size_t ChunkSize = 256 * 1024;

bool allDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Reads to end of file through the caller's buffer, adding bytes as they arrive; a read error ends
// the loop but keeps what was already counted.
void readTable(int netDir, const char* name, char* chunk, bool countRows, FloorCounts& counts) {
  const int fd = openat(netDir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t lines = 0;
  for (;;) {
    const ssize_t n = read(fd, chunk, ChunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    counts.TableBytes += static_cast<size_t>(n);
    if (countRows) lines += static_cast<size_t>(std::count(chunk, chunk + n, '\n'));
  }
  close(fd);
  // The header line is taken off: 5 newlines give 4 rows. The test keeps an empty or uncounted
  // table at 0, where subtracting would wrap the unsigned count.
  counts.TableRows += lines > 0 ? lines - 1 : 0;
}

void readLinks(int procDir, const char* pid, FloorCounts& counts) {
  char path[sizeof(dirent::d_name) + 4];
  std::snprintf(path, sizeof path, "%s/fd", pid);
  const int fdDir = openat(procDir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdDir < 0) return;
  // On success the stream owns fdDir, so closedir releases it; only the failure path closes it
  // directly.
  DIR* dir = fdopendir(fdDir);
  if (dir == nullptr) {
    close(fdDir);
    return;
  }
  char target[256];
  static constexpr char SocketPrefix[] = "socket:[";
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // readlinkat adds no terminator, so the test below relies on n. A target cut off at 256 bytes
    // still shows its first 8, which is all the prefix needs.
    const ssize_t n = readlinkat(fdDir, entry->d_name, target, sizeof target);
    if (n < 0) continue;
    ++counts.Links;
    if (static_cast<size_t>(n) >= sizeof SocketPrefix - 1 && std::memcmp(target, SocketPrefix, sizeof SocketPrefix - 1) == 0)
      ++counts.SocketLinks;
  }
  closedir(dir);
}

}  // namespace

FloorCounts floorScan(const std::string& proc, bool countRows) {
  FloorCounts counts;
  // Static to keep 256 KiB off the stack; calls share it, so scans must not overlap.
  static char chunk[ChunkSize];

  const int procDir = open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procDir < 0) return counts;
  const int netDir = openat(procDir, "net", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (netDir >= 0) {
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) readTable(netDir, table, chunk, countRows, counts);
    close(netDir);
  }

  // closedir will close the descriptor it was given, so the listing gets a duplicate and procDir
  // stays open for the openat calls in readLinks.
  const int listFd = dup(procDir);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir != nullptr) {
    while (const dirent* entry = readdir(dir))
      if (allDigits(entry->d_name)) readLinks(procDir, entry->d_name, counts);
    closedir(dir);
  } else if (listFd >= 0) {
    close(listFd);
  }
  close(procDir);
  return counts;
}

}  // namespace bench
