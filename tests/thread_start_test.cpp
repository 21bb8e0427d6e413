// SPDX-License-Identifier: Apache-2.0
// The built agent where the kernel refuses new threads the way container
// runtimes do: clone3 answered with ENOSYS or EPERM must still give the
// reports of a normal run (glibc starts threads with clone once clone3 says
// ENOSYS), and where no thread can start at all, each worker kind says so
// once, with the reason, and the reports carry no disks, sockets or owners.
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Whether this process may install a seccomp filter for a program it runs.
bool filtersWork() {
  testutil::AgentChild probe(
      {.Args = {}, .Notify = false, .Launcher = {REFUSE_CALLS, "--errno", "EPERM", "getppid", "--", "/bin/true"}});
  return probe.started() && probe.waitForExit(10s) == 0;
}

// What a report tells of the readings that run on workers.
struct Readings {
  bool DiskPresent = false;
  std::set<std::string> Partitions;  // "mount device"
  bool ConnectionsPresent = false;
  bool ProcessesPresent = false;
  std::vector<int> CollectorOwners;  // owners of the collector's listening socket
};

Readings readingsOf(const std::string& body, int collectorPort) {
  Readings r;
  const nlohmann::json report = nlohmann::json::parse(body, nullptr, false);
  if (!report.is_object()) return r;
  if (report.contains("disk_usage") && report["disk_usage"].is_array()) {
    r.DiskPresent = true;
    for (const nlohmann::json& d : report["disk_usage"]) {
      r.Partitions.insert(d.value("mount", "") + " " + d.value("device", ""));
    }
  }
  if (report.contains("connections") && report["connections"].is_array()) {
    r.ConnectionsPresent = true;
    for (const nlohmann::json& c : report["connections"]) {
      if (c.value("local_port", 0) == collectorPort && c.value("status", "") == "LISTEN") {
        r.CollectorOwners.push_back(c.value("pid", -1));
      }
    }
  }
  r.ProcessesPresent = report.contains("processes") && report["processes"].is_array();
  return r;
}

size_t countOf(const std::vector<std::string>& messages, const std::string& line) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), line));
}

TEST(ThreadStart, RefusedClone3StillGivesTheReportsOfANormalRun) {
  if (!filtersWork()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  struct Case {
    const char* Name;
    std::vector<std::string> Launcher;  // empty: the normal run
    bool FilterOff = false;             // QUILL_SYSCALL_FILTER=off
  };
  auto refusing = [](const char* err, const char* calls) {
    return std::vector<std::string>{REFUSE_CALLS, "--errno", err, calls, "--"};
  };
  const Case cases[] = {
      {"normal run", {}},
      {"clone3 ENOSYS", refusing("ENOSYS", "clone3")},
      {"clone3 EPERM", refusing("EPERM", "clone3")},
      // Without the allow-list (which answers clone3 with ENOSYS too), the
      // filter set up before the first thread does it alone.
      {"clone3 EPERM, the allow-list off", refusing("EPERM", "clone3"), true},
  };
  // Side by side: each waits for its first report.
  std::vector<std::unique_ptr<testutil::TestCollector>> collectors;
  std::vector<std::unique_ptr<testutil::AgentChild>> agents;
  for (const Case& c : cases) {
    collectors.push_back(std::make_unique<testutil::TestCollector>());
    testutil::AgentChild::Options options{.Args = {collectors.back()->url()}, .Notify = false, .Launcher = c.Launcher};
    if (c.FilterOff) options.Env = {{"QUILL_SYSCALL_FILTER", "off"}};
    agents.push_back(std::make_unique<testutil::AgentChild>(std::move(options)));
  }
  std::vector<Readings> seen;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    ASSERT_TRUE(agents[i]->started());
    // A loaded machine may make a cycle miss a deadline: the first of three
    // reports that has its socket table counts.
    Readings r;
    // The owner walk has a budget too: the first report that names the
    // collector's owner counts.
    const std::vector<int> owned{::getpid()};
    for (size_t count = 1; count <= 3 && r.CollectorOwners != owned; ++count) {
      ASSERT_TRUE(collectors[i]->waitForRequests(count, 20s)) << agents[i]->stderrText();
      r = readingsOf(collectors[i]->requests()[count - 1].Body, collectors[i]->port());
    }
    seen.push_back(r);
    for (const std::string& m : agents[i]->messages()) {
      EXPECT_EQ(std::string::npos, m.find("Cannot start the")) << m;
    }
  }
  const Readings& normal = seen[0];
  ASSERT_TRUE(normal.DiskPresent);
  ASSERT_TRUE(normal.ConnectionsPresent);
  EXPECT_EQ(std::vector<int>{::getpid()}, normal.CollectorOwners);
  for (size_t i = 1; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_TRUE(seen[i].DiskPresent);
    EXPECT_EQ(normal.Partitions, seen[i].Partitions);
    EXPECT_TRUE(seen[i].ConnectionsPresent);
    EXPECT_EQ(normal.ProcessesPresent, seen[i].ProcessesPresent);
    EXPECT_EQ(std::vector<int>{::getpid()}, seen[i].CollectorOwners);
  }
}

TEST(ThreadStart, NoThreadAtAllIsSaidOnceForEachWorker) {
  if (!filtersWork()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  testutil::TestCollector collector;
  testutil::AgentChild agent({.Args = {collector.url()},
                              .Notify = false,
                              .Launcher = {REFUSE_CALLS, "--errno", "EPERM", "clone3,clone", "--"}});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(collector.waitForRequests(2, 25s)) << agent.stderrText();
  for (const testutil::ReceivedRequest& request : collector.requests()) {
    const Readings r = readingsOf(request.Body, collector.port());
    EXPECT_FALSE(r.DiskPresent) << request.Body;
    EXPECT_FALSE(r.ConnectionsPresent) << request.Body;
    EXPECT_FALSE(r.ProcessesPresent) << request.Body;
  }
  const std::vector<std::string> messages = agent.messages();
  EXPECT_EQ(1u, countOf(messages, "Cannot start the disk worker: Operation not permitted")) << agent.stderrText();
  EXPECT_EQ(1u, countOf(messages, "Cannot start the network worker: Operation not permitted")) << agent.stderrText();
}

}  // namespace
