// SPDX-License-Identifier: Apache-2.0
// The command line and the credential: options answered before anything else
// happens, the collector URL from $CREDENTIALS_DIRECTORY/collector-url, and
// the password gone from the running agent's /proc/PID/cmdline.
#include "agent/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cycle.h"
#include "agent/delivery.h"
#include "agent/log.h"
#include "agent/version.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "readings/host_identity.h"
#include "tests/agent_child.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;

TEST(CommandLine, ClassifiesTheFirstArgumentOnly) {
  struct Case {
    const char* Name;
    std::vector<const char*> Args;  // after the program name
    agent::Invocation Want;
  };
  static const Case Cases[] = {
      {"no argument", {}, agent::Invocation::Run},
      {"a URL", {"https://c.example/api/report"}, agent::Invocation::Run},
      {"an empty argument", {""}, agent::Invocation::Run},
      {"an option after the URL is ignored", {"https://c.example/", "--help"}, agent::Invocation::Run},
      {"--help", {"--help"}, agent::Invocation::Help},
      {"--version", {"--version"}, agent::Invocation::Version},
      {"--version with more", {"--version", "x"}, agent::Invocation::Version},
      {"a short option", {"-h"}, agent::Invocation::Usage},
      {"a lone dash", {"-"}, agent::Invocation::Usage},
      {"a double dash", {"--"}, agent::Invocation::Usage},
      {"an option with a value", {"--help=all"}, agent::Invocation::Usage},
      {"a misspelt option", {"--verison"}, agent::Invocation::Usage},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    std::vector<const char*> argv{"quill-agent"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    argv.push_back(nullptr);
    EXPECT_EQ(c.Want, agent::classifyArguments(static_cast<int>(argv.size() - 1), argv.data()));
  }
}

TEST(CommandLine, HidesThePasswordInPlace) {
  struct Case {
    const char* Name;
    std::string URL;
    std::string Want;
  };
  const Case cases[] = {
      {"user and password", "https://user:s3cret@c.example/api/report", "https://user:xxxxxx@c.example/api/report"},
      {"slash in the password", "https://u:a/b@c.example/", "https://u:xxx@c.example/"},
      {"question mark in the password", "https://u:a?b@c.example/", "https://u:xxx@c.example/"},
      {"hash in the password", "https://u:a#b@c.example/", "https://u:xxx@c.example/"},
      {"at sign in the password", "https://u:a@b@c.example/", "https://u:xxx@c.example/"},
      {"empty password", "https://u:@c.example/", "https://u:@c.example/"},
      {"user without password", "https://user@c.example/", "https://user@c.example/"},
      {"no user information", "https://c.example:8443/api/report", "https://c.example:8443/api/report"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<char> arg(c.URL.begin(), c.URL.end());
    arg.push_back('\0');
    agent::hidePassword(arg.data());
    EXPECT_EQ(c.Want, std::string(arg.data()));
    EXPECT_EQ(c.URL.size(), std::string(arg.data()).size());  // in place, same length
  }
}

TEST(CommandLine, ReadsTheCollectorCredential) {
  struct Case {
    const char* Name;
    std::optional<std::string> Content;  // nullopt: no file
    std::string Want;                    // the URL, or the error's message after "<dir>/collector-url"
    bool Ok;
  };
  const Case cases[] = {
      {"with a line feed", "https://u:p@c.example/api/report\n", "https://u:p@c.example/api/report", true},
      {"without a line feed", "https://c.example/api/report", "https://c.example/api/report", true},
      {"several line feeds", "https://c.example/\n\n\n", "https://c.example/", true},
      {"spaces are kept", " https://c.example/ \n", " https://c.example/ ", true},
      {"empty", "", " is empty", false},
      {"only a line feed", "\n", " is empty", false},
      {"too large", std::string(agent::MaxCredentialSize + 1, 'a'), " is larger than 65536 bytes", false},
      {"at the largest", std::string(agent::MaxCredentialSize, 'a'), std::string(agent::MaxCredentialSize, 'a'),
       true},
      {"missing", std::nullopt, ": No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempTree tree;
    if (c.Content) tree.write("collector-url", *c.Content);
    const std::string path = (tree.root() / "collector-url").string();
    auto got = agent::readCollectorCredential(tree.root().string());
    ASSERT_EQ(c.Ok, got.ok());
    if (c.Ok) {
      EXPECT_EQ(c.Want, *got);
    } else if (c.Content) {
      EXPECT_EQ(path + c.Want, got.error().Message);
    } else {
      EXPECT_EQ("open " + path + c.Want, got.error().Message);
    }
  }
}

TEST(CommandLine, CredentialMayBeALinkButNotADirectory) {
  // A secret mounted by a container runtime is a link into a hidden
  // directory of the same mount.
  testutil::TempTree linked;
  linked.write("..data/collector-url", "https://c.example/api/report\n");
  linked.symlink("collector-url", "..data/collector-url");
  auto got = agent::readCollectorCredential(linked.root().string() + "/");
  ASSERT_TRUE(got.ok()) << got.error().Message;
  EXPECT_EQ("https://c.example/api/report", *got);

  testutil::TempTree directory;
  directory.mkdir("collector-url");
  auto bad = agent::readCollectorCredential(directory.root().string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("open " + (directory.root() / "collector-url").string() + ": not a regular file", bad.error().Message);
}

// The real binary: what each first argument prints and where, its status,
// and that an option starts nothing (no log line).
TEST(CommandLine, OptionsOfTheBinary) {
  const std::string usage = agent::usageText();
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Stdout;
    std::string Stderr;
  };
  const Case cases[] = {
      {"--version", {"--version"}, 0, "quill-agent " + std::string(agent::ProjectVersion) + "\n", ""},
      {"--help", {"--help"}, 0, usage, ""},
      {"--help ignores the rest", {"--help", "https://c.example/"}, 0, usage, ""},
      {"unknown option", {"--verbose"}, 2, "", usage},
      {"short option", {"-v"}, 2, "", usage},
      {"lone dash", {"-"}, 2, "", usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::AgentChild agentChild({.Args = c.Args, .Notify = false});
    ASSERT_TRUE(agentChild.started());
    const int status = agentChild.waitForExit(10s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(c.Status, WEXITSTATUS(status));
    EXPECT_EQ(c.Stdout, agentChild.stdoutText());
    EXPECT_EQ(c.Stderr, agentChild.stderrText());
  }
}

TEST(Version, IsTheProjectVersion) {
  // Three numbers, as the build's project version gives it.
  const std::string version(agent::ProjectVersion);
  EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
  EXPECT_EQ("quill-agent/" + version, std::string(agent::UserAgent));
}

// The request head that a delivery sends, as a bare loopback listener reads
// it, carries "User-Agent: quill-agent/<version>".
TEST(Version, TheUserAgentCarriesIt) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at));
  ASSERT_EQ(0, ::listen(listener.get(), 1));
  ASSERT_EQ(0, ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length));
  // Neither accept nor read waits for ever should the client never come.
  const timeval limit{10, 0};
  ASSERT_EQ(0, ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));

  std::string request;
  std::thread server([&] {
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    while (request.find("\r\n\r\n{}") == std::string::npos) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    static constexpr std::string_view Answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::write(conn.get(), Answer.data(), Answer.size());
  });
  agent::HttpClient client;
  const auto sent = client.send(
      agent::CollectorURL("http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/api/report"), "{}");
  server.join();
  EXPECT_TRUE(sent.ok()) << sent.error().Message;
  const std::string want = "\r\nUser-Agent: quill-agent/" + std::string(agent::ProjectVersion) + "\r\n";
  EXPECT_NE(std::string::npos, request.find(want)) << request;
}

std::string startup(const std::string& url) {
  return agent::startupMessage(readings::readHostName(), agent::CollectorURL(url));
}

// Without an argument the agent takes the URL from the credential; a missing
// or empty one is said once and the built-in URL used. An argument wins.
TEST(CommandLine, CollectorURLFromTheCredential) {
  testutil::ClosedPort port;
  const std::string url = port.url("user:cred-pass@");
  struct Case {
    const char* Name;
    std::optional<std::string> Content;  // nullopt: no file
    std::vector<std::string> Args;
    std::vector<std::string> Want;  // the first messages
  };
  const Case cases[] = {
      {"credential", url + "\n", {}, {startup(url)}},
      {"argument wins", url + "\n", {"https://other.example/"}, {startup("https://other.example/")}},
      {"empty credential", "\n", {},
       {"Cannot read the collector URL: <dir>/collector-url is empty", startup(std::string(agent::ServerURL))}},
      {"missing credential", std::nullopt, {},
       {"Cannot read the collector URL: open <dir>/collector-url: No such file or directory",
        startup(std::string(agent::ServerURL))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempTree credentials;
    if (c.Content) credentials.write("collector-url", *c.Content);
    testutil::AgentChild agentChild(
        {.Args = c.Args, .Notify = false, .Env = {{"CREDENTIALS_DIRECTORY", credentials.root().string()}}});
    ASSERT_TRUE(agentChild.waitForMessages(c.Want.size(), 10s)) << agentChild.stderrText();
    std::vector<std::string> want;
    for (std::string line : c.Want) {
      if (auto at = line.find("<dir>"); at != std::string::npos) line.replace(at, 5, credentials.root().string());
      want.push_back(line);
    }
    std::vector<std::string> got = agentChild.messages();
    got.resize(want.size());
    EXPECT_EQ(want, got);
  }
}

std::string readCmdline(pid_t pid) {
  auto text = base::readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  return text ? *text : std::string();
}

TEST(CommandLine, PasswordNeverInTheRunningAgentsCmdline) {
  testutil::ClosedPort port;
  const std::string password = "pa/ss?w#rd-7Qz";
  const std::string url = port.url("user:" + password + "@");
  testutil::AgentChild agentChild({.Args = {url}, .Notify = false});
  ASSERT_TRUE(agentChild.started());
  // The password is gone before the start-up line is written.
  ASSERT_TRUE(agentChild.waitForMessages(1, 10s)) << agentChild.stderrText();
  const std::string cmdline = readCmdline(agentChild.pid());
  EXPECT_EQ(std::string::npos, cmdline.find(password)) << cmdline;
  std::string masked = url;
  masked.replace(url.find(password), password.size(), std::string(password.size(), 'x'));
  EXPECT_EQ(std::string(AGENT_BINARY) + '\0' + masked + '\0', cmdline);
  // A password with raw reserved characters is no URL: one line says so at
  // start-up; each cycle then fails, its password masked too.
  std::vector<std::string> want = {
      startup(url),
      "Cannot parse the collector URL: the port is not a number from 0 to 65535 (a password with reserved "
      "characters must be percent-encoded: %40 for @, %2F for /, %3F for ?, %23 for #)",
  };
  for (std::string& note : testutil::privilegeNotes()) want.push_back(std::move(note));
  want.push_back("Error sending report: Post \"" + port.url("user:xxxxx@") +
                 "\": URL using bad/illegal format or missing URL");
  ASSERT_TRUE(agentChild.waitForMessages(want.size(), 12s)) << agentChild.stderrText();
  std::vector<std::string> messages = agentChild.messages();
  messages.resize(want.size());
  EXPECT_EQ(want, messages);
  EXPECT_EQ(std::string::npos, readCmdline(agentChild.pid()).find(password));
  EXPECT_EQ(std::string::npos, agentChild.stderrText().find("rd-7Qz"));
}

// The host that the start-up line names is the host that reports go to,
// even when an '@' in the path could be read as the end of a password.
TEST(CommandLine, TheLoggedHostIsTheHostPostedTo) {
  testutil::TestCollector posted, named;
  const std::string url = posted.url("/TAILSECRET@127.0.0.1:" + std::to_string(named.port()) + "/");
  testutil::AgentChild agentChild({.Args = {url}, .Notify = false});
  ASSERT_TRUE(posted.waitForRequests(1, 12s)) << agentChild.stderrText();
  const std::vector<std::string> messages = agentChild.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(startup(url), messages[0]);
  EXPECT_EQ("Starting Quill Agent on ", messages[0].substr(0, 24));
  EXPECT_NE(std::string::npos, messages[0].find("Target: http://127.0.0.1:" + std::to_string(posted.port()) + "/"))
      << messages[0];
  EXPECT_EQ("/TAILSECRET@127.0.0.1:" + std::to_string(named.port()) + "/", posted.requests()[0].Path);
  EXPECT_EQ(0u, named.connections());
}

// The host name is the kernel's, which takes any bytes: set in a UTS
// namespace of the agent's own, one made to forge a line and clear the
// screen stays inside the start-up line.
TEST(CommandLine, AHostileHostNameCannotForgeALogLine) {
  const std::string unshare = "/usr/bin/unshare";
  if (std::system((unshare + " --uts python3 -c '' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "unshare --uts with python3 is not possible here (needs CAP_SYS_ADMIN)";
  }
  testutil::ClosedPort port;
  testutil::AgentChild agentChild(
      {.Args = {port.url()},
       .Notify = false,
       .Launcher = {unshare, "--uts", "python3", "-c",
                    "import os, socket, sys\n"
                    "socket.sethostname(b'evil\\n2026/01/01 00:00:00 Shutting down agent...\\x1b[2J')\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n"}});
  ASSERT_TRUE(agentChild.waitForMessages(1, 10s)) << agentChild.stderrText();
  const std::string text = agentChild.stderrText();
  const std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting Quill Agent on )"
                        R"(evil%0A2026/01/01 00:00:00 Shutting down agent\.\.\.%1B\[2J, Target: )" +
                        std::regex_replace(port.url(), std::regex(R"([.])"), R"(\.)") + "\n");
  EXPECT_TRUE(std::regex_search(text, want)) << text;
  EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
  // Every line is stamped by the agent: none begins with the forged stamp.
  for (const std::string& message : agentChild.messages()) {
    EXPECT_EQ(std::string::npos, message.find("unstamped")) << message;
    EXPECT_NE(0u, message.find("2026/01/01")) << message;
  }
}

}  // namespace
