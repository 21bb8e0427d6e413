// SPDX-License-Identifier: Apache-2.0
// The service manager's readiness protocol: addresses, datagrams, the three
// notifications of a run, and silence without NOTIFY_SOCKET.
#include "agent/notify.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/environment.h"
#include "tests/agent_child.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for the service manager's.
class NotifyListener {
 public:
  // `address` as sun_path bytes: a path, or "\0name" for an abstract socket.
  explicit NotifyListener(std::string address) : address_(std::move(address)) {
    // A failed socket() leaves fd_ at -1 and bound_ false. Nothing is thrown, so a test has to
    // check bound() before it uses the listener.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // The copy goes by size, not as a C string, because an abstract address starts with a NUL. The
    // address must fit in sun_path; nothing here checks its length.
    std::memcpy(at.sun_path, address_.data(), address_.size());
    // The length covers exactly the address bytes. In an abstract name every counted byte is part
    // of the name, so passing sizeof at would bind a different, zero-padded name that senders of
    // the short one never reach.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0;
  }
  ~NotifyListener() {
    // Closing frees an abstract name at once, but a path's socket file stays on disk, and binding
    // that path again fails until the file is removed.
    if (fd_ >= 0) ::close(fd_);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }

  // The next datagram, or nothing when none comes within `wait`, or when
  // `child` (if given) has exited first.
  std::optional<std::string> next(std::chrono::milliseconds wait, pid_t child = 0) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Each poll lasts at most 100 ms, so a call can overrun its wait by about that much; a
      // silent 200 ms wait takes about two polls.
      if (::poll(&p, 1, 100) == 1) {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // One recv takes one whole datagram, so messages never run together. A failed recv falls
        // through and the loop goes on until the time is up.
        if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      }
      if (child > 0 && ::waitpid(child, &childStatus_, WNOHANG) == child) {
        exited_ = true;
        return drain();
      }
    }
    return std::nullopt;
  }

  bool childExited() const { return exited_; }
  int childStatus() const { return childStatus_; }

 private:
  std::optional<std::string> drain() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
  bool exited_ = false;
  int childStatus_ = 0;
};

std::string abstractName() {
  static int counter = 0;
  // The NUL is built on its own because a literal starting with "\0" would convert to an empty
  // string. The process id keeps parallel runs apart and the counter keeps calls apart: process 42
  // gets "\0quill-notify-test-42-1", then "-2".
  return std::string(1, '\0') + "quill-notify-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

TEST(NotifySocketAddress, NamesPathsAndAbstractSockets) {
  struct Case {
    const char* Name;
    const char* Value;
    std::optional<std::string> Want;
  };
  // Both sides of the size limit: on Linux sun_path has 108 bytes, so 108 slashes are accepted
  // although no room is left for a closing NUL, and 109 are refused.
  const std::string longest(sizeof(sockaddr_un::sun_path), '/');
  const std::string tooLong = longest + "x";
  // The abstract case gives its length, 13, for the NUL and the 12 characters after it; without it
  // the expected string would end at the NUL.
  const Case cases[] = {
      {"unset", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"path", "/run/systemd/notify", "/run/systemd/notify"},
      {"abstract", "@quill/notify", std::string("\0quill/notify", 13)},
      {"bare at sign", "@", std::nullopt},
      {"relative path", "run/notify", std::nullopt},
      {"vsock", "vsock:2:9999", std::nullopt},
      {"fills sun_path", longest.c_str(), longest},
      {"longer than sun_path", tooLong.c_str(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, agent::notifySocketAddress(c.Value));
  }
}

TEST(SendNotify, DeliversOneDatagramToPathAndAbstractSockets) {
  testutil::TempTree tree;
  const std::string path = (tree.root() / "notify").string();
  for (const std::string& address : {path, abstractName()}) {
    SCOPED_TRACE(address[0] == '/' ? "path" : "abstract");
    NotifyListener listener(address);
    ASSERT_TRUE(listener.bound());
    // The listener is bound already, so the datagram waits in its queue and one thread can send
    // first and read afterwards.
    EXPECT_TRUE(agent::sendNotify(address, "WATCHDOG=1"));
    EXPECT_EQ(std::optional<std::string>("WATCHDOG=1"), listener.next(5s));
    // A second read that stays silent shows that the message was sent once.
    EXPECT_EQ(std::nullopt, listener.next(200ms));
  }
}

TEST(SendNotify, FailsQuietlyWithoutAListener) {
  testutil::TempTree tree;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent::sendNotify((tree.root() / "nobody").string(), "READY=1"));
  EXPECT_FALSE(agent::sendNotify(abstractName(), "READY=1"));
  // A path that exists but is no socket must fail just as quietly as a missing one.
  tree.mkdir("directory");
  EXPECT_FALSE(agent::sendNotify((tree.root() / "directory").string(), "READY=1"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Runs ready, two watchdog and stopping of a Notifier made from the
// environment `value` (NOTIFY_SOCKET's value, nullopt: unset) in a child
// process, and gives back what the child wrote to its standard output and
// error together, and its exit status.
struct ChildRun {
  std::string Output;
  // Stays -1 when the pipe cannot be made. WIFEXITED is false for -1, so the callers' checks fail
  // instead of passing on an empty output.
  int Status = -1;
};

ChildRun notifyInChild(const std::optional<std::string>& value) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<const char*> envp;
    // The string has to outlive envp, which holds only a pointer into it.
    const std::string entry = "NOTIFY_SOCKET=" + value.value_or("");
    // Unset and empty differ here: nullopt adds no entry at all, while "" adds "NOTIFY_SOCKET=".
    if (value) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    const agent::Notifier notifier(agent::environmentFrom(envp.data()).NotifySocket);
    notifier.ready();
    notifier.watchdog();
    notifier.watchdog();
    notifier.stopping();
    ::_exit(0);
  }
  ::close(out[1]);
  // The output is read to its end before the wait, since a child blocked on a full pipe would
  // never exit. The end comes only because the parent has closed its own write end.
  ChildRun run;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.Output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, &run.Status, 0);
  return run;
}

TEST(Notify, SendsEachStateInOrder) {
  testutil::TempTree tree;
  const std::string path = (tree.root() / "notify").string();
  const std::string abstract = abstractName();
  struct Case {
    const char* Name;
    std::string Bound;     // sun_path bytes the listener binds
    std::string Variable;  // NOTIFY_SOCKET as the service manager sets it
  };
  // The abstract case swaps the leading NUL for "@", the form an environment variable can carry.
  const Case cases[] = {
      {"path", path, path},
      {"abstract", abstract, "@" + abstract.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    NotifyListener listener(c.Bound);
    ASSERT_TRUE(listener.bound());
    const ChildRun run = notifyInChild(c.Variable);
    EXPECT_EQ("", run.Output);
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0);
    // The child has exited by now, and its datagrams are still queued in the listener. Reading
    // until 200 ms of silence also catches any surplus message.
    std::vector<std::string> got;
    while (auto message = listener.next(200ms)) got.push_back(*message);
    EXPECT_EQ((std::vector<std::string>{"READY=1", "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"}), got);
  }
}

TEST(Notify, WritesNothingWithoutAReachableSocket) {
  testutil::TempTree tree;
  struct Case {
    const char* Name;
    std::optional<std::string> Variable;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"nobody listening", (tree.root() / "nobody").string()},
      {"missing directory", (tree.root() / "missing" / "notify").string()},
      {"unsupported kind", "vsock:2:9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ChildRun run = notifyInChild(c.Variable);
    EXPECT_EQ("", run.Output);
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0);
  }
}

// The real agent under a stand-in service manager: READY after start-up, one
// WATCHDOG after the first cycle (5 s after start), STOPPING after SIGTERM,
// exit status 0, and its standard error holds log lines only.
TEST(NotifyAgent, ReadyWatchdogStoppingOverOneCycle) {
  // Nothing listens on the discard port, so each delivery fails at once.
  testutil::AgentChild agent({{"http://127.0.0.1:9/api/report"}});
  ASSERT_TRUE(agent.started());

  std::vector<std::string> got;
  // Waiting for two messages puts SIGTERM after the first cycle. On a timeout the loop gives up,
  // but the agent is still stopped and its log checked.
  while (got.size() < 2) {
    std::optional<std::string> message = agent.nextNotification(30s);
    if (!message) break;
    got.push_back(*message);
  }
  agent.signal(SIGTERM);
  int status = agent.waitForExit(30s);
  if (status == -1) ADD_FAILURE() << "agent did not stop after SIGTERM";
  while (auto m = agent.nextNotification(200ms)) got.push_back(*m);

  EXPECT_EQ((std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}), got);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ("", agent.stdoutText());
  const std::string err = agent.stderrText();
  int count = 0;
  for (const std::string& message : agent.messages()) {
    ++count;
    EXPECT_EQ(std::string::npos, message.find("unstamped: ")) << message;
  }
  EXPECT_GE(count, 2) << err;
  EXPECT_NE(std::string::npos, err.find(" Shutting down agent...\n")) << err;
  // Each notification text ends in "=1", so finding that here would mean one had leaked into the
  // log.
  EXPECT_EQ(std::string::npos, err.find("=1")) << err;
}

}  // namespace
