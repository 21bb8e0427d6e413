// SPDX-License-Identifier: Apache-2.0
// The socket tables through sock_diag against the text tables, on the same
// sockets at the same moment: busy tables made by the test in a network
// namespace of its own (so that no other program's sockets come and go
// between the two readings), with listeners sharing a port, IPv4 and IPv6,
// IPv4-mapped peers, request sockets (SYN_RECV), TIME_WAIT entries and UDP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/workers.h"
#include "readings/socket_diag.h"
#include "readings/socket_table.h"
#include "tests/support.h"

namespace {

using readings::SocketLine;
using readings::TableSource;

// Exit codes of the forked child.
constexpr int ChildSkipped = 77;

bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Moves the calling process into a network namespace of its own with the
// loopback up; as another user than root, inside a user namespace of its
// own. An empty text when that worked, else why not.
std::string enterOwnNetwork() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare: " + std::string(std::strerror(errno));
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "uid_map: " + std::string(std::strerror(errno));
    }
  } else if (::unshare(CLONE_NEWNET) != 0) {
    return "unshare: " + std::string(std::strerror(errno));
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return up ? "" : "loopback up: " + std::string(std::strerror(errno));
}

// Sockets of one process, made and held by it.
class Shape {
 public:
  int Failures = 0;
  std::vector<int> Fds;

  int keep(int fd) {
    if (fd < 0) ++Failures;
    else Fds.push_back(fd);
    return fd;
  }

  static int family(const sockaddr_in&) { return AF_INET; }
  static int family(const sockaddr_in6&) { return AF_INET6; }

  static sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  static sockaddr_in6 v6(const char* ip, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
  }

  template <class Addr>
  int listener(const Addr& at, bool reusePort = false, int deferAccept = 0) {
    int fd = ::socket(family(at), SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (deferAccept > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferAccept, sizeof deferAccept);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4096) != 0) {
      ::close(fd);
      fd = -1;
    }
    return keep(fd);
  }

  // `pairs` connections to the listener `lfd` at `to`: the client ends,
  // and the accepted ends unless `accept` is false.
  template <class Addr>
  void connect(int lfd, const Addr& to, size_t pairs, bool accept = true) {
    for (size_t i = 0; i < pairs; ++i) {
      int c = ::socket(family(to), SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(c);
        ++Failures;
        continue;
      }
      keep(c);
      if (accept) keep(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }

  // `count` connections closed by the client first: TIME_WAIT entries.
  void timeWait(int lfd, const sockaddr_in& to, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(c);
        ++Failures;
        continue;
      }
      int a = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(c);
      if (a >= 0) {
        char byte;
        pollfd p{a, POLLIN, 0};
        ::poll(&p, 1, 1000);
        (void)::read(a, &byte, 1);
        ::close(a);
      }
    }
  }

  template <class Addr>
  void udp(const Addr& at, const Addr* peer = nullptr) {
    int fd = ::socket(family(at), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        (peer != nullptr && ::connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0)) {
      ::close(fd);
      fd = -1;
    }
    keep(fd);
  }
};

// Opens about `sockets` sockets of every kind the tables list, from port
// `base` on, in the calling process.
void makeShape(Shape& s, size_t sockets, uint16_t base) {
  const auto any4 = Shape::v4("0.0.0.0", base);
  const auto lo4 = Shape::v4("127.0.0.1", base);
  const int l4 = s.listener(any4);
  // Two listeners on one port, one row.
  s.listener(Shape::v4("127.0.0.2", static_cast<uint16_t>(base + 1)), true);
  s.listener(Shape::v4("127.0.0.2", static_cast<uint16_t>(base + 1)), true);
  // Dual-stack IPv6 listener with IPv4-mapped and IPv6 peers.
  const int l6 = s.listener(Shape::v6("::", static_cast<uint16_t>(base + 2)));
  // Request sockets: the handshake is done but no data came, so the
  // listener keeps them as SYN_RECV.
  const int deferred = s.listener(Shape::v4("127.0.0.3", static_cast<uint16_t>(base + 3)), false, 30);
  s.connect(deferred, Shape::v4("127.0.0.3", static_cast<uint16_t>(base + 3)), 20, false);
  s.timeWait(l4, lo4, 50);
  s.connect(l6, Shape::v6("::ffff:127.0.0.1", static_cast<uint16_t>(base + 2)), 50);
  const size_t udp = sockets / 5;
  for (size_t i = 0; i < udp; ++i) {
    const uint16_t port = static_cast<uint16_t>(base + 10 + i);
    if (i % 2 == 0) {
      s.udp(Shape::v4("127.0.0.1", port));
    } else if (i % 10 == 1) {
      const auto peer = Shape::v6("::1", base);
      s.udp(Shape::v6("::1", port), &peer);
    } else {
      s.udp(Shape::v6("::", port));
    }
  }
  const size_t pairs = (sockets - s.Fds.size()) / 2;
  s.connect(l4, lo4, pairs * 3 / 4);
  s.connect(l6, Shape::v6("::1", static_cast<uint16_t>(base + 2)), pairs - pairs * 3 / 4);
}

std::string describe(const SocketLine& line) {
  char text[200];
  char local[readings::AddressTextSize + 1] = {};
  char remote[readings::AddressTextSize + 1] = {};
  readings::formatAddress(line.Key.Local, local);
  readings::formatAddress(line.Key.Remote, remote);
  std::snprintf(text, sizeof text, "%s %s:%u %s:%u %s inode %llu",
                line.Key.Type == readings::SocketType::Stream ? "tcp" : "udp", local, line.Key.LocalPort, remote,
                line.Key.RemotePort, std::string(readings::statusText(line.Key)).c_str(),
                static_cast<unsigned long long>(line.Inode));
  return text;
}

// What the child found: "" when the two sources agreed, else the first
// differences.
std::string compareSources(size_t sockets) {
  // Shares of at most 8,000 sockets: each fits the usual limit of open
  // files; the first process's is this one's, the others' forked holders'.
  constexpr size_t Share = 8'000;
  const size_t processes = (sockets + Share - 1) / Share;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<pid_t> holders;
  for (size_t p = 1; p < processes; ++p) {
    pid_t holder = ::fork();
    if (holder == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      Shape mine;
      makeShape(mine, sockets / processes, static_cast<uint16_t>(2000 + 5000 * p));
      char byte = mine.Failures == 0 ? 'y' : 'n';
      (void)::write(ready[1], &byte, 1);
      ::pause();
      ::_exit(0);
    }
    if (holder > 0) holders.push_back(holder);
  }
  Shape shape;
  makeShape(shape, sockets / processes, 2000);
  bool allReady = holders.size() + 1 == processes;
  for (size_t p = 0; p < holders.size(); ++p) {
    char byte = 'n';
    allReady &= ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  }
  std::string problem;
  if (shape.Failures != 0 || !allReady) problem = "could not open every socket of the shape";

  if (problem.empty()) {
    auto text = readings::readSocketLines(readings::HostTree{}, TableSource::Text);
    auto diag = readings::readSocketLines(readings::HostTree{}, TableSource::SockDiag);
    if (!text || !diag) {
      problem = "reading failed: " + (text ? diag.error().Message : text.error().Message);
    } else if (text->size() < sockets * 9 / 10) {
      problem = "only " + std::to_string(text->size()) + " text rows";
    } else if (*text != *diag) {
      problem = std::to_string(text->size()) + " text rows, " + std::to_string(diag->size()) + " dumped";
      size_t shown = 0;
      for (size_t i = 0; i < std::max(text->size(), diag->size()) && shown < 5; ++i) {
        std::string a = i < text->size() ? describe((*text)[i]) : "-";
        std::string b = i < diag->size() ? describe((*diag)[i]) : "-";
        if (a != b) problem += "\n  row " + std::to_string(i) + ": text " + a + " | dump " + b, ++shown;
      }
    }
  }
  if (problem.empty()) {
    // The whole reading, owners included.
    readings::SocketReadOptions text, diag;
    text.Source = TableSource::Text;
    diag.Source = TableSource::SockDiag;
    // Complete walks, however busy the machine: a walk cut short by its
    // budget would leave different owners out of the two.
    text.OwnerBudget = diag.OwnerBudget = std::chrono::minutes(2);
    auto a = testutil::listInetSockets(readings::HostTree{}, text);
    auto b = testutil::listInetSockets(readings::HostTree{}, diag);
    if (!a || !b) {
      problem = "listing failed";
    } else if (*a != *b) {
      problem = "the entries differ: " + std::to_string(a->size()) + " from text, " + std::to_string(b->size());
      for (size_t i = 0; i < std::min(a->size(), b->size()); ++i) {
        if ((*a)[i] == (*b)[i]) continue;
        problem += "; first at " + std::to_string(i) + ": pid " + std::to_string((*a)[i].Pid) + " against " +
                   std::to_string((*b)[i].Pid);
        break;
      }
    } else {
      size_t owned = 0;
      for (const auto& e : *a) owned += e.Pid != 0;
      if (owned < sockets / 2) problem = "only " + std::to_string(owned) + " rows owned";
    }
  }
  for (pid_t holder : holders) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  return problem;
}

// Runs compareSources in a forked child in its own network namespace.
void expectSourcesAgree(size_t sockets) {
  int out[2];
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (std::string why = enterOwnNetwork(); !why.empty()) {
      std::printf("skip: no network namespace of our own: %s\n", why.c_str());
      std::fflush(stdout);
      ::_exit(ChildSkipped);
    }
    std::string problem = compareSources(sockets);
    std::fputs(problem.c_str(), stdout);
    std::fflush(stdout);
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << said;
  if (WEXITSTATUS(status) == ChildSkipped) GTEST_SKIP() << said;
  EXPECT_EQ(0, WEXITSTATUS(status)) << said;
}

TEST(SocketDiag, EqualsTheTextTablesAt10kSockets) { expectSourcesAgree(10'000); }
TEST(SocketDiag, EqualsTheTextTablesAt50kSockets) { expectSourcesAgree(50'000); }

// The check at start-up: where the kernel has the diagnostics it finds
// them; an answer of any kind never fails the reading, which falls back to
// the text tables.
TEST(SocketDiag, ProbeAnswersForEveryTable) {
  auto diag = readings::SocketDiag::open();
  if (!diag && readings::socketDiagUnavailable(diag.error().Errno)) GTEST_SKIP() << diag.error().Message;
  ASSERT_TRUE(diag.ok());
  base::Status probed = diag->probe();
  if (!probed.ok() && readings::socketDiagUnavailable(probed.error().Errno)) GTEST_SKIP() << probed.error().Message;
  EXPECT_TRUE(probed.ok()) << probed.error().Message;
}

}  // namespace

namespace {

// Where the netlink family is refused (a unit without AF_NETLINK, a seccomp
// filter), the start-up check says so once and turns the dumps off; the
// readings then come from the text tables, with the same rows.
TEST(SocketDiag, RefusedNetlinkGivesOneNoteAndTheTextTables) {
  int report[2];
  ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const readings::HostTree host;
    auto before = readings::readSocketLines(host, TableSource::Text);
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr ||
        ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_NETLINK))) != 0 ||
        ::seccomp_load(ctx) != 0) {
      ::_exit(ChildSkipped);
    }
    std::string said;
    const std::optional<std::string> note = agent::socketTableNote(host);
    said += (note ? *note : "no note") + "\n";
    readings::HostTree nowhere;
    nowhere.Proc = "/nowhere";
    said += agent::socketTableNote(nowhere) ? "note" : "no note";
    said += "\n";
    auto forced = readings::readSocketLines(host, TableSource::SockDiag);
    said += forced ? "dumped" : "refused";
    said += "\n";
    auto automatic = readings::readSocketLines(host, TableSource::Auto);
    said += automatic && before && automatic->size() > 0 ? "rows" : "no rows";
    (void)::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[1024];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  if (WIFEXITED(status) && WEXITSTATUS(status) == ChildSkipped) GTEST_SKIP() << "no seccomp filter can be installed";
  EXPECT_EQ(
      "Socket tables read as text from HOST_PROC/net: sock_diag unavailable: socket NETLINK_SOCK_DIAG: "
      "Address family not supported by protocol\n"
      "no note\n"
      "refused\n"
      "rows",
      said);
}

}  // namespace
