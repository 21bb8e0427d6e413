// The built agent end to end: started against a loopback collector, it logs
// its start-up line, posts its first report one period later, and stops in
// order on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "readings/host_identity.h"
#include "tests/test_collector.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent as a child process with its standard output and error on pipes.
// Killed and reaped if a test leaves it running.
class AgentProcess {
 public:
  explicit AgentProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(AGENT_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // The agent starts as a service manager would start it: no signal
      // blocked, no readiness socket.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::unsetenv("NOTIFY_SOCKET");
      ::execv(AGENT_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~AgentProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads standard error until it holds `lines` lines or `timeout` passes.
  const std::string& waitForStderrLines(size_t lines, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (std::count(err_text_.begin(), err_text_.end(), '\n') < static_cast<long>(lines) &&
           Clock::now() < end) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && !readSome(err_, err_text_)) break;
    }
    return err_text_;
  }

  // Waits for the exit (at most `timeout`) and returns the wait status, or -1.
  int waitForExit(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Everything left on both pipes once the agent has exited.
  std::string drainStderr() {
    while (readSome(err_, err_text_)) {
    }
    return err_text_;
  }
  std::string drainStdout() {
    std::string text;
    while (readSome(out_, text)) {
    }
    return text;
  }

 private:
  static bool readSome(int fd, std::string& into) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string err_text_;
};

std::string logLinePattern(const std::string& message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::regex_replace(message, special, R"(\$&)") +
         "\n";
}

TEST(Agent, ReportsOncePerPeriodAndStopsInOrder) {
  testutil::TestCollector collector;
  const std::string url = collector.url();
  const std::string host = readings::readHostName();

  auto start = Clock::now();
  // A second argument is ignored.
  AgentProcess agent({url, "--ignored"});
  ASSERT_TRUE(agent.started());

  std::string startup = agent.waitForStderrLines(1, 10s);
  EXPECT_TRUE(std::regex_match(startup, std::regex(logLinePattern(
                                            "Starting Quill Agent on " + host + ", Target: " + url))))
      << startup;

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

  std::string err = agent.drainStderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(logLinePattern("Starting Quill Agent on " + host + ", Target: " + url) +
                      logLinePattern("Shutting down agent..."))))
      << err;
  EXPECT_EQ("", agent.drainStdout());
}

}  // namespace
