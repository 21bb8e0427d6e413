// SPDX-License-Identifier: Apache-2.0
// The agent's own system call filter, installed in a forked child exactly as
// the agent installs it: the calls that reach into other processes, mount,
// load programs or run others fail with EPERM (the same calls in a child
// without the filter fail otherwise, or work), clone3 says ENOSYS, and a
// whole cycle (every reading on its workers, delivery over TLS through a
// redirect) still runs under it. And the built binary: its Seccomp line, and
// the setting that turns the filter off.
#include "agent/syscall_filter.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cycle.h"
#include "agent/collector_url.h"
#include "agent/delivery.h"
#include "readings/host_identity.h"
#include "tests/agent_child.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

constexpr int FilterFailed = -1000;  // the child could not install the filter

// What `call` gives (0, or the errno of its failure) in a forked child,
// with the agent's filters installed first when `confined`.
int inChild(bool confined, const std::function<int()>& call) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return FilterFailed;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    int result = FilterFailed;
    if (!confined || (agent::answerClone3WithEnosys().ok() && agent::confineSystemCalls().ok())) result = call();
    (void)!::write(pipeFds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int result = FilterFailed;
  if (pid < 0 || ::read(pipeFds[0], &result, sizeof result) != sizeof result) result = FilterFailed;
  ::close(pipeFds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return result;
}

int errnoOf(long rc) { return rc < 0 ? errno : 0; }

// A process number above the kernel's limit: no such process.
constexpr pid_t NoSuchProcess = 4194304 + 7;

bool filtersWork() {
  return inChild(true, [] { return 0; }) == 0;
}

TEST(SyscallFilter, RefusesWhatTheCycleNeverDoes) {
  if (!filtersWork()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  struct Case {
    const char* Name;
    std::function<int()> Call;
    int Confined;          // what the call gives under the filter
    bool Control = true;   // also run without the filter: it must give something else
  };
  const Case cases[] = {
      {"ptrace PTRACE_PEEKDATA", [] { return errnoOf(::ptrace(PTRACE_PEEKDATA, ::getppid(), nullptr, nullptr)); }, EPERM},
      {"ptrace PTRACE_SEIZE",
       [] { return errnoOf(::syscall(SYS_ptrace, PTRACE_SEIZE, NoSuchProcess, nullptr, nullptr)); }, EPERM},
      {"process_vm_readv", [] { return errnoOf(::process_vm_readv(::getppid(), nullptr, 0, nullptr, 0, 0)); }, EPERM},
      {"process_vm_writev", [] { return errnoOf(::process_vm_writev(::getppid(), nullptr, 0, nullptr, 0, 0)); }, EPERM},
      {"pidfd_getfd", [] { return errnoOf(::syscall(SYS_pidfd_getfd, -1, 0, 0)); }, EPERM},
      {"open_by_handle_at", [] { return errnoOf(::syscall(SYS_open_by_handle_at, -1, nullptr, O_RDONLY)); }, EPERM},
      {"mount", [] { return errnoOf(::mount("none", "/nonexistent/quill-filter-test", "tmpfs", 0, nullptr)); }, EPERM},
      {"bpf BPF_PROG_LOAD", [] { return errnoOf(::syscall(SYS_bpf, BPF_PROG_LOAD, nullptr, 0)); }, EPERM},
      {"kexec_file_load", [] { return errnoOf(::syscall(SYS_kexec_file_load, -1, -1, 0, "", 0)); }, EPERM, false},
      {"execve",
       [] {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         return errnoOf(::execve("/bin/true", argv, nullptr));
       },
       EPERM, false},
      {"unshare", [] { return errnoOf(::unshare(CLONE_NEWUSER)); }, EPERM},
      {"a raw packet socket", [] {
         const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
         if (fd >= 0) ::close(fd);
         return errnoOf(fd);
       }, EPERM},
      {"kill of another process", [] { return errnoOf(::kill(NoSuchProcess, SIGTERM)); }, EPERM},
      {"tgkill of another process", [] { return errnoOf(::syscall(SYS_tgkill, NoSuchProcess, NoSuchProcess, 0)); }, EPERM},
      {"clone3", [] { return errnoOf(::syscall(SYS_clone3, nullptr, 0)); }, ENOSYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Confined, inChild(true, c.Call));
    if (c.Control) {
      EXPECT_NE(c.Confined, inChild(false, c.Call));
    }
  }
}

TEST(SyscallFilter, LetsThroughWhatTheCycleDoes) {
  if (!filtersWork()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  struct Case {
    const char* Name;
    std::function<int()> Call;
  };
  const Case cases[] = {
      // The BPF owner iterator's one command reaches the kernel, which finds
      // its argument wrong.
      {"bpf BPF_ITER_CREATE", [] {
         const long rc = ::syscall(SYS_bpf, 33, nullptr, 0);
         return rc < 0 && errno != EPERM ? 0 : -1;
       }},
      {"the null signal", [] { return errnoOf(::kill(::getppid(), 0)); }},
      {"a thread", [] {
         try {
           std::thread([] {}).join();
           return 0;
         } catch (const std::system_error& e) {
           return e.code().value();
         }
       }},
      {"a thread after clone3 says ENOSYS", [] {
         pthread_t thread;
         int rc = ::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
         if (rc == 0) ::pthread_join(thread, nullptr);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(0, inChild(true, c.Call));
  }
  // A forked process: only a sanitizer's runtime may make one.
  const int forked = inChild(true, [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return errnoOf(pid);
  });
  EXPECT_EQ(Sanitized ? 0 : EPERM, forked);
}

// Two whole cycles in a confined child: the host's readings on their workers
// and a delivery over TLS through a 307 redirect to a collector of the
// parent's. The child is forked before any thread of this process exists.
TEST(SyscallFilter, AWholeCycleRunsUnderIt) {
  if (!filtersWork()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  testutil::TempTree tree;
  const testutil::TestCertificates certs = testutil::makeTestCertificates(tree.root());
  ASSERT_FALSE(certs.CAFile.empty()) << "openssl could not make the test certificates";
  const std::string errPath = (tree.root() / "stderr").string();

  int urlPipe[2];
  ASSERT_EQ(0, ::pipe2(urlPipe, O_CLOEXEC));
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(urlPipe[1]);
    char url[256] = {};
    if (::read(urlPipe[0], url, sizeof url - 1) <= 0) ::_exit(3);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(err, STDERR_FILENO);
    // Start-up as the agent does it, then the filter.
    if (!agent::answerClone3WithEnosys().ok()) ::_exit(4);
    agent::DeliveryOptions options;
    options.CAFile = certs.CAFile;
    agent::HttpClient client(options);
    const agent::CollectorURL target{std::string(url)};
    const std::string hostName = readings::readHostName();
    const readings::HostTree hostTree;
    const agent::CycleSources sources = agent::CycleSources::host(hostTree);
    if (!agent::confineSystemCalls().ok()) ::_exit(5);
    for (int cycle = 0; cycle < 2; ++cycle) {
      agent::runCycle(hostName, sources, [&](std::string_view b) { agent::deliverReport(client, target, b); });
    }
    // Without the exit handlers: the sanitizers' own end-of-run checks are
    // the parent's business.
    ::_exit(0);
  }
  ::close(urlPipe[0]);
  ASSERT_GT(child, 0);

  testutil::TestCollector::Options o;
  o.Tls = true;
  o.CertFile = certs.CertFile;
  o.KeyFile = certs.KeyFile;
  o.RedirectStatus = 307;
  o.RedirectCount = 1;
  testutil::TestCollector collector(o);
  const std::string url = collector.url();
  ASSERT_EQ(static_cast<ssize_t>(url.size()), ::write(urlPipe[1], url.data(), url.size()));
  ::close(urlPipe[1]);

  int status = -1;
  for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  std::ifstream errFile(errPath);
  const std::string logged((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status)) << "the confined cycles did not end; they logged:\n" << logged;
  ASSERT_EQ(0, WEXITSTATUS(status)) << logged;
  EXPECT_EQ(std::string::npos, logged.find("Error sending report")) << logged;

  // Each report came through the redirect; one of them (a loaded machine may
  // make a cycle miss a deadline) has every reading.
  std::vector<testutil::ReceivedRequest> requests = collector.requests();
  std::vector<std::string> reports;
  for (const testutil::ReceivedRequest& r : requests) {
    if (r.Path != "/api/report") reports.push_back(r.Body);
  }
  ASSERT_EQ(2u, reports.size());
  bool whole = false;
  for (const std::string& body : reports) {
    const nlohmann::json report = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(report.is_object()) << body;
    bool ownsListener = false;
    if (report["connections"].is_array()) {
      for (const nlohmann::json& c : report["connections"]) {
        ownsListener |= c.value("local_port", 0) == collector.port() && c.value("status", "") == "LISTEN" &&
                        c.value("pid", 0) == ::getpid();
      }
    }
    whole |= report["disk_usage"].is_array() && !report["disk_usage"].empty() && ownsListener &&
             report["processes"].is_array();
  }
  EXPECT_TRUE(whole) << reports.front();
}

// The Seccomp fields of a process's status.
std::pair<std::string, int> seccompOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string mode;
  int filters = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Seccomp:\t", 0) == 0) mode = line.substr(9);
    if (line.rfind("Seccomp_filters:\t", 0) == 0) filters = std::stoi(line.substr(17));
  }
  return {mode, filters};
}

TEST(SyscallFilter, TheBinaryRunsFilteredUnlessTurnedOff) {
  if (!filtersWork()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  const int inherited = seccompOf(::getpid()).second;
  if (inherited < 0) GTEST_SKIP() << "the kernel shows no Seccomp_filters line";
  testutil::ClosedPort port;
  struct Case {
    const char* Name;
    std::optional<std::string> Setting;
    std::vector<std::string> Launcher;
    int Filters;  // those above this process's: the agent's own and a launcher's
    std::optional<std::string> Line;  // said once at start
  };
  auto refusing = [](const char* calls) {
    return std::vector<std::string>{REFUSE_CALLS, "--errno", "EPERM", calls, "--"};
  };
  const Case cases[] = {
      {"unset", std::nullopt, {}, 2, std::nullopt},
      {"on", "on", {}, 2, std::nullopt},
      {"off", "off", {}, 1, "The system call filter is off (QUILL_SYSCALL_FILTER=off)"},
      // A profile that refuses the seccomp call but lets prctl through: the
      // filters still go on (the agent has one thread then).
      {"seccomp refused", std::nullopt, refusing("seccomp"), 3, std::nullopt},
      {"seccomp and prctl refused", std::nullopt, refusing("seccomp,prctl"), 1,
       "Cannot confine system calls: prctl PR_SET_NO_NEW_PRIVS: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::ScopedEnv env("QUILL_SYSCALL_FILTER", c.Setting);
    testutil::AgentChild agent({.Args = {port.url()}, .Notify = true, .Launcher = c.Launcher});
    ASSERT_TRUE(agent.waitReady(10s)) << agent.stderrText();
    // The allow-list comes right after the readiness notification.
    std::pair<std::string, int> seen;
    for (int i = 0; i < 100; ++i) {
      seen = seccompOf(agent.pid());
      if (seen.second == inherited + c.Filters) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ("2", seen.first);
    EXPECT_EQ(inherited + c.Filters, seen.second);
    // The line comes with the filter, right after the readiness notification.
    std::vector<std::string> messages = agent.messages();
    for (int i = 0; i < 100 && c.Line && std::count(messages.begin(), messages.end(), *c.Line) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      messages = agent.messages();
    }
    for (const std::string& line : {std::string("The system call filter is off (QUILL_SYSCALL_FILTER=off)"),
                                   std::string("Cannot confine system calls: ")}) {
      const auto saying = std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return m.rfind(line, 0) == 0; });
      EXPECT_EQ(c.Line && c.Line->rfind(line, 0) == 0 ? 1 : 0, saying) << agent.stderrText();
    }
    if (c.Line) {
      EXPECT_EQ(1, std::count(messages.begin(), messages.end(), *c.Line)) << agent.stderrText();
    }
    agent.signal(SIGTERM);
    EXPECT_NE(-1, agent.waitForExit(20s));
  }
}

}  // namespace
