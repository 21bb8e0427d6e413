// SPDX-License-Identifier: Apache-2.0
#include "readings/disk_usage.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace readings {

namespace {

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

}  // namespace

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

base::Result<CheckedPartitions> listCheckedPartitions(const HostTree& tree) {
  auto table = readMountTable(tree);
  if (!table) return table.error();
  auto filesystems = base::readLines(tree.proc({"filesystems"}));
  if (!filesystems) return filesystems.error();
  const std::vector<std::string> physical = parseFilesystems(*filesystems);
  const bool kernelTable = isKernelTable(table->Path);

  CheckedPartitions partitions;
  for (std::string_view line : table->lines()) {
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
    partitions.Entries.push_back(
        CheckedPartition{std::move(entry), mountCheckFor(*mount, table->Format, kernelTable)});
  }
  if (table->Cut) partitions.CutTable = table->Path;
  // The table's text goes on to serve the lookups of the checks.
  if (kernelTable && !partitions.Entries.empty()) partitions.Views = MountViews(std::move(*table), tree.Proc);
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

base::Result<DiskFigures> readDiskUsage(const HostTree& tree, const std::string& mountPoint, const MountCheck& check,
                                        const MountViews& views) {
  auto fd = openMountPoint(mountPoint, tree.Root);
  if (!fd) return fd.error();
  if (auto checked = checkMount(fd->get(), mountPoint, check, views); !checked) return checked.error();
  struct statfs stats {};
  int rc;
  do {
    rc = ::fstatfs(fd->get(), &stats);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::systemError(errno, "statfs " + mountPoint);

  return figuresFromCounts(static_cast<uint64_t>(stats.f_bsize), stats.f_blocks, stats.f_bfree, stats.f_bavail);
}

}  // namespace readings
