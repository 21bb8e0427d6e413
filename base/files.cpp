// SPDX-License-Identifier: Apache-2.0
#include "base/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "base/unique_fd.h"

namespace base {

namespace {

// Reads fd into out until end of file, or until out holds more than
// MaxKernelFileSize bytes (one byte past the limit shows that the file goes
// on). Returns 0, or the errno of the failed read.
int readAll(int fd, std::string& out) {
  char buffer[16384];
  while (out.size() <= MaxKernelFileSize) {
    const size_t room = MaxKernelFileSize + 1 - out.size();
    ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

Result<UniqueFd> openRegularFile(const std::string& path, int dir) {
  UniqueFd fd(::openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return systemError(errno, "open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Error{0, "open " + path + ": not a regular file"};
  return fd;
}

Result<std::string> readWholeFile(const std::string& path) {
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd) return fd.error();
  std::string text;
  if (int err = readAll(fd->get(), text); err != 0) return systemError(err, "read " + path);
  if (text.size() > MaxKernelFileSize) return systemError(EFBIG, "read " + path);
  return text;
}

Result<std::vector<std::string>> readLines(const std::string& path) {
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd) return fd.error();
  std::string text;
  // A read error after opening keeps what was read so far.
  (void)readAll(fd->get(), text);
  if (text.size() > MaxKernelFileSize) {
    // Cut at the limit: the line that the limit splits is dropped with the
    // rest, so that no cut line is taken for a whole one.
    text.resize(MaxKernelFileSize);
    const size_t lastFeed = text.rfind('\n');
    text.resize(lastFeed == std::string::npos ? 0 : lastFeed + 1);
  }
  return splitLines(text);
}

bool isProcfs(const std::string& path) {
  struct statfs stats {};
  return ::statfs(path.c_str(), &stats) == 0 && stats.f_type == PROC_SUPER_MAGIC;
}

}  // namespace base
