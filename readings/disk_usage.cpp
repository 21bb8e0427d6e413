// SPDX-License-Identifier: Apache-2.0
#include "readings/disk_usage.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"

// glibc before 2.32 names no SYS_openat2; the kernel's headers give the
// number (the same on every architecture).
#if !defined(SYS_openat2) && defined(__NR_openat2)
#define SYS_openat2 __NR_openat2
#endif

namespace readings {

namespace {

enum class TableFormat { Mountinfo, Mounts };

struct MountTable {
  std::vector<std::string> Lines;
  std::string Path;
  TableFormat Format = TableFormat::Mountinfo;
};

// The directory part of a path: "/a/b/mountinfo" -> "/a/b", "mountinfo" -> ".".
std::string directoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return base::cleanPath(path.substr(0, slash));
}

// root/mountinfo, else the older root/mounts.
base::Result<MountTable> readTableUnder(const std::string& root) {
  std::string path = base::joinPath(root, {"mountinfo"});
  if (auto lines = base::readLines(path)) return MountTable{std::move(*lines), std::move(path), TableFormat::Mountinfo};
  path = base::joinPath(root, {"mounts"});
  auto lines = base::readLines(path);
  if (!lines) return lines.error();
  return MountTable{std::move(*lines), std::move(path), TableFormat::Mounts};
}

// The tree's chosen mount table is the only one to use; without one, init's
// view of the mounts is preferred over our own (a container shares the host's
// /proc but may have its own mount namespace).
base::Result<MountTable> readMountTable(const HostTree& tree) {
  if (!tree.MountTable.empty()) return readTableUnder(directoryOf(tree.MountTable));
  auto table = readTableUnder(tree.proc({"1"}));
  if (table) return table;
  return readTableUnder(tree.proc({"self"}));
}

// The table is the kernel's own when it is a procfs file; a copy on another
// file system (a test tree) describes no mounts that could be checked.
bool onProcfs(const std::string& path) {
  struct statfs stats {};
  return ::statfs(path.c_str(), &stats) == 0 && stats.f_type == PROC_SUPER_MAGIC;
}

// Whether the process directory that holds the table (Proc/1, or the one of
// the tree's chosen table) lives in the agent's own mount namespace.
// The ns link cannot be examined without leave to trace that process; that
// counts as another namespace, for which the weaker check holds anyway.
bool inOwnMountNamespace(const HostTree& tree, const std::string& tablePath) {
  struct stat theirs {}, ours {};
  std::string dir = directoryOf(tablePath);
  return ::stat(base::joinPath(dir, {"ns", "mnt"}).c_str(), &theirs) == 0 &&
         ::stat(tree.proc({"self", "ns", "mnt"}).c_str(), &ours) == 0 && theirs.st_dev == ours.st_dev &&
         theirs.st_ino == ours.st_ino;
}

// "8:1" into its two numbers.
bool parseDeviceNumber(std::string_view text, uint32_t& major, uint32_t& minor) {
  size_t colon = text.find(':');
  return colon != std::string_view::npos && base::parseDecimal(text.substr(0, colon), major) &&
         base::parseDecimal(text.substr(colon + 1), minor);
}

// What a partition's mount point must prove before its figures count.
MountCheck checkFor(const MountTable& table, bool kernelTable, bool idsHold, const MountLine& line) {
  MountCheck check;
  if (!kernelTable) return check;
  if (table.Format == TableFormat::Mounts) {
    check.Kind = MountCheck::By::MountRoot;
    return check;
  }
  if (!parseDeviceNumber(line.DeviceNumber, check.Major, check.Minor)) {
    check.Kind = MountCheck::By::MountRoot;
    return check;
  }
  check.Kind = MountCheck::By::DeviceNumber;
  if (idsHold && base::parseDecimal(line.MountId, check.MountId)) check.Kind = MountCheck::By::MountId;
  return check;
}

bool isPhysical(const std::vector<std::string>& physical, std::string_view type) {
  return std::find(physical.begin(), physical.end(), type) != physical.end();
}

// "8:1", digits on both sides: the only form the kernel writes, and the only
// one allowed to become an element of a path under the tree's /sys.
bool isDeviceNumber(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  return digits(text.substr(0, colon)) && digits(text.substr(colon + 1));
}

std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string resolved(real);
  std::free(real);
  return resolved;
}

// A node found under the device tree, named as the host names it: the tree's
// Dev stands for the host's /dev, so "/host/dev/dm-0" is "/dev/dm-0". Empty for a
// path outside the tree (a source with ".." elements, or a link pointing out
// of it), which names no device of the host.
std::optional<std::string> hostDeviceName(const std::string& resolved, const std::string& devTree) {
  if (resolved.empty() || devTree.empty()) return std::nullopt;
  std::string_view rest(resolved);
  if (devTree != "/") {
    if (rest.substr(0, devTree.size()) != devTree) return std::nullopt;
    rest.remove_prefix(devTree.size());
  }
  if (rest.size() < 2 || rest.front() != '/') return std::nullopt;
  return "/dev" + std::string(rest);
}

// Device-mapper sources name a link (/dev/mapper/vg-root -> ../dm-0), and a
// kernel booted with root=/dev/sdXN reports its root source as /dev/root;
// both are turned into the real node where the links can be read.
std::string resolveDevice(const HostTree& tree, std::string_view source, std::string_view deviceNumber) {
  static constexpr std::string_view MapperPrefix = "/dev/mapper/";
  static constexpr std::string_view RootDevice = "/dev/root";
  if (source.substr(0, MapperPrefix.size()) == MapperPrefix) {
    std::string link = tree.dev({source.substr(4)});  // without the leading "/dev"
    if (std::optional<std::string> node = hostDeviceName(realPath(link), realPath(tree.Dev))) return *node;
  } else if (source == RootDevice && isDeviceNumber(deviceNumber)) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(tree.sys({"dev", "block", deviceNumber}), ec);
    // The link names the device's directory: ".../block/sda/sda1" -> "sda1".
    // A target of slashes only names no device.
    std::string_view name = ec ? std::string_view() : base::lastPathElement(target.native());
    if (!name.empty() && name != "/") {
      std::string device(source);
      device.replace(device.find("root"), 4, name);
      return device;
    }
  }
  return std::string(source);
}

// The value of exactly `count` hex digits at the front of `text`, or -1.
long hexDigits(std::string_view text, size_t count) {
  if (text.size() < count) return -1;
  long value = 0;
  for (size_t i = 0; i < count; ++i) {
    int digit = base::hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char simpleEscape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    default: return 0;
  }
}

}  // namespace

std::optional<std::string> unescapeMountPoint(std::string_view field) {
  // The kernel writes only space, tab, newline and backslash as octal
  // escapes; every other byte of the path comes through raw.
  if (field.find_first_of("\\\"") == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size());
  size_t i = 0;
  while (i < field.size()) {
    char c = field[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == field.size()) return std::nullopt;
    char kind = field[i + 1];
    std::string_view rest = field.substr(i + 2);
    if (char plain = simpleEscape(kind)) {
      out += plain;
      i += 2;
    } else if (kind >= '0' && kind <= '7') {
      if (rest.size() < 2 || rest[0] < '0' || rest[0] > '7' || rest[1] < '0' || rest[1] > '7') return std::nullopt;
      int value = (kind - '0') * 64 + (rest[0] - '0') * 8 + (rest[1] - '0');
      if (value > 255) return std::nullopt;
      out += static_cast<char>(value);
      i += 4;
    } else if (kind == 'x') {
      long value = hexDigits(rest, 2);
      if (value < 0) return std::nullopt;
      out += static_cast<char>(value);
      i += 4;
    } else if (kind == 'u' || kind == 'U') {
      size_t count = kind == 'u' ? 4 : 8;
      long value = hexDigits(rest, count);
      if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, static_cast<uint32_t>(value));
      i += 2 + count;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
enum MountinfoField : size_t { MountIdField = 0, DeviceNumberField = 2, MountPointField = 4, MinBeforeSeparator = 6 };
enum MountinfoTailField : size_t { FsTypeField = 0, SourceField = 1, MinAfterSeparator = 2 };

base::Result<std::optional<MountLine>> parseMountinfoLine(std::string_view line, std::string_view path) {
  static constexpr std::string_view Separator = " - ";
  size_t separator = line.find(Separator);
  if (separator == std::string_view::npos || line.find(Separator, separator + Separator.size()) != std::string_view::npos) {
    std::string message = "found invalid mountinfo line in file ";
    message += path;
    message += ": ";
    message += line;
    message += ' ';
    return base::Error{0, std::move(message)};
  }
  std::vector<std::string_view> head = base::splitFields(line.substr(0, separator));
  std::vector<std::string_view> tail = base::splitFields(line.substr(separator + Separator.size()));
  // The kernel always writes all of these fields; a shorter line is skipped
  // rather than read past its end.
  if (head.size() < MinBeforeSeparator || tail.size() < MinAfterSeparator) return std::optional<MountLine>();
  return std::optional<MountLine>(
      MountLine{head[DeviceNumberField], head[MountPointField], tail[FsTypeField], tail[SourceField], head[MountIdField]});
}

// /dev/sda1 / ext4 rw,relatime 0 0
enum MountsField : size_t { MountsSource = 0, MountsMountPoint = 1, MountsFsType = 2, MinMountsFields = 4 };

std::optional<MountLine> parseMountsLine(std::string_view line) {
  std::vector<std::string_view> fields = base::splitFields(line);
  // As above: the kernel writes six fields; a shorter line is skipped.
  if (fields.size() < MinMountsFields) return std::nullopt;
  return MountLine{{}, fields[MountsMountPoint], fields[MountsFsType], fields[MountsSource], {}};
}

// nodev	sysfs
// 	ext4
std::vector<std::string> parseFilesystems(const std::vector<std::string>& lines) {
  static constexpr std::string_view NoDevice = "nodev";
  std::vector<std::string> physical;
  for (const std::string& line : lines) {
    std::string_view text = line;
    if (text.substr(0, NoDevice.size()) != NoDevice) {
      std::string_view type = base::trim(text);
      if (!type.empty()) physical.emplace_back(type);
      continue;
    }
    // zfs needs no block device yet lives on disks: "nodev\tzfs".
    size_t tab = text.find('\t');
    if (tab != std::string_view::npos && text.find('\t', tab + 1) == std::string_view::npos && text.substr(tab + 1) == "zfs") {
      physical.emplace_back("zfs");
    }
  }
  return physical;
}

base::Result<std::vector<CheckedPartition>> listCheckedPartitions(const HostTree& tree) {
  auto table = readMountTable(tree);
  if (!table) return table.error();
  auto filesystems = base::readLines(tree.proc({"filesystems"}));
  if (!filesystems) return filesystems.error();
  const std::vector<std::string> physical = parseFilesystems(*filesystems);
  const bool kernelTable = onProcfs(table->Path);
  // Mount ids name mounts of one namespace; a path looked up below the host's
  // root lies on another mount (a bind of the host's tree) even there.
  const bool idsHold = kernelTable && tree.Root.empty() && inOwnMountNamespace(tree, table->Path);

  std::vector<CheckedPartition> partitions;
  for (const std::string& line : table->Lines) {
    std::optional<MountLine> mount;
    if (table->Format == TableFormat::Mountinfo) {
      auto parsed = parseMountinfoLine(line, table->Path);
      if (!parsed) return parsed.error();
      mount = *parsed;
    } else {
      mount = parseMountsLine(line);
    }
    if (!mount || mount->Source == "none" || !isPhysical(physical, mount->FsType)) continue;

    std::optional<std::string> mountPoint = unescapeMountPoint(mount->MountPoint);
    PartitionEntry entry;
    entry.Device = table->Format == TableFormat::Mountinfo ? resolveDevice(tree, mount->Source, mount->DeviceNumber)
                                                           : std::string(mount->Source);
    entry.MountPoint = mountPoint ? std::move(*mountPoint) : std::string(mount->MountPoint);
    entry.FsType = std::string(mount->FsType);
    partitions.push_back(CheckedPartition{std::move(entry), checkFor(*table, kernelTable, idsHold, *mount)});
  }
  return partitions;
}

DiskFigures figuresFromCounts(uint64_t blockSize, uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks) {
  DiskFigures figures;
  figures.Total = blockSize * blocks;
  // A damaged file system can report more free blocks than it has; that is
  // nothing in use, not a wrapped-around figure.
  figures.Used = freeBlocks > blocks ? 0 : blockSize * (blocks - freeBlocks);
  // Against what ordinary users can reach: reserved blocks count as neither.
  // Summed as doubles: counts near 2^64 from a corrupt statfs must not wrap
  // into a share above 100.
  const double usable = static_cast<double>(figures.Used) + static_cast<double>(blockSize * availableBlocks);
  figures.Percent = usable == 0 ? 0.0 : static_cast<double>(figures.Used) / usable * 100.0;
  return figures;
}

namespace {

// The mount point opened as a path only (no file-system call of its own),
// refusing every symbolic link on the way, so neither a link planted in a
// parent directory nor a rename after the table was read can lead elsewhere
// unseen. Below a host root (`hostRoot` not empty) the lookup is confined to
// that tree: an absolute mount point of the host's table starts there.
base::Result<base::UniqueFd> openMountPoint(const std::string& hostRoot, const std::string& mountPoint) {
  base::UniqueFd root;
  int dirFd = AT_FDCWD;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  if (!hostRoot.empty()) {
    // The root itself is the operator's choice and may be reached through a
    // link (/proc/1/root).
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

base::Status checkMount(int fd, const std::string& mountPoint, const MountCheck& check) {
  if (check.Kind == MountCheck::By::Nothing) return {};
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    return base::systemError(errno, "statx " + mountPoint);
  }
  bool holds = false;
  switch (check.Kind) {
    case MountCheck::By::MountId:
      // Kernels before 5.8 give no mount id; the device number still holds.
      if (sx.stx_mask & STATX_MNT_ID) {
        holds = sx.stx_mnt_id == check.MountId;
        break;
      }
      [[fallthrough]];
    case MountCheck::By::DeviceNumber:
      holds = sx.stx_dev_major == check.Major && sx.stx_dev_minor == check.Minor;
      break;
    case MountCheck::By::MountRoot:
      holds = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
      break;
    case MountCheck::By::Nothing:
      break;
  }
  if (!holds) return base::Error{0, mountPoint + " is not the mount its table line names"};
  return {};
}

}  // namespace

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

base::Result<DiskFigures> readDiskUsage(const HostTree& tree, const std::string& mountPoint, const MountCheck& check) {
  if (mountPoint.find('\0') != std::string::npos) return base::systemError(EINVAL, "statfs of a mount point holding a NUL byte");
  auto fd = openMountPoint(tree.Root, mountPoint);
  if (!fd) return fd.error();
  if (auto checked = checkMount(fd->get(), mountPoint, check); !checked) return checked.error();
  struct statfs stats {};
  int rc;
  do {
    rc = ::fstatfs(fd->get(), &stats);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::systemError(errno, "statfs " + mountPoint);

  return figuresFromCounts(static_cast<uint64_t>(stats.f_bsize), stats.f_blocks, stats.f_bfree, stats.f_bavail);
}

}  // namespace readings
