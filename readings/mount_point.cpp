// SPDX-License-Identifier: Apache-2.0
#include "readings/mount_point.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

// glibc before 2.32 (the portable build's) names no SYS_openat2; the
// kernel's headers give the number (the same on every architecture).
#if !defined(SYS_openat2) && defined(__NR_openat2)
#define SYS_openat2 __NR_openat2
#endif

namespace readings {

MountCheck mountCheckFor(const MountLine& line, TableFormat format, bool kernelTable) {
  MountCheck check;
  if (!kernelTable) return check;
  if (format == TableFormat::Mounts) {
    check.Kind = MountCheck::By::Source;
    check.Source = std::string(line.Source);
    check.FsType = std::string(line.FsType);
    return check;
  }
  if (!parseDeviceNumber(line.DeviceNumber, check.Major, check.Minor)) {
    // Not a line the kernel writes: what it names can still be asked of the
    // mount found.
    check.Kind = MountCheck::By::Source;
    check.Source = std::string(line.Source);
    check.FsType = std::string(line.FsType);
    return check;
  }
  check.Kind = MountCheck::By::Device;
  check.Root = std::string(line.Root);
  return check;
}

MountViews::MountViews(MountTable table, std::string procRoot)
    : table_(std::move(table)), lazy_(true), procRoot_(std::move(procRoot)) {}

MountViews::MountViews(MountsById table, MountsById own) : table_(std::move(table)), own_(std::move(own)) {}

std::optional<MountLine> MountViews::find(uint64_t id) const {
  if (std::optional<MountLine> line = table_.find(id)) return line;
  if (lazy_ && !ownRead_) {
    ownRead_ = true;
    if (std::optional<MountTable> own = readOwnMountTable(procRoot_)) own_ = MountsById(std::move(*own));
  }
  return own_.find(id);
}

base::Result<base::UniqueFd> openMountPoint(const std::string& mountPoint, const std::string& hostRoot) {
  if (mountPoint.find('\0') != std::string::npos) return base::systemError(EINVAL, "open a mount point holding a NUL byte");
  base::UniqueFd root;
  int dirFd = AT_FDCWD;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  if (!hostRoot.empty()) {
    // The root itself is the operator's choice and may be reached through a
    // link (/host/proc/1/root).
    root.reset(::open(hostRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return base::systemError(errno, "open " + hostRoot);
    dirFd = root.get();
    how.resolve |= RESOLVE_IN_ROOT;
  }
  long fd;
  // EAGAIN: a rename elsewhere raced the confined lookup; it is safe to retry.
  int attempts = 0;
  do {
    fd = ::syscall(SYS_openat2, dirFd, mountPoint.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++attempts < 8)));
  // Kernels before 5.6 lack openat2, and older container seccomp profiles
  // refuse it (ENOSYS or EPERM, which a lookup by O_PATH never gives).
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return openWithoutLinks(dirFd, mountPoint);
  if (fd < 0) return base::systemError(errno, "open " + mountPoint);
  return base::UniqueFd(static_cast<int>(fd));
}

std::optional<uint64_t> statxMountId(uint32_t mask, uint64_t id) {
  // Kernels before 5.8 leave the bit clear; qemu-user sets it and gives 0.
  if ((mask & STATX_MNT_ID) == 0 || id == 0) return std::nullopt;
  return id;
}

std::optional<uint64_t> parseFdInfoMountId(std::string_view text) {
  // pos:	0
  // flags:	012000000
  // mnt_id:	29
  static constexpr std::string_view Key = "mnt_id:";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, Key.size()) != Key) continue;
    uint64_t id = 0;
    if (!base::parseDecimal(base::trim(line.substr(Key.size())), id) || id == 0) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

std::optional<uint64_t> mountIdFrom(int fd, MountIdSource source, const std::string& procRoot) {
  switch (source) {
    case MountIdSource::Statx: {
      struct statx sx {};
      if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return std::nullopt;
      return statxMountId(sx.stx_mask, sx.stx_mnt_id);
    }
    case MountIdSource::FileHandle: {
      alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
      auto* handle = reinterpret_cast<file_handle*>(buffer);
      handle->handle_bytes = MAX_HANDLE_SZ;
      int id = 0;
      // EOVERFLOW still reports the mount id; a file system that hands out
      // no handles (EOPNOTSUPP) does not.
      if (::name_to_handle_at(fd, "", handle, &id, AT_EMPTY_PATH) != 0 && errno != EOVERFLOW) {
        return std::nullopt;
      }
      if (id <= 0) return std::nullopt;
      return static_cast<uint64_t>(id);
    }
    case MountIdSource::FdInfo: {
      const std::string number = std::to_string(fd);
      for (const std::string& path :
           {"/proc/self/fdinfo/" + number, base::joinPath(procRoot, {"self", "fdinfo", number})}) {
        auto text = base::readWholeFile(path);
        if (!text) continue;
        if (std::optional<uint64_t> id = parseFdInfoMountId(*text)) return id;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> mountIdOf(int fd, const std::string& procRoot) {
  for (MountIdSource source : {MountIdSource::Statx, MountIdSource::FileHandle, MountIdSource::FdInfo}) {
    if (std::optional<uint64_t> id = mountIdFrom(fd, source, procRoot)) return id;
  }
  return std::nullopt;
}

namespace {

// Whether the mount of a table line (found by id) is the one `check` names.
bool showsCheck(const MountLine& found, const MountCheck& check) {
  if (check.Kind == MountCheck::By::Source) return found.Source == check.Source && found.FsType == check.FsType;
  uint32_t major = 0, minor = 0;
  return parseDeviceNumber(found.DeviceNumber, major, minor) && major == check.Major && minor == check.Minor &&
         found.Root == check.Root;
}

bool sameDeviceNumber(int fd, const MountCheck& check) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && major(st.st_dev) == check.Major && minor(st.st_dev) == check.Minor;
}

// The path opened at `fd` is the root of some mount: the statx attribute
// where the kernel has it (5.8), else a device number or inode that differs
// from the parent directory's ("/" is its own parent).
bool isMountRoot(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  base::UniqueFd parent(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat self {}, up {};
  if (!parent.valid() || ::fstat(fd, &self) != 0 || ::fstat(parent.get(), &up) != 0) return false;
  return self.st_dev != up.st_dev || self.st_ino == up.st_ino;
}

}  // namespace

base::Status checkMount(int fd, const std::string& mountPoint, const MountCheck& check, const MountViews& views) {
  if (check.Kind == MountCheck::By::Nothing) return {};
  bool holds = false;
  std::optional<MountLine> found;
  if (std::optional<uint64_t> id = mountIdOf(fd, views.procRoot())) found = views.find(*id);
  if (found) {
    holds = showsCheck(*found, check);
  } else if (check.Kind == MountCheck::By::Device) {
    holds = sameDeviceNumber(fd, check);
  } else {
    holds = isMountRoot(fd);
  }
  if (!holds) return base::Error{0, mountPoint + " does not lead to the mount of its table line"};
  return {};
}

base::Result<base::UniqueFd> openWithoutLinks(int dirFd, const std::string& path) {
  // Textual cleaning leaves no ".." below an absolute path ("/.." is "/"),
  // so the walk cannot climb out of dirFd; a relative one starts at dirFd.
  const std::string clean = base::cleanPath(path);
  const char* start = !clean.empty() && clean.front() == '/' ? "/" : ".";
  base::UniqueFd current(dirFd == AT_FDCWD ? ::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC) : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return base::systemError(errno, "open " + path);
  size_t pos = 0;
  while (pos < clean.size()) {
    size_t slash = clean.find('/', pos);
    if (slash == std::string::npos) slash = clean.size();
    const std::string part = clean.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return base::systemError(EXDEV, "open " + path);
    base::UniqueFd next;
    do {
      next.reset(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    } while (!next.valid() && errno == EINTR);
    if (!next.valid()) return base::systemError(errno, "open " + path);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return base::systemError(errno, "open " + path);
    // O_NOFOLLOW with O_PATH opens a link itself rather than failing.
    if (S_ISLNK(st.st_mode)) return base::systemError(ELOOP, "open " + path);
    current = std::move(next);
  }
  return current;
}

}  // namespace readings
