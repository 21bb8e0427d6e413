// SPDX-License-Identifier: Apache-2.0
// What the agent settles at start-up: the line for an agent that cannot find
// the owners of other users' sockets, the start-up lines in their order, and,
// in the built binary, a root agent that keeps only the two
// capabilities of the owner walk and still finds the owner of a socket held
// by another user.
#include "agent/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent_child.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::AgentChild;

constexpr uid_t Nobody = 65534;

const std::string OwnerWalkLine =
    "Sockets of other users' processes will carry pid 0: the agent needs CAP_SYS_PTRACE and "
    "CAP_DAC_READ_SEARCH to find their owners";

TEST(OwnerWalkMessage, Cases) {
  const CapabilitySet trace = capabilityBit(CAP_SYS_PTRACE);
  const CapabilitySet search = capabilityBit(CAP_DAC_READ_SEARCH);
  const CapabilitySet override = capabilityBit(CAP_DAC_OVERRIDE);
  struct Case {
    const char* Name;
    CapabilitySet Effective;
    bool Line;
  };
  const Case cases[] = {
      {"none", 0, true},
      {"all", ~CapabilitySet{0}, false},
      {"the two", trace | search, false},
      {"only ptrace", trace, true},
      {"only read-search", search, true},
      {"ptrace and override lists the directories too", trace | override, false},
      {"others but not ptrace", search | override | capabilityBit(CAP_KILL), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Line ? std::optional<std::string>(OwnerWalkLine) : std::nullopt, ownerWalkMessage(c.Effective));
  }
}

// A field of /proc/PID/task/TID/status, as text.
std::string statusField(const fs::path& status, const std::string& key) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":\t", 0) == 0) return line.substr(key.size() + 2);
  }
  return "";
}

CapabilitySet hexField(const fs::path& status, const std::string& key) {
  const std::string text = statusField(status, key);
  CapabilitySet value = ~CapabilitySet{0};
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// A process of user nobody that holds a listening TCP socket on loopback
// (sleep, with the socket inherited): its descriptor directory and links are
// another user's. Killed and reaped at the end of the scope.
class ForeignListener {
 public:
  ForeignListener() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    port_ = ntohs(addr.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
          ::setresuid(Nobody, Nobody, Nobody) != 0) {
        ::_exit(126);
      }
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fd);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Every message of `agent` once it has ended its first cycle with a failed
// delivery: all its start-up lines are there by then.
std::vector<std::string> startupThenFirstError(const AgentChild& agent) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<std::string> messages = agent.messages();
    if (std::any_of(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.rfind("Error sending report: ", 0) == 0; })) {
      return messages;
    }
    std::this_thread::sleep_for(50ms);
  }
  return agent.messages();
}

// A line that a cycle may log, as opposed to a start-up line.
bool isCycleLine(const std::string& message) {
  return message == "Disk collection timed out" || message == "Network collection timed out" ||
         message.rfind("Error sending report: ", 0) == 0;
}

size_t countOf(const std::vector<std::string>& messages, const std::string& line) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), line));
}

// Run as root, the agent becomes user 65534 (there is no quill-agent user
// here) with no supplementary groups, keeping CAP_SYS_PTRACE and
// CAP_DAC_READ_SEARCH (with CAP_BPF and CAP_PERFMON, which root holds) only,
// in every thread and every set, with no-new-privileges, and says so in one
// line; with those it still finds the owner of nobody's socket.
TEST(AgentBinary, RootBecomesAnOrdinaryUserKeepingOnlyTheOwnerWalkCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::Result<Capabilities> mine = readCapabilities();
  ASSERT_TRUE(mine.ok());
  if ((mine->Effective & ownerWalkCapabilities()) != ownerWalkCapabilities()) {
    GTEST_SKIP() << "this test itself lacks the two capabilities";
  }
  if (agentUser() != AgentUser{}) GTEST_SKIP() << "a quill-agent user exists here";
  const CapabilitySet keep = keptCapabilities(mine->Permitted);
  EXPECT_EQ(ownerWalkCapabilities() | (mine->Permitted & (capabilityBit(CAP_BPF) | capabilityBit(CAP_PERFMON))), keep);

  ForeignListener listener;
  ASSERT_GT(listener.pid(), 0);
  testutil::TestCollector collector;
  AgentChild agent({.Args = {collector.url()}});
  ASSERT_TRUE(agent.waitReady(10s));

  const fs::path tasks = fs::path("/proc") / std::to_string(agent.pid()) / "task";
  size_t seen = 0;
  for (const fs::directory_entry& task : fs::directory_iterator(tasks)) {
    SCOPED_TRACE(task.path().string());
    const fs::path status = task.path() / "status";
    EXPECT_EQ(keep, hexField(status, "CapEff"));
    EXPECT_EQ(keep, hexField(status, "CapPrm"));
    EXPECT_EQ(keep, hexField(status, "CapBnd"));
    EXPECT_EQ(mine->Inheritable & keep, hexField(status, "CapInh"));
    EXPECT_EQ(0u, hexField(status, "CapAmb"));
    EXPECT_EQ("1", statusField(status, "NoNewPrivs"));
    EXPECT_EQ("65534\t65534\t65534\t65534", statusField(status, "Uid"));
    EXPECT_EQ("65534\t65534\t65534\t65534", statusField(status, "Gid"));
    // No supplementary group: the kernel writes the list as groups each
    // followed by a space, with one space when there are none.
    EXPECT_EQ(" ", statusField(status, "Groups"));
    ++seen;
  }
  EXPECT_GE(seen, 1u);

  // The first report whose socket table was read in time (a loaded machine
  // may make a cycle miss the network deadline: an empty list).
  nlohmann::json report;
  for (size_t count = 1; count <= 3 && !report.is_object(); ++count) {
    ASSERT_TRUE(collector.waitForRequests(count, 15s));
    nlohmann::json r = nlohmann::json::parse(collector.requests()[count - 1].Body, nullptr, false);
    if (r.is_object() && r.contains("connections") && !r["connections"].empty()) report = std::move(r);
  }
  ASSERT_TRUE(report.is_object()) << "no report with a socket table";
  std::vector<int> owners;
  for (const nlohmann::json& c : report.value("connections", nlohmann::json::array())) {
    if (c.value("local_port", 0) == listener.port() && c.value("status", "") == "LISTEN") {
      owners.push_back(c.value("pid", -1));
    }
  }
  EXPECT_EQ(std::vector<int>{listener.pid()}, owners);
  bool named = false;
  for (const nlohmann::json& p : report.value("processes", nlohmann::json::array())) {
    named |= p.value("pid", -1) == listener.pid() && p.value("name", "") == "sleep";
  }
  EXPECT_TRUE(named) << report.dump();

  std::vector<std::string> messages = agent.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(0u, messages[0].rfind("Starting Quill Agent on ", 0)) << messages[0];
  EXPECT_EQ(becameMessage(AgentUser{}, keep), messages[1]);
  for (size_t i = 2; i < messages.size(); ++i) EXPECT_TRUE(isCycleLine(messages[i])) << messages[i];
}

// The user a root agent becomes, from the text of /etc/passwd.
TEST(AgentUserIn, TheQuillAgentLineOrNobody) {
  const struct Case {
    const char* Name;
    const char* Passwd;
    AgentUser Want;
  } cases[] = {
      {"the line", "root:x:0:0:root:/root:/bin/bash\nquill-agent:x:998:997::/nonexistent:/usr/sbin/nologin\n",
       {998, 997}},
      {"last line without a line feed", "root:x:0:0::/:/bin/sh\nquill-agent:x:998:997::/:", {998, 997}},
      {"no such user", "root:x:0:0:root:/root:/bin/bash\nquill:x:998:997::/:/bin/false\n", {}},
      {"a longer name is another user", "quill-agent2:x:998:997::/:/bin/false\n", {}},
      {"root's uid", "quill-agent:x:0:997::/:/bin/false\n", {}},
      {"root's gid", "quill-agent:x:998:0::/:/bin/false\n", {}},
      {"not a number", "quill-agent:x:99x:997::/:/bin/false\n", {}},
      {"too few fields", "quill-agent:x:998\n", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const AgentUser got = agentUserIn(c.Passwd);
    EXPECT_EQ(c.Want.Uid, got.Uid);
    EXPECT_EQ(c.Want.Gid, got.Gid);
  }
}

TEST(BecameMessage, NamesTheUserAndTheKeptCapabilities) {
  const CapabilitySet two = ownerWalkCapabilities();
  EXPECT_EQ("Running as uid 65534, gid 65534, with CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE", becameMessage({}, two));
  EXPECT_EQ("Running as uid 998, gid 997, with CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE, CAP_PERFMON, CAP_BPF",
            becameMessage({998, 997}, two | capabilityBit(CAP_BPF) | capabilityBit(CAP_PERFMON)));
  EXPECT_EQ("Running as uid 65534, gid 65534, with no capabilities", becameMessage({}, 0));
}

TEST(KeptCapabilities, OnlyTheOwnerWalksAndTheIteratorsWhenHeld) {
  const CapabilitySet two = ownerWalkCapabilities();
  const CapabilitySet bpf = capabilityBit(CAP_BPF) | capabilityBit(CAP_PERFMON);
  EXPECT_EQ(two, keptCapabilities(0));
  EXPECT_EQ(two, keptCapabilities(capabilityBit(CAP_SYS_ADMIN) | capabilityBit(CAP_NET_ADMIN)));
  EXPECT_EQ(two | bpf, keptCapabilities(~CapabilitySet{0}));
  EXPECT_EQ(two | capabilityBit(CAP_BPF), keptCapabilities(capabilityBit(CAP_BPF)));
}

// The start-up lines, each once, for agents started in ways that lack
// something. All rows run side by side: each waits for its first cycle.
TEST(AgentBinary, SaysOnceWhatItCannotDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users and limit capabilities";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  if (agentUser() != AgentUser{}) GTEST_SKIP() << "a quill-agent user exists here";
  base::Result<Capabilities> mine = readCapabilities();
  ASSERT_TRUE(mine.ok());
  const CapabilitySet needed = ownerWalkCapabilities() | capabilityBit(CAP_SETPCAP);
  if ((mine->Effective & needed) != needed) GTEST_SKIP() << "this test itself lacks the capabilities it limits";
  testutil::ClosedPort port;
  testutil::TempTree tree;
  const std::string nowhere = (tree.root() / "nowhere").string();
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto with = [](std::vector<std::string> launcher, std::initializer_list<std::string> more) {
    launcher.insert(launcher.end(), more);
    return launcher;
  };
  struct Case {
    const char* Name;
    std::vector<std::string> Launcher;
    std::optional<std::string> HostProc;
    std::vector<std::string> Want;  // the lines after the start-up line, before the first cycle's
  };
  const std::string dropLine = "Cannot drop privileges: prctl PR_CAPBSET_DROP: Operation not permitted";
  const CapabilitySet all = keptCapabilities(mine->Permitted);
  const CapabilitySet bpf = capabilityBit(CAP_BPF) | capabilityBit(CAP_PERFMON);
  const std::string became = becameMessage({}, all);
  // Where the user database has a quill-agent user, the agent becomes it:
  // here in a mount namespace of the agent's own whose /etc/passwd has one.
  const std::string passwd = (tree.root() / "passwd").string();
  {
    std::ifstream in("/etc/passwd");
    std::ofstream out(passwd);
    out << in.rdbuf() << "quill-agent:x:4242:4243:test:/nonexistent:/usr/sbin/nologin\n";
  }
  const std::vector<std::string> withQuillAgentUser = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "mount --bind \"$0\" /etc/passwd && exec \"$@\"", passwd};
  const Case cases[] = {
      {"root", {}, std::nullopt, {became}},
      {"root with a quill-agent user", withQuillAgentUser, std::nullopt, {becameMessage({4242, 4243}, all)}},
      {"nobody without capabilities", asNobody, std::nullopt, {OwnerWalkLine}},
      {"nobody with the two capabilities",
       with(asNobody, {"--inh-caps=+sys_ptrace,+dac_read_search", "--ambient-caps=+sys_ptrace,+dac_read_search"}),
       std::nullopt,
       {}},
      {"root without CAP_SYS_PTRACE",
       {"/usr/bin/setpriv", "--bounding-set=-sys_ptrace"},
       std::nullopt,
       {becameMessage({}, all & ~capabilityBit(CAP_SYS_PTRACE)), OwnerWalkLine}},
      {"root without CAP_BPF and CAP_PERFMON keeps the two",
       {"/usr/bin/setpriv", "--bounding-set=-bpf,-perfmon"},
       std::nullopt,
       {becameMessage({}, all & ~bpf)}},
      {"root without CAP_SETPCAP", {"/usr/bin/setpriv", "--bounding-set=-setpcap"}, std::nullopt, {dropLine, became}},
      // As a container that gives a root agent the two capabilities only:
      // nothing left to drop, but without CAP_SETGID and CAP_SETUID it
      // cannot leave uid 0, and says so.
      {"root already limited to the two",
       {"/usr/bin/setpriv", "--bounding-set=-all,+sys_ptrace,+dac_read_search", "--no-new-privs"},
       std::nullopt,
       {"Cannot drop privileges: setgroups: Operation not permitted"}},
      {"HOST_PROC missing", {}, nowhere,
       {became, "HOST_PROC \"" + nowhere + "\" is not a /proc tree: stat " + nowhere + ": No such file or directory"}},
  };
  std::vector<std::unique_ptr<AgentChild>> agents;
  for (const Case& c : cases) {
    agents.push_back(std::make_unique<AgentChild>(AgentChild::Options{
        .Args = {port.url()}, .Notify = false, .Launcher = c.Launcher, .Env = {{"HOST_PROC", c.HostProc}}}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(agents[i]->started());
    std::vector<std::string> messages = startupThenFirstError(*agents[i]);
    ASSERT_GE(messages.size(), 2u) << agents[i]->stderrText();
    EXPECT_EQ(0u, messages.front().rfind("Starting Quill Agent on ", 0)) << messages.front();
    EXPECT_EQ(0u, messages.back().rfind("Error sending report: ", 0)) << messages.back();
    // The start-up lines end where the first cycle's begin (a loaded machine
    // may make that cycle miss a deadline before its delivery fails).
    auto cycle = std::find_if(messages.begin() + 1, messages.end(), isCycleLine);
    EXPECT_EQ(c.Want, std::vector<std::string>(messages.begin() + 1, cycle));
    for (const std::string& line : c.Want) EXPECT_EQ(1u, countOf(messages, line)) << line;
  }
}

}  // namespace
}  // namespace agent
