// SPDX-License-Identifier: Apache-2.0
// A local user floods the socket table: five unprivileged processes hold
// 19,000 UDP sockets each (ports 10000-28999 on five loopback addresses of
// their own). The built agent must still report, in every report, the
// collector's listener and at least 95% of the flood's rows, with their
// owners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent_child.h"
#include "tests/test_collector.h"

namespace {

using namespace std::chrono_literals;

constexpr int Processes = 5;
constexpr int FirstPort = 10000;
constexpr int SocketsEach = 19'000;
// Addresses no other test binds: 127.201.<n>.1.
std::string floodAddress(int n) { return "127.201." + std::to_string(n + 1) + ".1"; }

// One flooding process: drops to nobody when started as root, raises its
// open-file limit, binds its share and reports how many binds worked.
class FloodProcess {
 public:
  explicit FloodProcess(int n) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max = std::max<rlim_t>(limit.rlim_max, SocketsEach + 64);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(2);
      }
      int bound = 0;
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, floodAddress(n).c_str(), &at.sin_addr);
      for (int port = FirstPort; port < FirstPort + SocketsEach; ++port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        at.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
          ++bound;
        } else {
          ::close(fd);
        }
      }
      (void)::write(ready[1], &bound, sizeof bound);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    if (pid_ > 0 && ::read(ready[0], &bound_, sizeof bound_) != sizeof bound_) bound_ = 0;
    ::close(ready[0]);
  }
  ~FloodProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FloodProcess(const FloodProcess&) = delete;
  FloodProcess& operator=(const FloodProcess&) = delete;

  pid_t pid() const { return pid_; }
  int bound() const { return bound_; }

 private:
  pid_t pid_ = -1;
  int bound_ = 0;
};

TEST(UdpFlood, EveryReportKeepsTheListenerAndTheFloodsOwners) {
  std::vector<std::unique_ptr<FloodProcess>> flood;
  int bound = 0;
  for (int n = 0; n < Processes; ++n) {
    flood.push_back(std::make_unique<FloodProcess>(n));
    bound += flood.back()->bound();
  }
  if (bound < Processes * SocketsEach * 99 / 100) {
    GTEST_SKIP() << "only " << bound << " of " << Processes * SocketsEach
                 << " UDP sockets could be bound (open-file limit or ports in use)";
  }
  std::map<std::string, pid_t> ownerOf;  // flood address -> its process
  for (int n = 0; n < Processes; ++n) ownerOf[floodAddress(n)] = flood[n]->pid();

  testutil::TestCollector collector;
  testutil::AgentChild agent({{collector.url()}, false});
  ASSERT_TRUE(agent.started());
  constexpr size_t Reports = 2;
  ASSERT_TRUE(collector.waitForRequests(Reports, 30s)) << agent.stderrText();

  const std::vector<testutil::ReceivedRequest> requests = collector.requests();
  for (size_t r = 0; r < Reports; ++r) {
    SCOPED_TRACE("report " + std::to_string(r + 1));
    const nlohmann::json report = nlohmann::json::parse(requests[r].Body, nullptr, false);
    ASSERT_FALSE(report.is_discarded());
    ASSERT_TRUE(report["connections"].is_array()) << requests[r].Body.substr(0, 400);
    bool listener = false;
    size_t floodRows = 0;
    size_t owned = 0;
    for (const nlohmann::json& c : report["connections"]) {
      if (c["status"] == "LISTEN" && c["local_ip"] == "127.0.0.1" && c["local_port"] == collector.port()) {
        listener = c["pid"] == static_cast<int>(::getpid());
      }
      auto it = ownerOf.find(c["local_ip"].get<std::string>());
      if (it == ownerOf.end() || c["status"] != "NONE") continue;
      ++floodRows;
      owned += c["pid"] == static_cast<int>(it->second);
    }
    EXPECT_TRUE(listener) << "the collector's listener is missing or has no owner";
    EXPECT_GE(floodRows, static_cast<size_t>(bound) * 95 / 100);
    EXPECT_GE(owned, static_cast<size_t>(bound) * 95 / 100);
    std::set<int> named;
    if (report["processes"].is_array()) {
      for (const nlohmann::json& p : report["processes"]) named.insert(p["pid"].get<int>());
    }
    for (const auto& process : flood) EXPECT_EQ(1u, named.count(process->pid())) << process->pid();
  }
  agent.signal(SIGTERM);
  EXPECT_NE(-1, agent.waitForExit(20s));
  const std::string log = agent.stderrText();
  EXPECT_EQ(std::string::npos, log.find("Network collection timed out")) << log;
}

}  // namespace
