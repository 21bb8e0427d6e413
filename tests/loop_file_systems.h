// SPDX-License-Identifier: Apache-2.0
// Real file systems for the disk tests: an ext4, an xfs and a btrfs image on
// loop devices, mounted in the calling process's mount namespace (the test
// makes it private first), each through a block node of its own name under a
// private tmpfs, since the agent leaves out every device named "loop". The
// btrfs file system is mounted three times: its top level, a subvolume
// elsewhere, and its top level again.
//
// Needs root, loop devices, the three file-system types and mkfs.ext4,
// mkfs.xfs and mkfs.btrfs; problem() says which is missing. Everything is
// unmounted and detached at the end of the scope.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace testutil {

class LoopFileSystems {
 public:
  struct Mount {
    std::string Device;  // the block node the table names
    std::string MountPoint;
    std::string FsType;
  };

  LoopFileSystems();
  ~LoopFileSystems();
  LoopFileSystems(const LoopFileSystems&) = delete;
  LoopFileSystems& operator=(const LoopFileSystems&) = delete;

  // Why the file systems are not there; empty when they are.
  const std::string& problem() const { return problem_; }
  // In mount order: ext4, xfs, btrfs, btrfs subvolume "sub", btrfs again
  // (while problem() is empty).
  const std::vector<Mount>& mounts() const { return mounts_; }
  // The directory that holds them all.
  std::string root() const { return private_; }

 private:
  std::string setUp();
  std::string makeFileSystem(const std::string& type, const std::string& options);

  TempTree tree_;
  std::string private_;
  std::string problem_;
  bool tmpfs_ = false;
  std::vector<int> loops_;
  std::vector<Mount> mounts_;
};

// A free loop device attached to `backing` (cleared by the kernel once
// nothing holds it), or -1 with `problem` set.
int attachLoopDevice(int backing, std::string& problem);

// Gives the calling process a mount namespace of its own whose mounts
// propagate nowhere (unshare, then / made private throughout), so that the
// file systems a test mounts stay out of the host's table. Call from main()
// before any thread starts. Empty on success, else what failed.
std::string enterPrivateMountNamespace();

}  // namespace testutil
