// SPDX-License-Identifier: Apache-2.0
#include "tests/agent_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string_view>
#include <thread>

#include "agent/privileges.h"

namespace testutil {

// Starts the agent binary as a child process and follows it from outside: a datagram socket brings
// its readiness messages, two files collect its output, and waitpid gives its end. The constructor
// binds the socket before it forks, so a message sent right after the start already has a
// receiver. reap() collects the wait status once and records it; signal() and the destructor look
// at that record, so a pid the kernel may have given to another process is not signalled.
// messages() reads the whole error file anew at each call, and waitForMessages() polls it.
std::vector<std::string> privilegeNotes() {
  if (::geteuid() != 0) return {};
  base::Result<agent::Capabilities> mine = agent::readCapabilities();
  if (!mine.ok()) return {};
  return {agent::becameMessage(agent::agentUser(), agent::keptCapabilities(mine->Permitted))};
}

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::string text;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

AgentChild::AgentChild(Options options)
    : outPath_((tree_.root() / "stdout").string()), errPath_((tree_.root() / "stderr").string()) {
  const std::string socketPath = (tree_.root() / "notify").string();
  if (options.Notify) {
    notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // std::string::copy writes no terminator; the zeroed struct and the one byte left free supply
    // it.
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Leaving here keeps pid_ at -1: started() is false, and the destructor has nothing to kill.
    if (!notify_.valid() || ::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  }
  // The pointers borrow the strings of `options`, which outlive the exec. With Launcher {"wrap",
  // "-q"} and Args {"-v"} the child runs: wrap -q AGENT_BINARY -v.
  std::vector<char*> argv;
  for (const std::string& a : options.Launcher) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>(AGENT_BINARY));
  for (const std::string& a : options.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // A signal mask survives exec, so signals blocked in the test would stay blocked in the agent.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.Notify) {
      ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    // Applied after NOTIFY_SOCKET is set or unset, so an entry of that name here has the last
    // word.
    for (const auto& [name, value] : options.Env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

AgentChild::~AgentChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void AgentChild::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool AgentChild::reap() {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs and -1 on an error; both count as not ended.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

std::optional<std::string> AgentChild::nextNotification(std::chrono::milliseconds timeout) {
  if (!notify_.valid()) return std::nullopt;
  const auto end = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    // Whatever is queued comes first, also after the agent has gone.
    ssize_t n = ::recv(notify_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n >= 0) return std::string(buffer, static_cast<size_t>(n));
    if (reap() || Clock::now() >= end) return std::nullopt;
    // Waits in slices of 20 ms, because the child's exit does not wake this poll; the next round
    // notices it through reap(). The timeout can be overrun by about one slice.
    pollfd p{notify_.get(), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

bool AgentChild::waitReady(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    // Each round gets the time that is left, so other messages before READY=1 do not prolong the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    std::optional<std::string> message = nextNotification(left);
    if (!message) return false;
    if (*message == "READY=1") return true;
  }
  return false;
}

std::string AgentChild::stderrText() const { return readFile(errPath_); }
std::string AgentChild::stdoutText() const { return readFile(outPath_); }

bool isLoadNote(std::string_view message) { return message.rfind("Socket owners incomplete: ", 0) == 0; }

std::vector<std::string> AgentChild::messages() const {
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*)");
  const std::string text = stderrText();
  std::vector<std::string> out;
  size_t start = 0;
  // Takes complete lines only: text after the last newline is a line still being written, left for
  // a later call.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    // A match also proves that the line has the 20 characters of the stamp and its space, which
    // the substr(20) calls below rely on.
    if (!std::regex_match(line, stamped)) {
      out.push_back("unstamped: " + line);
    } else if (!isLoadNote(std::string_view(line).substr(20))) {
      out.push_back(line.substr(20));
    }
  }
  return out;
}

bool AgentChild::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  // Counts what messages() returns, so load notes do not count and unstamped lines do.
  while (messages().size() < count) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int AgentChild::waitForExit(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (reap()) return status_;
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testutil
