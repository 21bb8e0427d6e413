// SPDX-License-Identifier: Apache-2.0
// A mount point of the host's table, opened and proved to be the mount its
// table line names before any figure of it counts: the agent never reports
// one file system's figures under another's mount point.
//
// Opening. The path is opened as a path only (O_PATH, no file-system call of
// its own), refusing every symbolic link on the way, so neither a link
// planted in a parent directory nor a rename after the table was read can
// lead elsewhere unseen; below the host tree's Root (the host's root file
// system seen from a container) the lookup is confined to that tree. openat2 (Linux 5.6)
// does this in one call; where it is missing or refused (ENOSYS, EPERM) the
// path is walked one element at a time with openat and O_NOFOLLOW.
//
// Proving. The strongest proof each kernel allows, in this order:
//  1. The mount id of the opened descriptor, from statx (STATX_MNT_ID, Linux
//     5.8), else name_to_handle_at (2.6.39, on file systems that hand out
//     handles), else the "mnt_id:" line of /proc/self/fdinfo (3.15). An id of
//     0 is never a mount's (qemu-user answers 0 with STATX_MNT_ID set) and
//     counts as none. Ids are unique across namespaces, so the line found by
//     the id is that very mount's: it is looked up in the host's table
//     itself (the agent in the host's namespace, or a host root reached
//     through a process's root link), else in the agent's own mountinfo (the
//     reading process's namespace, where every other path it opens lies: in
//     a namespace of its own, below a bound host root), read only then.
//     A mountinfo line holds when that mount shows its device number and
//     root; a mounts line, which has neither, when it shows its source and
//     type. This holds in every namespace and for btrfs, whose subvolumes
//     each show their own anonymous device to stat but the file system's
//     device in mountinfo.
//  2. Without an id found (no procfs, or a kernel before 3.15): a mountinfo
//     line holds when fstat gives its device number, which every file system
//     but btrfs gives (a btrfs mount is then left out, never misreported);
//     a mounts line when the path is the root of some mount (the statx
//     attribute of Linux 5.8, else a device number or inode that differs
//     from its parent directory's).
// A table that is not the kernel's (a file on an ordinary file system, as in
// a test tree) describes no mounts, and nothing is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "readings/mount_table.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace readings {

// What the mount at a partition's mount point must show, from its table line.
struct MountCheck {
  enum class By {
    Nothing,  // a table that is not the kernel's
    Device,   // a mountinfo line: its device number and root
    Source,   // a mounts line: its source and file-system type
  };
  By Kind = By::Nothing;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  std::string Root;  // escaped as the table writes it
  std::string Source;
  std::string FsType;

  bool operator==(const MountCheck&) const = default;
};

// The check a table line asks for. `kernelTable`: the table is a procfs file.
MountCheck mountCheckFor(const MountLine& line, TableFormat format, bool kernelTable);

// The mountinfo tables in which the mount id of an opened path is looked up:
// the host's table itself (ids are unique across namespaces, so a line found
// there is that very mount's), then the agent's own mountinfo, which is only
// read when an id is not in the host's table (the agent in a namespace of
// its own, or a path below a host root). One value serves one reading, on one
// thread. A default-made one finds nothing.
class MountViews {
 public:
  MountViews() = default;
  // Over the kernel's table `table` (a mountinfo or a mounts table); the
  // agent's own is looked for under /proc, else `procRoot`.
  MountViews(MountTable table, std::string procRoot);
  // Over tables already read: `table` first, then `own` (tests).
  MountViews(MountsById table, MountsById own);

  // The line of mount `id`, or empty.
  std::optional<MountLine> find(uint64_t id) const;
  // Whether the agent's own table was read for a lookup.
  bool readOwn() const { return ownRead_; }
  // Where the agent's own process files are looked for beside /proc.
  const std::string& procRoot() const { return procRoot_; }

 private:
  MountsById table_;
  mutable MountsById own_;
  mutable bool ownRead_ = false;
  bool lazy_ = false;  // own_ is to be read at the first id the table lacks
  std::string procRoot_ = "/proc";
};

// `mountPoint` opened as a path only, without following any symbolic link,
// below `hostRoot` when it is not empty. Fails when the path cannot be
// opened that way, or holds a NUL byte.
base::Result<base::UniqueFd> openMountPoint(const std::string& mountPoint, const std::string& hostRoot);

// Whether the mount of the path opened at `fd` is the mount `check` names
// (always, for By::Nothing). The error says why not.
base::Status checkMount(int fd, const std::string& mountPoint, const MountCheck& check, const MountViews& views);

// Where the mount id of an opened path comes from.
enum class MountIdSource { Statx, FileHandle, FdInfo };

// The mount id of the path opened at `fd` from the first source that gives
// one, or empty; 0 is never an id. fdinfo is looked for under /proc, else
// `procRoot`.
std::optional<uint64_t> mountIdOf(int fd, const std::string& procRoot);

// Parsing steps and single sources, exposed for tests.

// The mount id from one source; empty when the source gives none (a missing
// or refused call, an id of 0).
std::optional<uint64_t> mountIdFrom(int fd, MountIdSource source, const std::string& procRoot = "/proc");

// The mount id a statx answer gives: empty when its mask lacks STATX_MNT_ID
// or the id is 0.
std::optional<uint64_t> statxMountId(uint32_t mask, uint64_t id);

// The "mnt_id:" field of an fdinfo text; empty when missing or 0.
std::optional<uint64_t> parseFdInfoMountId(std::string_view text);

// `path` opened as a path only (O_PATH) from the directory `dirFd`, one
// element at a time, refusing every symbolic link; an absolute path also
// starts at `dirFd`, except with AT_FDCWD, where it starts at "/" (a relative
// one at the working directory). ".." is resolved textually first and cannot
// climb above the start. What openMountPoint falls back to where openat2 is
// missing or refused.
base::Result<base::UniqueFd> openWithoutLinks(int dirFd, const std::string& path);

}  // namespace readings
