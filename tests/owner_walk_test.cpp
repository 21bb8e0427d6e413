// SPDX-License-Identifier: Apache-2.0
// The owner walk's order and limits through the real kernel: processes with
// huge descriptor tables before the one that holds a socket, descriptor
// directories the walk may not list, and how far a stopped walk came.
#include <dirent.h>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readings/socket_owners.h"
#include "tests/test_util.h"

namespace readings {
namespace {

using namespace std::chrono_literals;

uint64_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The entry names of `dir` in the order the kernel lists them.
std::vector<std::string> listed(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// A process that holds `fillers` duplicates of /dev/null from descriptor 3
// on and, when `socket` is not -1, that socket at descriptor `at`, until it
// is killed. Every other descriptor of the test is closed in it.
class Holder {
 public:
  Holder(int socket, int at, int fillers) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (socket >= 0) ::dup2(socket, at);
      const int readyFd = ::fcntl(ready[1], F_DUPFD_CLOEXEC, at + 1);
      for (int fd = 3; fd < at + 1 + 4096; ++fd) {
        if ((socket < 0 || fd != at) && fd != readyFd) ::close(fd);
      }
      const int null = ::open("/dev/null", O_RDONLY);
      bool ok = null >= 0;
      for (int i = 0, fd = null + 1; ok && i < fillers - 1; ++fd) {
        if ((socket >= 0 && fd == at) || fd == readyFd) continue;
        ok = ::dup2(null, fd) == fd;
        ++i;
      }
      char byte = ok ? 'y' : 'n';
      (void)::write(readyFd, &byte, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 'n';
    ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Holder(Holder&& o) noexcept : pid_(o.pid_), ok_(o.ok_) { o.pid_ = -1; }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Within a tree, the first (process, descriptor) pair owns a socket however
// the walk splits long tables: the socket sits beyond the first descriptors
// of an earlier process and among the first of a later one.
TEST(OwnerWalk, AnEarlierProcessesLongTableStillWins) {
  testutil::TempTree tree;
  tree.mkdir("proc/10/fd");
  tree.mkdir("proc/20/fd");
  // The earlier process is the one the tree lists first.
  const std::vector<std::string> processes = listed((tree.root() / "proc").string());
  ASSERT_EQ(2u, processes.size());
  const std::string first = processes[0];
  const std::string later = processes[1];
  constexpr int Descriptors = 3000;
  for (int fd = 0; fd < Descriptors; ++fd) {
    tree.symlink("proc/" + first + "/fd/" + std::to_string(fd), "socket:[" + std::to_string(100000 + fd) + "]");
  }
  const std::vector<std::string> order = listed((tree.root() / ("proc/" + first + "/fd")).string());
  ASSERT_EQ(static_cast<size_t>(Descriptors), order.size());
  const auto atPlace = [&](size_t place) { return 100000 + std::stoull(order[place]); };
  const uint64_t deep = atPlace(OwnerWalkHeadDescriptors + 900);  // in the rest of its table
  const uint64_t early = atPlace(OwnerWalkHeadDescriptors / 2);   // among its first descriptors
  tree.symlink("proc/" + later + "/fd/3", "socket:[" + std::to_string(deep) + "]");
  tree.symlink("proc/" + later + "/fd/4", "socket:[777]");
  tree.symlink("proc/" + later + "/fd/5", "socket:[" + std::to_string(early) + "]");
  const HostTree host = testutil::procTree(tree.root() / "proc");
  const int32_t firstPid = std::stoi(first);
  const int32_t laterPid = std::stoi(later);

  const struct Case {
    const char* Name;
    uint64_t Inode;
    int32_t Want;
  } cases[] = {
      {"beyond the first descriptors of the earlier process", deep, firstPid},
      {"among the first descriptors of the earlier process", early, firstPid},
      {"only in the later process", 777, laterPid},
      {"nowhere", 4242, 0},
  };
  SocketOwners owners;
  for (const Case& c : cases) ASSERT_TRUE(owners.want(c.Inode));
  OwnerWalkOutcome outcome;
  ASSERT_TRUE(findSocketOwners(host, owners, std::chrono::steady_clock::now() + 60s, &outcome).ok());
  EXPECT_TRUE(outcome.Complete);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, owners.ownerOf(c.Inode));
  }
}

// A walk stopped by its end says how many processes it did not read.
TEST(OwnerWalk, AStoppedWalkCountsTheProcessesLeft) {
  testutil::TempTree tree;
  for (int pid : {10, 20, 30}) tree.symlink("proc/" + std::to_string(pid) + "/fd/3", "socket:[" + std::to_string(pid) + "]");
  tree.write("proc/self", "not a process");
  const HostTree host = testutil::procTree(tree.root() / "proc");
  SocketOwners owners;
  ASSERT_TRUE(owners.want(10));
  OwnerWalkOutcome outcome;
  ASSERT_TRUE(findSocketOwners(host, owners, std::chrono::steady_clock::now() - 1s, &outcome).ok());
  EXPECT_EQ((OwnerWalkOutcome{false, 3}), outcome);

  SocketOwners complete;
  ASSERT_TRUE(complete.want(30));
  ASSERT_TRUE(findSocketOwners(host, complete, std::chrono::steady_clock::now() + 60s, &outcome).ok());
  EXPECT_EQ(OwnerWalkOutcome{}, outcome);
  EXPECT_EQ(30, complete.ownerOf(30));
}

// The cost of reading one descriptor link, measured over the table of
// process `pid` as the walk reads it.
std::chrono::nanoseconds linkCost(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t links = 0;
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  while (dirent* e = d == nullptr ? nullptr : ::readdir(d)) {
    char target[64];
    if (::readlinkat(fd, e->d_name, target, sizeof target) > 0) ++links;
  }
  if (d != nullptr) ::closedir(d);
  return (std::chrono::steady_clock::now() - start) / std::max<size_t>(links, 1);
}

// A hundred processes holding 18,000 descriptors each (1.8M links) come
// before the one that holds the socket. The budget, measured in this run,
// reads a quarter of those links: four times what the first descriptors of
// every process cost, a quarter of what reading the tables through costs.
TEST(OwnerWalk, DescriptorHeavyProcessesDoNotHideALaterOwner) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  constexpr int Fillers = 18'000;
  if (limit.rlim_cur < static_cast<rlim_t>(Fillers + 100)) {
    GTEST_SKIP() << "an open-file limit of " << Fillers + 100 << " is needed, it is " << limit.rlim_cur;
  }
  int pair[2], shared[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, shared));
  std::vector<Holder> heavy;
  heavy.reserve(100);
  // The first also holds `shared`, far down its table: read after every
  // process's first descriptors, it still owns the socket.
  heavy.emplace_back(shared[0], Fillers - 1000, Fillers);
  ASSERT_TRUE(heavy.back().ok()) << "holder 0";
  for (int i = 1; i < 100; ++i) {
    heavy.emplace_back(-1, 3, Fillers);
    ASSERT_TRUE(heavy.back().ok()) << "holder " << i;
  }
  Holder victim(pair[0], 3, 10);
  Holder later(shared[0], 3, 10);
  ASSERT_TRUE(victim.ok());
  ASSERT_TRUE(later.ok());
  const uint64_t inode = inodeOf(pair[0]);
  const uint64_t sharedInode = inodeOf(shared[0]);
  for (int fd : {pair[0], pair[1], shared[0], shared[1]}) ::close(fd);
  if (later.pid() < heavy.front().pid()) GTEST_SKIP() << "process numbers wrapped around";

  SocketOwners owners;
  ASSERT_TRUE(owners.want(inode));
  const auto budget = std::max<std::chrono::nanoseconds>(200ms, 450'000 * linkCost(heavy[1].pid()));
  ASSERT_TRUE(findSocketOwners(HostTree{}, owners, budget).ok());
  EXPECT_EQ(victim.pid(), owners.ownerOf(inode)) << "budget " << budget.count() / 1000000 << " ms";

  // A walk that comes to the end still names the first (process,
  // descriptor) pair, although the later process's link was read first. Its
  // budget is no bound here, so that a slow machine cannot cut it short.
  SocketOwners complete;
  ASSERT_TRUE(complete.want(sharedInode));
  OwnerWalkOutcome outcome;
  ASSERT_TRUE(findSocketOwners(HostTree{}, complete, std::chrono::steady_clock::now() + 600s, &outcome).ok());
  EXPECT_EQ(OwnerWalkOutcome{}, outcome);
  EXPECT_EQ(heavy.front().pid(), complete.ownerOf(sharedInode));
}

// A descriptor directory that may not be listed (EPERM or EACCES from
// getdents64) passes its process over; any other failure fails the walk.
TEST(OwnerWalk, ADirectoryThatMayNotBeListedIsPassedOver) {
  const struct Case {
    const char* Name;
    int Errno;
    bool Fails;
  } cases[] = {{"EPERM", EPERM, false}, {"EACCES", EACCES, false}, {"EIO", EIO, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int report[2];
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(3);
      SocketOwners owners;
      owners.want(inodeOf(pair[0]));
      // The walk opens the process tree first, at the lowest free number;
      // every descriptor directory it lists comes after it.
      const int lowest = ::dup(0);
      ::close(lowest);
      scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
      if (ctx == nullptr ||
          ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<uint32_t>(c.Errno)), SCMP_SYS(getdents64), 1,
                             SCMP_A0(SCMP_CMP_GT, static_cast<scmp_datum_t>(lowest))) != 0 ||
          ::seccomp_load(ctx) != 0) {
        ::_exit(77);
      }
      base::Status walked = findSocketOwners(HostTree{}, owners, std::chrono::steady_clock::now() + 60s);
      char answer[2] = {walked.ok() ? 'o' : 'f', owners.ownerOf(inodeOf(pair[0])) == 0 ? '0' : 'p'};
      (void)::write(report[1], answer, sizeof answer);
      ::_exit(0);
    }
    ::close(report[1]);
    char answer[2] = {};
    const ssize_t n = ::read(report[0], answer, sizeof answer);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter can be installed";
    ASSERT_EQ(2, n);
    EXPECT_EQ(c.Fails ? 'f' : 'o', answer[0]);
    if (!c.Fails) {
      EXPECT_EQ('0', answer[1]) << "the refused listing found an owner";
    }
  }
}

}  // namespace
}  // namespace readings
