// SPDX-License-Identifier: Apache-2.0
// The built agent end to end: started against a loopback collector, it logs
// its start-up line, posts its first report one period later, and stops in
// order on SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readings/host_identity.h"
#include "tests/agent_child.h"
#include "tests/test_collector.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string logLinePattern(const std::string& message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::regex_replace(message, special, R"(\$&)") +
         "\n";
}

// The owner walk's note that its budget ran out, which a busy test machine
// may bring in any cycle.
const std::string loadNotes = R"((?:\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Socket owners incomplete: [^\n]*\n)*)";

TEST(Agent, ReportsOncePerPeriodAndStopsInOrder) {
  testutil::TestCollector collector;
  const std::string url = collector.url();
  const std::string host = readings::readHostName();

  auto start = Clock::now();
  // A second argument is ignored. No readiness socket: the agent runs as it
  // would by hand.
  testutil::AgentChild agent({{url, "--ignored"}, false});
  ASSERT_TRUE(agent.started());

  // The start-up line, then, started as root, the one saying what the agent
  // became.
  std::string startPattern = logLinePattern("Starting Quill Agent on " + host + ", Target: " + url);
  for (const std::string& note : testutil::privilegeNotes()) startPattern += logLinePattern(note);
  agent.waitForMessages(1 + testutil::privilegeNotes().size(), 10s);
  std::string startup = agent.stderrText();
  EXPECT_TRUE(std::regex_match(startup, std::regex(startPattern))) << startup;

  ASSERT_TRUE(collector.waitForRequests(1, 15s));
  auto firstReport = Clock::now() - start;
  agent.signal(SIGTERM);

  EXPECT_GE(firstReport, 4500ms);
  EXPECT_LT(firstReport, 12s);

  std::vector<testutil::ReceivedRequest> requests = collector.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].Method);
  EXPECT_EQ("/api/report", requests[0].Path);
  EXPECT_EQ("application/json", requests[0].ContentType);
  EXPECT_EQ(0u, requests[0].Body.find("{\"hostname\":")) << requests[0].Body;

  int status = agent.waitForExit(20s);
  ASSERT_NE(-1, status) << "the agent did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  std::string err = agent.stderrText();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(startPattern + loadNotes + logLinePattern("Shutting down agent..."))))
      << err;
  EXPECT_EQ("", agent.stdoutText());
}

}  // namespace
