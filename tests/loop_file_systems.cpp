// SPDX-License-Identifier: Apache-2.0
#include "tests/loop_file_systems.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"

namespace testutil {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool onPath(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a command quietly; its status.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

int attachLoopDevice(int backing, std::string& problem) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    problem = "no loop devices: " + failure("open /dev/loop-control");
    return -1;
  }
  int loop = -1;
  problem = "no loop devices: every free one was taken by another process";
  // Another process may take the free device between the two calls.
  for (int attempt = 0; attempt < 10; ++attempt) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      problem = "no loop devices: " + failure("LOOP_CTL_GET_FREE");
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    loop = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      problem = "no loop devices: " + failure("open " + path);
      break;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    // Detached by the kernel once nothing holds it any more, even if this
    // process dies before its clean-up.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
      problem.clear();
      break;
    }
    const int err = errno;
    if (err != EBUSY) problem = "no loop devices: " + failure("LOOP_CONFIGURE " + path);
    ::close(loop);
    loop = -1;
    if (err != EBUSY) break;
  }
  ::close(control);
  return loop;
}

LoopFileSystems::LoopFileSystems() { problem_ = setUp(); }

LoopFileSystems::~LoopFileSystems() {
  // Last mount first: the subvolume and second mounts before the top level.
  for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m) ::umount2(m->MountPoint.c_str(), MNT_DETACH);
  for (int loop : loops_) ::close(loop);
  if (tmpfs_) ::umount2(private_.c_str(), MNT_DETACH);
}

std::string enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
  return "";
}

std::string LoopFileSystems::setUp() {
  if (::geteuid() != 0) return "not root: mounting needs root";
  auto types = base::readLines("/proc/filesystems");
  for (const char* type : {"ext4", "xfs", "btrfs"}) {
    if (!types.ok() || std::find(types->begin(), types->end(), std::string("\t") + type) == types->end()) {
      return std::string("the kernel lists no ") + type + " file system";
    }
    if (!onPath(std::string("mkfs.") + type)) return std::string("no mkfs.") + type + " (btrfs-progs, xfsprogs)";
  }
  private_ = (tree_.root() / "private").string();
  std::filesystem::create_directories(private_);
  // Sparse images: a few MiB of the tmpfs each, whatever their size.
  if (::mount("tmpfs", private_.c_str(), "tmpfs", MS_NOSUID, "mode=0700,size=1g") != 0) {
    return failure("mount tmpfs on " + private_);
  }
  tmpfs_ = true;
  // xfs wants at least 300 MiB, btrfs some 110 MiB.
  if (std::string p = makeFileSystem("ext4", "-q -F"); !p.empty()) return p;
  if (std::string p = makeFileSystem("xfs", "-q -f"); !p.empty()) return p;
  if (std::string p = makeFileSystem("btrfs", "-q -f"); !p.empty()) return p;

  const Mount top = mounts_.back();
  const std::string sub = top.MountPoint + "/sub";
  {
    int dir = ::open(top.MountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failure("open " + top.MountPoint);
    btrfs_ioctl_vol_args args{};
    std::strcpy(args.name, "sub");
    const int rc = ::ioctl(dir, BTRFS_IOC_SUBVOL_CREATE, &args);
    ::close(dir);
    if (rc != 0) return failure("create btrfs subvolume " + sub);
  }
  for (const auto& [where, options] : {std::pair<std::string, std::string>{private_ + "/btrfs-sub", "subvol=sub"},
                                       {private_ + "/btrfs-again", ""}}) {
    if (::mkdir(where.c_str(), 0700) != 0) return failure("mkdir " + where);
    if (::mount(top.Device.c_str(), where.c_str(), "btrfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return failure("mount btrfs on " + where);
    }
    mounts_.push_back(Mount{top.Device, where, "btrfs"});
  }
  return "";
}

std::string LoopFileSystems::makeFileSystem(const std::string& type, const std::string& options) {
  const std::string image = private_ + "/" + type + ".img";
  int backing = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (backing < 0 || ::ftruncate(backing, off_t{320} << 20) != 0) return failure("backing file " + image);
  if (int status = run("mkfs." + type + " " + options + " " + image); status != 0) {
    ::close(backing);
    return "mkfs." + type + " failed (status " + std::to_string(status) + ")";
  }
  std::string problem;
  int loop = attachLoopDevice(backing, problem);
  ::close(backing);
  if (loop < 0) return problem;
  loops_.push_back(loop);
  struct stat loopStat {};
  if (::fstat(loop, &loopStat) != 0) return failure("fstat loop device");
  const std::string node = private_ + "/quilltest-" + type;
  if (::mknod(node.c_str(), S_IFBLK | 0600, loopStat.st_rdev) != 0) return failure("mknod " + node);
  const std::string mountPoint = private_ + "/" + type;
  if (::mkdir(mountPoint.c_str(), 0700) != 0) return failure("mkdir " + mountPoint);
  if (::mount(node.c_str(), mountPoint.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return failure("mount " + type + " on " + mountPoint);
  }
  mounts_.push_back(Mount{node, mountPoint, type});
  return "";
}

}  // namespace testutil
