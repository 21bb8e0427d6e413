// SPDX-License-Identifier: Apache-2.0
// The cycle's two worker bodies: the disk worker over small mount tables
// (and this host's), and the network worker over the socket fixture with live
// owners (and this process's own socket).
#include "agent/workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "readings/disk_usage.h"
#include "readings/process_names.h"
#include "readings/socket_table.h"
#include "tests/support.h"
#include "tests/test_util.h"

namespace agent {

namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// Child processes that do nothing until they are killed, so that a tree of
// pid directories named after them passes the null-signal existence check.
class Sleepers {
 public:
  explicit Sleepers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// The fixture's owner directories and what the worker names each one.
struct Owner {
  const char* Dir;
  const char* Name;
};
const Owner Owners[] = {
    {"1201", "sshd"},                   // short comm
    {"1202", "systemd-journald"},       // 15-byte comm extended from cmdline
    {"1203", "chromium-browse"},        // cmdline does not extend it
    {"1204", "kworker/u16:0-e"},        // kernel thread, empty cmdline
    {"1205", ""},                       // cmdline unreadable
};
// Holds a socket but stands for a process that exited before naming.
constexpr int32_t GonePid = 4194305;

int32_t pidMax() {
  int32_t max = 0;
  base::Result<std::string> text = base::readWholeFile("/proc/sys/kernel/pid_max");
  if (text.ok()) std::from_chars(text->data(), text->data() + text->size(), max);
  return max;
}

// The fixture sockets_host with its owner directories renamed after live
// processes; the directory of the gone process keeps its number.
void buildTree(const fs::path& proc, const std::vector<pid_t>& live) {
  fs::path source = testutil::fixture("sockets_host/proc");
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::create_directories(proc);
  fs::copy(source / "net", proc / "net", options);
  fs::copy(source / std::to_string(GonePid), proc / std::to_string(GonePid), options);
  for (size_t i = 0; i < std::size(Owners); ++i) {
    fs::copy(source / Owners[i].Dir, proc / std::to_string(live[i]), options);
  }
}

std::vector<Connection> asConnections(const std::vector<testutil::SocketEntry>& rows) {
  std::vector<Connection> conns;
  for (const auto& r : rows) {
    conns.push_back({r.LocalAddress, r.LocalPort, r.RemoteAddress, r.RemotePort, r.Status, r.Pid});
  }
  return conns;
}

TEST(NetworkWorkerTest, TurnsTheTableIntoConnectionsAndNamesLiveOwners) {
  ASSERT_GT(GonePid, pidMax());
  Sleepers sleepers(std::size(Owners));
  ASSERT_EQ(std::size(Owners), sleepers.pids().size());
  std::vector<Process> allNamed;
  for (size_t i = 0; i < std::size(Owners); ++i) allNamed.push_back({sleepers.pids()[i], Owners[i].Name});
  std::sort(allNamed.begin(), allNamed.end(), [](const Process& a, const Process& b) { return a.Pid < b.Pid; });
  auto without = [](std::vector<Process>& procs, int32_t pid) {
    procs.erase(std::remove_if(procs.begin(), procs.end(), [pid](const Process& p) { return p.Pid == pid; }),
                procs.end());
  };

  struct Case {
    const char* Name;
    std::function<void(const fs::path& proc)> Change;
    bool WantConns;
    std::function<void(std::vector<Process>&)> WantProcs;
  };
  const std::string lastOwner = std::to_string(sleepers.pids()[4]);
  const Case cases[] = {
      {"whole tree", [](const fs::path&) {}, true, [](auto&) {}},
      {"owner without descriptors is not named",
       [&](const fs::path& p) { fs::remove_all(p / lastOwner / "fd"); }, true,
       [&](auto& procs) { without(procs, sleepers.pids()[4]); }},
      {"only unowned sockets: connections, no processes",
       [](const fs::path& p) {
         for (const auto& entry : fs::directory_iterator(p)) {
           if (entry.path().filename() != "net") fs::remove_all(entry.path());
         }
       },
       true, [](auto& procs) { procs.clear(); }},
      {"no rows: absent connections",
       [](const fs::path& p) {
         for (const char* t : {"tcp", "tcp6", "udp", "udp6"}) fs::resize_file(p / "net" / t, 0);
       },
       false, [](auto& procs) { procs.clear(); }},
      {"unreadable table: absent connections, no processes", [](const fs::path& p) { fs::remove(p / "net/tcp"); },
       false, [](auto& procs) { procs.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempTree tree;
    fs::path proc = tree.root() / "proc";
    buildTree(proc, sleepers.pids());
    c.Change(proc);
    const readings::HostTree host = testutil::procTree(proc);

    NetworkResult want;
    want.Procs = allNamed;
    c.WantProcs(want.Procs);
    if (c.WantConns) {
      base::Result<std::vector<testutil::SocketEntry>> rows = testutil::listInetSockets(host);
      ASSERT_TRUE(rows.ok());
      want.Conns = asConnections(*rows);
    }
    EXPECT_EQ(want, networkWorker(host));
  }
}

// A process whose directory the owner walk kept is named through that handle:
// once the directory it names is replaced (the process ended and its number
// went to another), the owner is gone, where a lookup by number would name
// the newcomer.
TEST(NameOwnersTest, NamesThroughTheKeptDirectoryAndDropsAReplacedProcess) {
  Sleepers sleepers(1);
  ASSERT_EQ(1u, sleepers.pids().size());
  const int32_t pid = sleepers.pids()[0];
  TempTree tree;
  tree.write("proc/" + std::to_string(pid) + "/comm", "original\n");
  const readings::HostTree host = testutil::procTree(tree.root() / "proc");

  readings::ProcessDirs dirs;
  base::UniqueFd dir(::open((tree.root() / "proc" / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  dirs.keep(pid, std::move(dir));
  dirs.sortByPid();
  EXPECT_EQ((std::vector<Process>{{pid, "original"}}), nameOwners(host, {pid}, dirs));

  fs::remove_all(tree.root() / "proc" / std::to_string(pid));
  tree.write("proc/" + std::to_string(pid) + "/comm", "impostor\n");
  EXPECT_EQ(std::vector<Process>{}, nameOwners(host, {pid}, dirs));
  EXPECT_EQ((std::vector<Process>{{pid, "impostor"}}), nameOwners(host, {pid}, readings::ProcessDirs()));
}

// On the host's own process tree, a kept directory alone tells whether its
// process lives: an ended and reaped child gets no entry, a live one its
// name.
TEST(NameOwnersTest, OnTheHostAKeptDirectoryOfAnEndedProcessGivesNoEntry) {
  const readings::HostTree host;
  ASSERT_TRUE(readings::procTreeIsMounted(host));
  Sleepers sleepers(1);
  const pid_t ended = ::fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(1u, sleepers.pids().size());
  const int32_t live = sleepers.pids()[0];

  readings::ProcessDirs dirs;
  for (int32_t pid : {live, static_cast<int32_t>(ended)}) {
    base::UniqueFd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << pid;
    dirs.keep(pid, std::move(dir));
  }
  dirs.sortByPid();
  ASSERT_EQ(ended, ::waitpid(ended, nullptr, 0));

  // The child has this process's name, lengthened from the command line.
  const std::string name = "agent_workers_test";
  std::vector<int32_t> owners{live, static_cast<int32_t>(ended)};
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ((std::vector<Process>{{live, name}}), nameOwners(host, owners, dirs));
}

TEST(NetworkWorkerTest, NamesTheTestItselfOnTheHost) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(fd, 1));
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));

  NetworkResult got = networkWorker(readings::HostTree{});
  ::close(fd);
  const int32_t self = ::getpid();
  ASSERT_TRUE(got.Conns.has_value());
  Connection want{"127.0.0.1", ntohs(addr.sin_port), "0.0.0.0", 0, "LISTEN", self};
  EXPECT_NE(got.Conns->end(), std::find(got.Conns->begin(), got.Conns->end(), want));
  // The kernel keeps "agent_workers_t" (15 bytes); the command line restores
  // the rest.
  base::Result<std::string> comm = base::readWholeFile("/proc/self/comm");
  ASSERT_TRUE(comm.ok());
  EXPECT_EQ("agent_workers_t\n", *comm);
  auto named = std::find_if(got.Procs.begin(), got.Procs.end(), [self](const Process& p) { return p.Pid == self; });
  ASSERT_NE(got.Procs.end(), named);
  EXPECT_EQ("agent_workers_test", named->Name);
  EXPECT_TRUE(std::is_sorted(got.Procs.begin(), got.Procs.end(),
                             [](const Process& a, const Process& b) { return a.Pid < b.Pid; }));
}

}  // namespace
}  // namespace agent

namespace {

// A worker whose collection has given up on it stops at its first look at
// the clock and hands back the failed reading, which nobody receives; with
// time left it reads the host's table, here through whichever source the
// tree allows.
TEST(NetworkWorkerDeadline, APassedDeadlineStopsTheReading) {
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(agent::NetworkResult{}, agent::networkWorker(readings::HostTree{}, now - std::chrono::seconds(1)));
  const agent::NetworkResult live = agent::networkWorker(readings::HostTree{}, now + std::chrono::seconds(60));
  EXPECT_TRUE(live.Conns.has_value());
  ::close(held);
}

TEST(NetworkWorkerDeadline, TheOwnerWalkLineSaysHowFarItCame) {
  EXPECT_EQ("Socket owners incomplete: stopped after 2 s with 37 processes unvisited",
            agent::ownerWalkMessage(readings::OwnerWalkBudget, 37));
}

}  // namespace
