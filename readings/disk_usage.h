// SPDX-License-Identifier: Apache-2.0
// Disk usage of every mounted partition of a physical file system: the
// partitions of the host's mount table (see mount_table.h) whose type
// Proc/filesystems lists as physical, their devices named through links
// under the host tree's Dev and Sys, and the statistics of each mount point
// once it is opened and proved to be the mount its table line names (see
// mount_point.h), below the tree's Root when it has one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readings/mount_point.h"
#include "readings/mount_table.h"
#include "base/result.h"
#include "readings/host_tree.h"

namespace readings {

struct PartitionEntry {
  std::string Device;
  std::string MountPoint;
  std::string FsType;

  bool operator==(const PartitionEntry&) const = default;
};

struct CheckedPartition {
  PartitionEntry Entry;
  MountCheck Check;

  bool operator==(const CheckedPartition&) const = default;
};

// Mounted partitions of physical file systems, in mount-table order, each
// with the check that its mount point must pass, and the tables the checks
// look mounts up in. Fails when no mount table or the file-system list can
// be read, or a mountinfo line is invalid. A device found through a link
// under the tree's Dev or Sys is named as the host names it (/dev/dm-0),
// whatever the roots.
struct CheckedPartitions {
  std::vector<CheckedPartition> Entries;
  MountViews Views;
  // The table was longer than MaxMountTableSize: its path (the partitions of
  // the lines beyond are missing); else empty.
  std::string CutTable;
};
base::Result<CheckedPartitions> listCheckedPartitions(const HostTree& tree);

struct DiskFigures {
  uint64_t Total = 0;
  uint64_t Used = 0;
  double Percent = 0;

  bool operator==(const DiskFigures&) const = default;
};

// Size and use of the file system mounted at `mountPoint`. The path is
// opened without following any symbolic link, inside the tree's Root when it
// has one (a mount point of the host's table then names a path below the
// host's root), and must pass `check` against `views`; then fstatfs. Fails when the
// path cannot be opened that way (a symbolic link anywhere in it), when it
// does not lead to the mount that `check` names, when fstatfs fails, and for
// a path holding a NUL byte (no file can have such a name, and the C call
// would look at a shorter path).
base::Result<DiskFigures> readDiskUsage(const HostTree& tree, const std::string& mountPoint,
                                        const MountCheck& check = {}, const MountViews& views = {});

// Parsing steps, exposed for tests.

// The figures of one file system from its statfs counts: total and used
// bytes (used is 0 when a damaged file system reports more free blocks than
// it has), and the used share of used plus available bytes (0 when both are
// 0), so blocks reserved for root count toward neither.
DiskFigures figuresFromCounts(uint64_t blockSize, uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks);

// The physical file-system types of Proc/filesystems: every type not
// marked "nodev", and zfs, which registers itself as "nodev\tzfs".
std::vector<std::string> parseFilesystems(const std::vector<std::string>& lines);

}  // namespace readings
