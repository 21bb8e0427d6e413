// SPDX-License-Identifier: Apache-2.0
// A real hung mount: a FUSE file system of block type ("fuseblk", a physical
// type to the disk reading) whose daemon answers the kernel's INIT and then
// never answers again, so that every statfs of its mount point blocks for
// good. The first cycle times out in it; later cycles skip that mount point
// (one line says so) and report the healthy partitions, with the one worker
// stuck in the kernel; the agent still stops in order.
//
// The whole test process lives in a mount namespace of its own, made private
// before any test runs: the mount, the tmpfs that holds its device node and
// backing file, and everything below them are seen by this process and its
// children only, and go away with it. The readings find the mount through
// a host tree whose mount table is this process's own mount table. At the end
// the connection is aborted (its descriptor closed), which fails the blocked
// statfs calls, so no thread stays in the kernel.
//
// Needs root, /dev/fuse and a free loop device; without them each test says
// why in one line and is skipped.
#include <fcntl.h>
#include <linux/fuse.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cycle.h"
#include "base/files.h"
#include "readings/disk_usage.h"
#include "readings/host_identity.h"
#include "tests/agent_child.h"
#include "tests/agent_harness.h"
#include "tests/loop_file_systems.h"
#include "tests/support.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Why this process has no private mount table ("" when it has one); set by
// main() before any test runs.
std::string namespaceProblem = "not set up";

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string readFile(const std::string& path) {
  auto text = base::readWholeFile(path);
  return text.ok() ? *text : std::string();
}

// The hung file system. Mounted by the constructor; problem() tells why not.
// The destructor aborts the connection first, so that every blocked call
// returns, then takes everything down.
class HungMount {
 public:
  HungMount() { problem_ = mount(); }
  ~HungMount() {
    abort();
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (loop_ >= 0) {
      ::ioctl(loop_, LOOP_CLR_FD, 0);  // set to clear itself anyway
      ::close(loop_);
    }
    if (tmpfs_) ::umount2(private_.c_str(), MNT_DETACH);
  }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  const std::string& problem() const { return problem_; }
  const std::string& device() const { return device_; }
  const std::string& mountPoint() const { return mountPoint_; }

  // Ends the connection: requests waiting for the daemon fail at once.
  void abort() {
    if (fuse_ >= 0) ::close(fuse_);
    fuse_ = -1;
  }

 private:
  std::string mount() {
    if (!namespaceProblem.empty()) return "no private mount namespace: " + namespaceProblem;
    if (::geteuid() != 0) return "not root: mounting needs root";
    // Opening /dev/fuse loads the fuse module, which registers fuseblk.
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_ < 0) return "no FUSE: " + failure("open /dev/fuse");
    auto types = base::readLines("/proc/filesystems");
    if (!types.ok() || std::find(types->begin(), types->end(), "\tfuseblk") == types->end()) {
      return "no FUSE: the kernel lists no fuseblk file system";
    }

    // A tmpfs of this namespace only holds the device node and the loop
    // device's backing file.
    private_ = (tree_.root() / "private").string();
    mountPoint_ = private_ + "/mnt";
    device_ = private_ + "/hungdisk";
    std::filesystem::create_directories(private_);
    if (::mount("tmpfs", private_.c_str(), "tmpfs", MS_NOSUID, "mode=0700,size=4m") != 0) {
      return failure("mount tmpfs on " + private_);
    }
    tmpfs_ = true;
    const std::string image = private_ + "/image";
    int backing = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (backing < 0 || ::ftruncate(backing, 1 << 20) != 0) return failure("backing file " + image);
    std::string problem;
    loop_ = testutil::attachLoopDevice(backing, problem);
    ::close(backing);
    if (loop_ < 0) return problem;

    // The disk reading leaves out devices whose name holds "loop": the node
    // that the mount names is a copy of the loop device's under another name.
    struct stat loopStat {};
    if (::fstat(loop_, &loopStat) != 0) return failure("fstat loop device");
    if (::mknod(device_.c_str(), S_IFBLK | 0600, loopStat.st_rdev) != 0) return failure("mknod " + device_);
    if (::mkdir(mountPoint_.c_str(), 0700) != 0) return failure("mkdir " + mountPoint_);
    const std::string options =
        "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=0,group_id=0,allow_other,blksize=4096";
    if (::mount(device_.c_str(), mountPoint_.c_str(), "fuseblk", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return failure("mount fuseblk on " + mountPoint_);
    }
    mounted_ = true;
    return answerInit();
  }

  // The kernel queues INIT while mounting. The answer makes the file system
  // usable; nothing sent after it is ever read or answered.
  std::string answerInit() {
    std::vector<char> buffer(1 << 20 | 1 << 16);  // the kernel wants room for a whole write
    pollfd p{fuse_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "FUSE: no INIT request from the kernel";
    ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
    fuse_in_header in{};
    if (n < static_cast<ssize_t>(sizeof in + sizeof(fuse_init_in))) return failure("FUSE: read INIT");
    std::memcpy(&in, buffer.data(), sizeof in);
    fuse_init_in init{};
    std::memcpy(&init, buffer.data() + sizeof in, sizeof init);
    if (in.opcode != FUSE_INIT) return "FUSE: first request is not INIT";

    struct {
      fuse_out_header Header;
      fuse_init_out Init;
    } reply{};
    reply.Header.len = sizeof reply;
    reply.Header.unique = in.unique;
    reply.Init.major = FUSE_KERNEL_VERSION;
    reply.Init.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    reply.Init.max_readahead = init.max_readahead;
    reply.Init.max_background = 16;
    reply.Init.congestion_threshold = 12;
    reply.Init.max_write = 4096;
    reply.Init.time_gran = 1;
    if (::write(fuse_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return failure("FUSE: answer INIT");
    return "";
  }

  testutil::TempTree tree_;
  std::string private_, device_, mountPoint_;
  std::string problem_;
  int fuse_ = -1;
  int loop_ = -1;
  bool tmpfs_ = false;
  bool mounted_ = false;
};

// This process's mount table, as the readings are told to find it.
std::string ownMountTable() { return "/proc/" + std::to_string(::getpid()) + "/mountinfo"; }

// Threads of process `pid` that are inside a call of the disk reading on a
// mount point: the lookup that opens it, the check of what it opened, or the
// statistics, any of which the FUSE daemon must answer.
int threadsInStatfs(pid_t pid) {
  const std::vector<std::string> calls = {std::to_string(SYS_statfs) + " ", std::to_string(SYS_fstatfs) + " ",
                                          std::to_string(SYS_openat2) + " ", std::to_string(SYS_statx) + " "};
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string now = readFile((task.path() / "syscall").string());
    for (const std::string& call : calls) {
      if (now.rfind(call, 0) == 0) ++count;
    }
  }
  return count;
}

long threadsOf(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 9, nullptr, 10);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The disk reading's messages among `messages`: the socket reading may miss
// its deadline on a host loaded by other work, which is not this test's.
std::vector<std::string> diskLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m != "Network collection timed out") out.push_back(m);
  }
  return out;
}

std::string describe(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& m : messages) text += "\n  " + m;
  return text;
}

TEST(HungMount, TheReadingsSeeItAndItsStatfsNeverReturns) {
  HungMount hung;
  if (!hung.problem().empty()) GTEST_SKIP() << hung.problem();
  readings::HostTree tree;
  tree.MountTable = ownMountTable();
  auto partitions = testutil::listPartitions(tree);
  ASSERT_TRUE(partitions.ok()) << partitions.error().Message;
  EXPECT_NE(partitions->end(), std::find(partitions->begin(), partitions->end(),
                                         readings::PartitionEntry{hung.device(), hung.mountPoint(), "fuseblk"}));

  // A statfs of the mount point stays in the kernel until the connection is
  // aborted, and then fails.
  std::atomic<int> result{1};
  std::thread reader([&] {
    struct statfs figures {};
    result = ::statfs(hung.mountPoint().c_str(), &figures);
  });
  EXPECT_TRUE(waitFor([] { return threadsInStatfs(::getpid()) == 1; }, 5s));
  EXPECT_EQ(1, result.load()) << "statfs returned";
  hung.abort();
  reader.join();
  EXPECT_EQ(-1, result.load());
}

// Whether `body` reports a partition mounted at `mount`.
bool reports(const std::string& body, const std::string& mount) {
  return body.find("{\"mount\":\"" + mount + "\",") != std::string::npos;
}

// Whether "/" is a partition of a physical file system in our own table, as
// it is on most hosts (not on a container's overlay root).
bool rootIsPhysical(const readings::HostTree& tree) {
  auto partitions = testutil::listPartitions(tree);
  if (!partitions.ok()) return false;
  return std::any_of(partitions->begin(), partitions->end(),
                     [](const readings::PartitionEntry& p) { return p.MountPoint == "/" && p.Device.find("loop") == std::string::npos; });
}

TEST(HungMount, TheFirstCycleTimesOutThenTheHealthyPartitionsAreReported) {
  HungMount hung;
  if (!hung.problem().empty()) GTEST_SKIP() << hung.problem();
  readings::HostTree tree;
  tree.MountTable = ownMountTable();
  const bool root = rootIsPhysical(tree);
  testutil::TestCollector collector;
  ASSERT_GT(collector.port(), 0);
  std::thread([] {}).join();
  testutil::startKeptWorkers();
  long baseline = -1;
  ASSERT_TRUE(waitFor(
      [&] {
        long now = testutil::readProcessFigures().Threads;
        std::this_thread::sleep_for(100ms);
        baseline = testutil::readProcessFigures().Threads;
        return baseline == now && baseline > 0;
      },
      5s));
  ASSERT_EQ(0, agent::runningDiskWorkers());

  testutil::HarnessOptions run;
  const std::string url = collector.url();
  run.Url = [&](int) { return url; };
  run.Sources = agent::CycleSources::host(tree);
  // Long enough for the healthy partitions on a loaded machine.
  run.Sources.DiskLimit = 1s;
  run.DeliveryLimit = 10s;
  long most = 0;
  run.AfterCycle = [&](const testutil::CycleRecord&) {
    most = std::max(most, testutil::readProcessFigures().Threads);
    return true;
  };
  constexpr int Cycles = 6;
  const std::vector<testutil::CycleRecord> records = testutil::runAgent(run, Cycles);

  ASSERT_EQ(static_cast<size_t>(Cycles), records.size());
  const std::string skipped = "Disk usage of " + hung.mountPoint() + " skipped: its reading has not returned";
  for (const testutil::CycleRecord& r : records) {
    SCOPED_TRACE("cycle " + std::to_string(r.Cycle));
    EXPECT_FALSE(reports(r.Body, hung.mountPoint())) << r.Body;
    if (r.Cycle == 0) {
      // The reading is in the hung mount when the deadline passes.
      EXPECT_EQ(std::vector<std::string>{"Disk collection timed out"}, diskLines(r.Messages)) << describe(r.Messages);
      EXPECT_NE(std::string::npos, r.Body.find(",\"disk_usage\":[],")) << r.Body;
      continue;
    }
    // Then the mount is skipped, said once, and the rest is reported.
    const std::vector<std::string> want = r.Cycle == 1 ? std::vector<std::string>{skipped} : std::vector<std::string>{};
    EXPECT_EQ(want, diskLines(r.Messages)) << describe(r.Messages);
    EXPECT_EQ(std::string::npos, r.Body.find(",\"disk_usage\":[],")) << r.Body;
    if (root) {
      EXPECT_TRUE(reports(r.Body, "/")) << r.Body;
    }
  }
  // The first worker is still in the hung mount, and counts toward the cap.
  EXPECT_EQ(1, agent::runningDiskWorkers());
  EXPECT_EQ(1, threadsInStatfs(::getpid()));
  // Beside the stuck worker: a worker of each kind waiting, one on its way out.
  EXPECT_LE(most, baseline + 3);

  // Aborting the connection fails the blocked call; the worker finishes and
  // says the mount is back.
  testutil::StderrCapture captured;
  hung.abort();
  EXPECT_TRUE(testutil::settle(baseline, 10s)) << testutil::readProcessFigures().Threads << " threads";
  const std::string err = captured.text();
  EXPECT_NE(std::string::npos, err.find("Disk usage of " + hung.mountPoint() + " read again: its reading returned"))
      << err;
  EXPECT_EQ(0, threadsInStatfs(::getpid()));
}

TEST(HungMount, TheAgentSkipsTheHungMountAndStopsInOrder) {
  HungMount hung;
  if (!hung.problem().empty()) GTEST_SKIP() << hung.problem();
  readings::HostTree tree;
  tree.MountTable = ownMountTable();
  const bool root = rootIsPhysical(tree);
  // In an AddressSanitizer build the leak check at exit stops every thread
  // with ptrace, and a thread that waits in the kernel for the FUSE daemon
  // cannot be stopped: the check would wait for ever. The other tests of the
  // binary check its leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testutil::ScopedEnv noLeakCheck("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
  testutil::TestCollector collector;
  ASSERT_GT(collector.port(), 0);
  // In this process's mount namespace, with this process's environment and
  // our own mount table.
  testutil::AgentChild agent(
      {.Args = {collector.url()}, .Notify = false, .Env = {{"HOST_PROC_MOUNTINFO", ownMountTable()}}});
  ASSERT_TRUE(agent.started());

  // The agent's own period: the first cycle times out in the hung mount, the
  // next ones skip it.
  constexpr size_t Reports = 3;
  ASSERT_TRUE(collector.waitForRequests(Reports, std::chrono::seconds(5 * Reports + 15))) << describe(agent.messages());
  EXPECT_EQ(1, threadsInStatfs(agent.pid()));
  // The main thread, the stuck worker, a worker of each kind waiting, one on its way out.
  EXPECT_LE(threadsOf(agent.pid()), 1 + 1 + 3);
  const std::vector<testutil::ReceivedRequest> requests = collector.requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_FALSE(reports(requests[i].Body, hung.mountPoint()));
    const bool empty = requests[i].Body.find(",\"disk_usage\":[],") != std::string::npos;
    EXPECT_EQ(i == 0, empty) << requests[i].Body;
    if (i > 0 && root) {
      EXPECT_TRUE(reports(requests[i].Body, "/")) << requests[i].Body;
    }
  }

  ASSERT_EQ(0, ::kill(agent.pid(), SIGTERM));
  const int status = agent.waitForExit(15s);
  ASSERT_NE(-1, status) << "the agent did not stop";
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::vector<std::string> want = {
      "Starting Quill Agent on " + readings::readHostName() + ", Target: " + collector.url(),
  };
  for (std::string& note : testutil::privilegeNotes()) want.push_back(std::move(note));
  want.insert(want.end(), {
                              "Disk collection timed out",
                              "Disk usage of " + hung.mountPoint() + " skipped: its reading has not returned",
                              "Shutting down agent...",
                          });
  EXPECT_EQ(want, diskLines(agent.messages())) << describe(agent.messages());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so that every thread and child of the test
  // shares the private table. Mounts made later propagate nowhere.
  namespaceProblem = testutil::enterPrivateMountNamespace();
  return RUN_ALL_TESTS();
}
