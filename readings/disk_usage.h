// Disk usage of every mounted partition of a physical file system, from the
// mount table (HOST_PROC_MOUNTINFO's directory, HOST_PROC/1 or HOST_PROC/self),
// HOST_PROC/filesystems, links under HOST_DEV and HOST_SYS, and statfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/report.h"
#include "readings/result.h"

namespace readings {

struct PartitionEntry {
  std::string Device;
  std::string MountPoint;
  std::string FsType;

  bool operator==(const PartitionEntry&) const = default;
};

// Mounted partitions of physical file systems, in mount-table order. Fails
// when no mount table or the file-system list can be read, or a mountinfo
// line is invalid.
Result<std::vector<PartitionEntry>> listPartitions();

struct DiskFigures {
  uint64_t Total = 0;
  uint64_t Used = 0;
  double Percent = 0;

  bool operator==(const DiskFigures&) const = default;
};

// Size and use of the file system mounted at `mountPoint` (statfs). Fails
// when statfs fails.
Result<DiskFigures> readDiskUsage(const std::string& mountPoint);

// The disk worker's body: partitions without loop devices and snap mounts,
// each with its figures; entries whose statfs fails are left out. Absent when
// the partitions cannot be listed or nothing remains.
std::optional<std::vector<agent::DiskUsage>> readAllDiskUsage();

}  // namespace readings
