// SPDX-License-Identifier: Apache-2.0
// The disk reading over real ext4, xfs and btrfs mounts (a btrfs top level, a
// subvolume mounted elsewhere, the same file system mounted twice), read from
// the table of the namespace that holds them, the way the agent reads the
// host's: in that namespace, from a private mount namespace of its own
// (`unshare -m`, as under the packaged unit), and below a host root (the host's
// root bound into a container's namespace, or reached through a process's
// root link). Every mount is reported, each with its own figures.
//
// The whole test process lives in a private mount namespace made before any
// test runs, so the mounts are seen by it and its children only. Needs root,
// loop devices and the three file systems; skipped with one line without.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/workers.h"
#include "readings/disk_usage.h"
#include "tests/loop_file_systems.h"
#include "tests/test_util.h"

namespace {

std::string namespaceProblem = "not set up";

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// A partition as the tests compare it: where, what, and its figures.
struct Reported {
  std::string Mount, Device;
  uint64_t Total = 0, Used = 0;
  bool operator==(const Reported&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reported& r) {
  return os << "{" << r.Mount << ", " << r.Device << ", " << r.Total << ", " << r.Used << "}";
}

// The disk worker's partitions below `dir`, one per line.
std::string workerLines(const readings::HostTree& tree, const std::string& dir) {
  std::ostringstream out;
  if (auto disks = agent::diskWorker(tree)) {
    for (const agent::DiskUsage& d : *disks) {
      if (d.Mount.rfind(dir, 0) != 0) continue;
      out << d.Mount << '\t' << d.Device << '\t' << d.Total << '\t' << d.Used << '\n';
    }
  }
  return out.str();
}

std::vector<Reported> parseLines(const std::string& text) {
  std::vector<Reported> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Reported r;
    std::string total, used;
    std::getline(fields, r.Mount, '\t');
    std::getline(fields, r.Device, '\t');
    fields >> r.Total >> r.Used;
    out.push_back(r);
  }
  return out;
}

// Runs `body` in a child process; the text it gives comes back through a pipe.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "setup: " + failure("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A private mount namespace of the calling (child) process.
std::string privateNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
  return "";
}

std::vector<Reported> wanted(const testutil::LoopFileSystems& fs) {
  std::vector<Reported> want;
  for (const auto& m : fs.mounts()) {
    struct statfs s {};
    EXPECT_EQ(0, ::statfs(m.MountPoint.c_str(), &s)) << m.MountPoint;
    readings::DiskFigures f =
        readings::figuresFromCounts(static_cast<uint64_t>(s.f_bsize), s.f_blocks, s.f_bfree, s.f_bavail);
    want.push_back(Reported{m.MountPoint, m.Device, f.Total, f.Used});
  }
  return want;
}

TEST(FileSystems, EveryMountIsReportedInEveryNamespaceShape) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << "no private mount namespace: " << namespaceProblem;
  testutil::LoopFileSystems fs;
  if (!fs.problem().empty()) GTEST_SKIP() << fs.problem();
  readings::HostTree host;
  host.MountTable = "/proc/" + std::to_string(::getpid()) + "/mountinfo";
  const std::vector<Reported> want = wanted(fs);
  ASSERT_EQ(5u, want.size());
  // Nothing writes to these file systems: the figures hold still.
  const std::string bound = testutil::TempTree().root().string();  // a name only; made in the child
  const std::string parentRoot = "/proc/" + std::to_string(::getpid()) + "/root";
  struct Case {
    const char* Name;
    std::function<std::string()> SetUp;
    std::string Root;  // the host tree's root
  };
  const Case cases[] = {
      {"the namespace of the table", [] { return std::string(); }, ""},
      {"a private mount namespace", privateNamespace, ""},
      {"below a host root bound into a private namespace",
       [&] {
         if (std::string p = privateNamespace(); !p.empty()) return p;
         if (::mkdir(bound.c_str(), 0700) != 0) return failure("mkdir " + bound);
         if (::mount("/", bound.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return failure("bind / on " + bound);
         return std::string();
       },
       bound},
      {"below a host root through the root link of the table's process", privateNamespace, parentRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    readings::HostTree tree = host;
    tree.Root = c.Root;
    const std::string text = inChild([&] {
      const std::string problem = c.SetUp();
      return problem.empty() ? workerLines(tree, fs.root()) : "setup: " + problem;
    });
    ASSERT_EQ(std::string::npos, text.find("setup: ")) << text;
    const std::vector<Reported> got = parseLines(text);
    size_t btrfs = 0;
    for (const Reported& r : got) btrfs += r.Device.find("btrfs") != std::string::npos;
    std::printf("%s: %zu of %zu partitions reported, %zu of 3 btrfs\n", c.Name, got.size(), want.size(), btrfs);
    EXPECT_EQ(want, got);
  }
}

// Each proof a kernel may leave the reading with, over the real mounts: by
// mount id (a mountinfo line's device and root; a mounts line's source and
// type), and without any id (the device number, which btrfs does not show
// for its mounts; the path being a mount root).
TEST(FileSystems, EachProofOverTheRealMounts) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << "no private mount namespace: " << namespaceProblem;
  testutil::LoopFileSystems fs;
  if (!fs.problem().empty()) GTEST_SKIP() << fs.problem();
  const readings::HostTree host;
  auto own = readings::readOwnMountTable("/proc");
  ASSERT_TRUE(own.has_value());
  // The lines of our own table for the test's mounts, by mount point.
  std::map<std::string, std::string> lines;
  for (std::string_view line : own->lines()) {
    auto parsed = readings::parseMountinfoLine(line, own->Path);
    if (parsed.ok() && *parsed) lines[std::string((*parsed)->MountPoint)] = std::string(line);
  }
  const readings::MountViews byId(readings::MountsById(), readings::MountsById(std::move(*own)));
  const readings::MountViews none;
  const std::vector<Reported> want = wanted(fs);
  for (size_t i = 0; i < fs.mounts().size(); ++i) {
    const auto& m = fs.mounts()[i];
    SCOPED_TRACE(m.MountPoint);
    ASSERT_EQ(1u, lines.count(m.MountPoint));
    auto line = readings::parseMountinfoLine(lines[m.MountPoint], "mountinfo");
    ASSERT_TRUE(line.ok() && *line);
    const readings::MountCheck device = readings::mountCheckFor(**line, readings::TableFormat::Mountinfo, true);
    const readings::MountCheck source = readings::mountCheckFor(**line, readings::TableFormat::Mounts, true);
    struct Case {
      const char* Name;
      const readings::MountCheck& Check;
      const readings::MountViews& Views;
      bool Holds;
    };
    const Case cases[] = {
        {"mountinfo line by id", device, byId, true},
        {"mounts line by id", source, byId, true},
        {"mountinfo line by device number", device, none, m.FsType != "btrfs"},
        {"mounts line as a mount root", source, none, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      auto got = readings::readDiskUsage(host, m.MountPoint, c.Check, c.Views);
      ASSERT_EQ(c.Holds, got.ok()) << (got.ok() ? "" : got.error().Message);
      if (c.Holds) {
        EXPECT_EQ((Reported{m.MountPoint, m.Device, got->Total, got->Used}), want[i]);
      }
    }
    // Another file system's line never holds for this mount.
    const auto& other = fs.mounts()[i == 0 ? 1 : 0];  // xfs for ext4, ext4 for the rest
    auto otherLine = readings::parseMountinfoLine(lines[other.MountPoint], "mountinfo");
    ASSERT_TRUE(otherLine.ok() && *otherLine);
    EXPECT_FALSE(readings::readDiskUsage(
                     host, m.MountPoint, readings::mountCheckFor(**otherLine, readings::TableFormat::Mountinfo, true), byId)
                     .ok());
  }
}

// A mount point that no longer leads to its mount (another mount on top of
// it) is left out and said once, not every cycle; once it is measured again
// and then covered again, it is said again.
TEST(FileSystems, ACoveredMountIsLeftOutAndSaidOnce) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << "no private mount namespace: " << namespaceProblem;
  testutil::LoopFileSystems fs;
  if (!fs.problem().empty()) GTEST_SKIP() << fs.problem();
  readings::HostTree host;
  host.MountTable = "/proc/" + std::to_string(::getpid()) + "/mountinfo";
  const std::string ext4 = fs.mounts().front().MountPoint;
  auto cover = [&] { return ::mount("tmpfs", ext4.c_str(), "tmpfs", MS_NOSUID, "size=1m") == 0; };
  const std::string text = inChild(
      [&]() -> std::string {
        if (std::string p = privateNamespace(); !p.empty()) return "setup: " + p;
        std::string out;
        testutil::StderrCapture captured;
        auto cycle = [&](const char* name) {
          out += std::string(name) + ":" + (workerLines(host, ext4).empty() ? "left out" : "reported") + "\n";
        };
        if (!cover()) return "setup: " + failure("cover " + ext4);
        cycle("covered");
        cycle("still covered");
        ::umount2(ext4.c_str(), MNT_DETACH);
        cycle("uncovered");
        if (!cover()) return "setup: " + failure("cover " + ext4);
        cycle("covered again");
        for (const std::string& m : captured.messages()) out += "log:" + m + "\n";
        return out;
      });
  const std::string said = "log:Disk usage of " + ext4 + " left out: " + ext4 + " does not lead to the mount of its table line";
  EXPECT_EQ("covered:left out\nstill covered:left out\nuncovered:reported\ncovered again:left out\n" + said + "\n" + said + "\n",
            text);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Before any thread starts: the mounts the tests make propagate nowhere.
  namespaceProblem = testutil::enterPrivateMountNamespace();
  return RUN_ALL_TESTS();
}
