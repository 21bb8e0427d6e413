// SPDX-License-Identifier: Apache-2.0
// The built agent binary run as a child process, started the way a service
// manager starts it: no signal blocked, standard output and error in files
// of its own, and NOTIFY_SOCKET naming a readiness socket of the test's (or
// unset). The child is killed and reaped if a test leaves it running, and
// dies with the test should the test die first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "tests/test_util.h"

namespace testutil {

class AgentChild {
 public:
  struct Options {
    std::vector<std::string> Args;  // after the program name
    bool Notify = true;             // false: NOTIFY_SOCKET unset
    // A program (and its arguments) that is started instead and runs the
    // agent itself as its last arguments, e.g. one that sets up a seccomp
    // filter first.
    std::vector<std::string> Launcher{};
    // Variables set (nullopt: unset) in the child's environment only, as a
    // service manager or container runtime would hand them to the agent.
    std::vector<std::pair<std::string, std::optional<std::string>>> Env{};
  };

  explicit AgentChild(Options options);
  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // The next readiness datagram: nothing when none comes within `timeout`,
  // or when the agent has exited and none is left.
  std::optional<std::string> nextNotification(std::chrono::milliseconds timeout);
  // True once the agent has said READY=1 (its stop signals are watched).
  bool waitReady(std::chrono::milliseconds timeout);

  // All the agent has written so far.
  std::string stderrText() const;
  std::string stdoutText() const;
  // Its log messages so far, each without the "YYYY/MM/DD HH:MM:SS " stamp;
  // a line without the stamp is given as "unstamped: <line>". The owner
  // walk's note that its budget ran out is left out: whether it comes says
  // how busy the machine running the tests is, not what the agent did
  // (stderrText() still holds it).
  std::vector<std::string> messages() const;
  // True once at least `count` messages are there (at most `timeout`).
  bool waitForMessages(size_t count, std::chrono::milliseconds timeout) const;

  // The wait status once the agent has ended (at most `timeout`), else -1.
  int waitForExit(std::chrono::milliseconds timeout);
  bool exited() const { return reaped_; }

 private:
  bool reap();

  TempTree tree_;
  std::string outPath_, errPath_;
  base::UniqueFd notify_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The lines an agent started plainly by this process logs right after its
// start-up line about its privileges: started as root, the user it becomes
// and the capabilities it keeps; nothing otherwise.
std::vector<std::string> privilegeNotes();

// Whether `message` (without its stamp) is the owner walk's note that it ran
// out of budget, which a busy test machine may bring at any cycle.
bool isLoadNote(std::string_view message);

}  // namespace testutil
