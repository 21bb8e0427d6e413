// SPDX-License-Identifier: Apache-2.0
// The built agent when it cannot watch its stop signals: the signalfd is
// refused by the kernel (a seccomp filter set up by the deny_signalfd
// launcher answers every signalfd call with an error). The agent must not go
// on with SIGTERM at its default effect, which would kill it in the middle
// of a delivery with no shutdown line; it logs why and exits with status 1
// at start-up, as it does when its timer cannot be made, so that the service
// manager restarts it.
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readings/host_identity.h"
#include "tests/agent_child.h"

namespace {

using namespace std::chrono_literals;

TEST(StopSignals, WithoutASignalDescriptorTheAgentExitsWithStatusOne) {
  struct Case {
    const char* Name;
    int Errno;
  };
  static const Case cases[] = {{"descriptor table full", EMFILE}, {"no kernel memory", ENOMEM}};
  // Nothing listens on the discard port; no cycle may run anyway.
  const std::string url = "http://127.0.0.1:9/api/report";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string err = std::to_string(c.Errno);
    // As a service manager starts it, with no readiness socket.
    testutil::AgentChild agent({.Args = {url}, .Notify = false, .Launcher = {DENY_SIGNALFD, err}});
    ASSERT_TRUE(agent.started());
    // The first cycle would start 5 s after start-up; the agent must be gone
    // long before.
    const int status = agent.waitForExit(4s);
    const std::vector<std::string> messages = agent.messages();
    std::string logged;
    for (const std::string& m : messages) logged += "\n  " + m;
    ASSERT_NE(-1, status) << "the agent kept running without its stop signals; it logged:" << logged;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(1, WEXITSTATUS(status));
    std::vector<std::string> want{"Starting Quill Agent on " + readings::readHostName() + ", Target: " + url};
    for (std::string& note : testutil::privilegeNotes()) want.push_back(std::move(note));
    want.push_back("Cannot watch for stop signals: signalfd: " + std::string(std::strerror(c.Errno)));
    EXPECT_EQ(want, messages);
  }
}

}  // namespace
