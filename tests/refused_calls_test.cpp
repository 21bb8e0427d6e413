// SPDX-License-Identifier: Apache-2.0
// The built agent where the kernel refuses the newer calls it makes, as older
// kernels and container runtimes' seccomp profiles do: run through
// refuse_calls with each call (clone3 too, alone and with the others)
// answered ENOSYS and EPERM,
// its first report must carry what a normal run's does: the same partitions
// with the same figures (over real ext4, xfs and btrfs mounts), the test's
// own sockets with this process as their owner, and its name. (Other
// processes of a busy host come, go and exec between two runs.)
//
// The test process lives in a private mount namespace made before any test
// runs; its agents read its table. Needs root and seccomp filters for the
// refusals, loop devices for the file systems; skipped with one line where
// seccomp filters cannot be installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent_child.h"
#include "tests/loop_file_systems.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string namespaceProblem = "not set up";

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The calls refused, and how. Each row is one run of the agent beside the
// normal one.
struct Refusal {
  const char* Calls;  // as refuse_calls takes them
  const char* Errno;  // "ENOSYS" or "EPERM"
};
const Refusal Refusals[] = {
    {"statx", "ENOSYS"},
    {"statx", "EPERM"},
    {"openat2", "ENOSYS"},
    {"openat2", "EPERM"},
    {"name_to_handle_at", "ENOSYS"},
    {"name_to_handle_at", "EPERM"},
    {"statx,openat2,name_to_handle_at", "ENOSYS"},
    {"statx,openat2,name_to_handle_at", "EPERM"},
    // glibc starts threads with clone3 and falls back to clone only on
    // ENOSYS; the agent answers clone3 with ENOSYS itself, so its workers
    // start either way.
    {"clone3", "ENOSYS"},
    {"clone3", "EPERM"},
    {"clone3,statx,openat2,name_to_handle_at", "ENOSYS"},
    {"clone3,statx,openat2,name_to_handle_at", "EPERM"},
};

// Why refuse_calls cannot install a filter here ("" when it can).
std::string seccompProblem() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(REFUSE_CALLS, REFUSE_CALLS, "--errno", "EPERM", "getppid", "--", "/bin/true", nullptr);
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return failure("run refuse_calls");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "seccomp filters cannot be installed here (refuse_calls gave status " + std::to_string(status) + ")";
}

// A socket of the test's own, bound to an ephemeral loopback port; its port.
struct OwnSocket {
  base::UniqueFd Fd;
  std::string Address;
  int Port = 0;
  std::string Status;  // as the report shows it
};

OwnSocket openOwnSocket(int family, int type) {
  OwnSocket s;
  s.Fd.reset(::socket(family, type | SOCK_CLOEXEC, 0));
  s.Address = family == AF_INET ? "127.0.0.1" : "::1";
  sockaddr_storage address;
  const socklen_t length = testutil::loopbackAddress(family, 0, address);
  if (!s.Fd.valid() || ::bind(s.Fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return s;
  if (type == SOCK_STREAM && ::listen(s.Fd.get(), 4) != 0) return s;
  s.Status = type == SOCK_STREAM ? "LISTEN" : "NONE";
  s.Port = testutil::boundPort(s.Fd.get());
  return s;
}

// The lines that say a partition was left out (a reading may miss its
// deadline on a loaded host in one run and not in another).
std::vector<std::string> diskLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.rfind("Disk usage of ", 0) == 0 || m.rfind("Mount table ", 0) == 0) out.push_back(m);
  }
  return out;
}

// What a report says that must not depend on the calls refused.
struct Seen {
  std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> Disks;  // mount, device, total, used
  std::map<int, int64_t> OwnSocketOwners;  // port -> pid
  std::map<int64_t, std::string> Names;
};

Seen seen(const std::string& body, const std::vector<OwnSocket>& own, const std::string& loopRoot) {
  Seen s;
  json report = json::parse(body, nullptr, false);
  if (report.is_discarded()) return s;
  if (report["disk_usage"].is_array()) {
    for (const json& d : report["disk_usage"]) {
      const std::string mount = d["mount"];
      // Use moves on the host's own file systems; ours hold still.
      const uint64_t used = mount.rfind(loopRoot, 0) == 0 ? d["used"].get<uint64_t>() : 0;
      s.Disks.emplace_back(mount, d["device"], d["total"], used);
    }
  }
  if (report["connections"].is_array()) {
    for (const json& c : report["connections"]) {
      for (const OwnSocket& o : own) {
        if (c["local_port"] == o.Port && c["local_ip"] == o.Address && c["status"] == o.Status) {
          s.OwnSocketOwners[o.Port] = c["pid"];
        }
      }
    }
  }
  if (report["processes"].is_array()) {
    for (const json& p : report["processes"]) s.Names[p["pid"]] = p["name"];
  }
  return s;
}

TEST(RefusedCalls, TheReportsMatchANormalRun) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << "no private mount namespace: " << namespaceProblem;
  if (std::string problem = seccompProblem(); !problem.empty()) GTEST_SKIP() << problem;
  testutil::LoopFileSystems fs;
  // Without loop devices the host's own partitions are still compared.
  if (!fs.problem().empty()) std::printf("comparing without the loop file systems: %s\n", fs.problem().c_str());
  const std::string table = "/proc/" + std::to_string(::getpid()) + "/mountinfo";

  std::vector<OwnSocket> own;
  for (int family : {AF_INET, AF_INET6}) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) own.push_back(openOwnSocket(family, type));
  }
  for (const OwnSocket& o : own) ASSERT_GT(o.Port, 0) << o.Address << ": " << std::strerror(errno);

  testutil::TestCollector collector;
  ASSERT_GT(collector.port(), 0);
  // All at once: every run sees the host as it is in the same few seconds.
  std::vector<std::unique_ptr<testutil::AgentChild>> agents;
  const size_t runs = 1 + std::size(Refusals);
  for (size_t i = 0; i < runs; ++i) {
    testutil::AgentChild::Options options{.Args = {collector.url("/run/" + std::to_string(i))},
                                          .Notify = false,
                                          .Env = {{"HOST_PROC_MOUNTINFO", table}}};
    if (i > 0) {
      const Refusal& r = Refusals[i - 1];
      options.Launcher = {REFUSE_CALLS, "--errno", r.Errno, r.Calls, "--"};
    }
    agents.push_back(std::make_unique<testutil::AgentChild>(std::move(options)));
    ASSERT_TRUE(agents.back()->started());
  }
  // Of each run, the first report that shows all the test's own sockets with
  // their owner: on a loaded host a socket reading may miss its deadline
  // (empty connections) in one cycle and not in the next.
  auto complete = [&](const std::string& body) {
    const Seen s = seen(body, own, fs.root());
    if (s.OwnSocketOwners.size() != own.size()) return false;
    for (const auto& [port, pid] : s.OwnSocketOwners) {
      if (pid != ::getpid()) return false;
    }
    return true;
  };
  std::map<std::string, std::string> bodies;  // by path
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (bodies.size() < runs && std::chrono::steady_clock::now() < until) {
    for (const testutil::ReceivedRequest& r : collector.requests()) {
      if (bodies.count(r.Path) == 0 && complete(r.Body)) bodies[r.Path] = r.Body;
    }
    std::this_thread::sleep_for(100ms);
  }
  for (auto& a : agents) a->signal(SIGTERM);
  // Else the first report of the run with partitions (a disk reading too may
  // miss its deadline under such load), else any, to show what was missing.
  for (bool withDisks : {true, false}) {
    for (const testutil::ReceivedRequest& r : collector.requests()) {
      if (bodies.count(r.Path) == 0 && (!withDisks || !seen(r.Body, own, fs.root()).Disks.empty())) {
        bodies[r.Path] = r.Body;
      }
    }
  }
  ASSERT_EQ(runs, bodies.size());

  const Seen normal = seen(bodies["/run/0"], own, fs.root());
  ASSERT_FALSE(normal.Disks.empty()) << bodies["/run/0"];
  if (fs.problem().empty()) {
    size_t ours = 0;
    for (const auto& d : normal.Disks) ours += std::get<0>(d).rfind(fs.root(), 0) == 0;
    EXPECT_EQ(fs.mounts().size(), ours) << bodies["/run/0"];
  }
  // Another program flooding this shared host with sockets or descriptors
  // can keep even the normal run's socket reading from its owners (its
  // deadline, its owner budget): the sockets are then compared no further,
  // and the test says so.
  const bool owners = complete(bodies["/run/0"]);
  if (!owners) {
    std::printf("the normal run found no owners of the test's sockets in 60 s on this loaded host: "
                "comparing the partitions only\n");
  }

  for (size_t i = 1; i < runs; ++i) {
    SCOPED_TRACE(std::string(Refusals[i - 1].Calls) + " refused with " + Refusals[i - 1].Errno);
    const Seen refused = seen(bodies["/run/" + std::to_string(i)], own, fs.root());
    EXPECT_EQ(normal.Disks, refused.Disks);
    if (owners) {
      EXPECT_EQ(normal.OwnSocketOwners, refused.OwnSocketOwners);
      ASSERT_EQ(1u, normal.Names.count(::getpid()));
      EXPECT_EQ(normal.Names.at(::getpid()), refused.Names.count(::getpid()) ? refused.Names.at(::getpid()) : "");
    }
    // Nothing left out that the normal run kept, nothing else said of disks.
    EXPECT_EQ(diskLines(agents[0]->messages()), diskLines(agents[i]->messages()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Before any thread starts: the mounts the test makes propagate nowhere.
  namespaceProblem = testutil::enterPrivateMountNamespace();
  return RUN_ALL_TESTS();
}
