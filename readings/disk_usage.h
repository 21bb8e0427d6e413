// SPDX-License-Identifier: Apache-2.0
// Disk usage of every mounted partition of a physical file system, from the
// mount table (the host tree's chosen table, else Proc/1 or Proc/self),
// Proc/filesystems, links under Dev and Sys, and the statistics of each
// mount point, opened without following symbolic links (below the tree's
// Root when it has one: the host's root file system seen from a container)
// and checked to be the mount its table line names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "readings/host_tree.h"

namespace readings {

struct PartitionEntry {
  std::string Device;
  std::string MountPoint;
  std::string FsType;

  bool operator==(const PartitionEntry&) const = default;
};

// How the path opened for a partition is proved to be the mount of its table
// line before its figures count. A table that is not the kernel's own (a file
// on an ordinary file system, as in a test tree) proves nothing, so nothing
// is checked; mount ids only mean something in the mount namespace the table
// describes, and only when the path is looked up in that namespace; device
// numbers hold in every namespace; the older mounts format carries neither,
// so the path must at least be the root of some mount.
struct MountCheck {
  enum class By { Nothing, MountId, DeviceNumber, MountRoot };
  By Kind = By::Nothing;
  uint64_t MountId = 0;  // the mountinfo line's first field
  uint32_t Major = 0;    // its major:minor field
  uint32_t Minor = 0;

  bool operator==(const MountCheck&) const = default;
};

struct CheckedPartition {
  PartitionEntry Entry;
  MountCheck Check;

  bool operator==(const CheckedPartition&) const = default;
};

// Mounted partitions of physical file systems, in mount-table order, each
// with the check that its mount point must pass. Fails when no mount table
// or the file-system list can be read, or a mountinfo line is invalid. A
// device found through a link under the tree's Dev or Sys is named as the
// host names it (/dev/dm-0), whatever the roots.
base::Result<std::vector<CheckedPartition>> listCheckedPartitions(const HostTree& tree);

struct DiskFigures {
  uint64_t Total = 0;
  uint64_t Used = 0;
  double Percent = 0;

  bool operator==(const DiskFigures&) const = default;
};

// Size and use of the file system mounted at `mountPoint`. The path is
// opened without following any symbolic link, inside the tree's Root when it
// has one (a mount point of the host's table then names a path below the
// host's root), and must pass `check`; then fstatfs. Fails when the path cannot be
// opened that way (a symbolic link anywhere in it), when it is not the mount
// that `check` names, when fstatfs fails, and for a path holding a NUL byte
// (no file can have such a name, and the C call would look at a shorter
// path).
base::Result<DiskFigures> readDiskUsage(const HostTree& tree, const std::string& mountPoint,
                                        const MountCheck& check = {});

// Parsing steps, exposed for tests.

// `path` opened as a path only (O_PATH) from the directory `dirFd`, one
// element at a time, refusing every symbolic link; an absolute path also
// starts at `dirFd`, except with AT_FDCWD, where it starts at "/" (a relative
// one at the working directory). ".." is resolved textually first and cannot
// climb above the start.
// What readDiskUsage falls back to where openat2 is missing or refused.
base::Result<base::UniqueFd> openWithoutLinks(int dirFd, const std::string& path);

// The figures of one file system from its statfs counts: total and used
// bytes (used is 0 when a damaged file system reports more free blocks than
// it has), and the used share of used plus available bytes (0 when both are
// 0), so blocks reserved for root count toward neither.
DiskFigures figuresFromCounts(uint64_t blockSize, uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks);

// The fields of one mount-table line that a partition needs, as the kernel
// wrote them (the mount point still escaped). Views into the line.
struct MountLine {
  std::string_view DeviceNumber;  // "major:minor"; empty in the mounts format
  std::string_view MountPoint;
  std::string_view FsType;
  std::string_view Source;
  std::string_view MountId;  // empty in the mounts format

  bool operator==(const MountLine&) const = default;
};

// One line of a mountinfo file. Fails, naming `path` and the line, when the
// line does not split at " - " into exactly two parts; empty when it has
// fewer fields than a mountinfo line always has.
base::Result<std::optional<MountLine>> parseMountinfoLine(std::string_view line, std::string_view path);

// One line of a mounts file; empty when it has fewer than four fields.
std::optional<MountLine> parseMountsLine(std::string_view line);

// The physical file-system types of Proc/filesystems: every type not
// marked "nodev", and zfs, which registers itself as "nodev\tzfs".
std::vector<std::string> parseFilesystems(const std::vector<std::string>& lines);

// The mount-point field decoded as the body of a double-quoted literal:
// \NNN (three octal digits, at most 255), \xHH, \uHHHH, \UHHHHHHHH (as
// UTF-8), and \a \b \f \n \r \t \v \\ \' \". Every other byte, valid UTF-8
// or not, is kept as it is. Empty when decoding fails: an unknown or short
// escape, a lone trailing backslash, a surrogate or a code point above
// U+10FFFF, or a bare double quote.
std::optional<std::string> unescapeMountPoint(std::string_view field);

}  // namespace readings
