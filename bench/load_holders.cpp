// SPDX-License-Identifier: Apache-2.0
#include "bench/load_holders.h"
#include "bench/timing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace bench {
namespace {

// Children still alive, for the exit and signal handlers: a fixed table of
// lock-free slots, so the signal handler touches nothing else.
constexpr size_t MaxChildren = 8192;
std::atomic<pid_t> liveChildren[MaxChildren];

void registerChild(pid_t pid) {
  for (auto& slot : liveChildren) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void unregisterChild(pid_t pid) {
  for (auto& slot : liveChildren) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void killRegisteredChildren() {
  for (auto& slot : liveChildren) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGKILL);
  }
}

void cleanupAtExit() {
  killRegisteredChildren();
  for (auto& slot : liveChildren) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

void cleanupOnSignal(int sig) {
  killRegisteredChildren();
  std::signal(sig, SIG_DFL);
  raise(sig);
}

// One line from a child to the parent: written with one write(2) of less
// than PIPE_BUF bytes, so reports from many children never interleave.
struct ChildReport {
  uint32_t Index = 0;
  uint32_t Opened = 0;
  int32_t Errno = 0;
  char What[40] = {};
};

class ChildFailure {
 public:
  explicit ChildFailure(ChildReport& report) : report_(report) {}
  // Records the first failure only; later steps are not attempted.
  bool fail(const char* what) {
    report_.Errno = errno;
    std::strncpy(report_.What, what, sizeof report_.What - 1);
    return false;
  }

 private:
  ChildReport& report_;
};

struct Loopback {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};

Loopback loopback(int family) {
  Loopback lb;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&lb.Addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    lb.Len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&lb.Addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    lb.Len = sizeof(sockaddr_in6);
  }
  return lb;
}

// An abortive close (RST) when the child dies, so torn-down load leaves no
// TIME_WAIT rows in the tables that the next size would then count.
void resetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A listener on the loopback address of `family`, port chosen by the kernel;
// `bound` receives its address for the clients.
int openListener(int family, Loopback& bound, ChildFailure& failure) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure.fail("socket(listener)"), -1;
  bound = loopback(family);
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound.Addr), bound.Len) < 0) return failure.fail("bind(listener)"), -1;
  if (listen(fd, SOMAXCONN) < 0) return failure.fail("listen"), -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound.Addr), &bound.Len) < 0)
    return failure.fail("getsockname(listener)"), -1;
  return fd;
}

// A connected pair: the client end and the end accepted from `listener`. On
// loopback the handshake completes inside connect(), so each pair is
// accepted at once and the backlog never fills.
bool openPair(int family, int listener, const Loopback& to, ChildFailure& failure) {
  const int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return failure.fail("socket(client)");
  if (connect(client, reinterpret_cast<const sockaddr*>(&to.Addr), to.Len) < 0) return failure.fail("connect");
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) return failure.fail("accept");
  resetOnClose(client);
  resetOnClose(server);
  return true;
}

// A UDP socket bound to a kernel-chosen loopback port (an unbound UDP socket
// is not in the table).
bool openUdp(int family, ChildFailure& failure) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure.fail("socket(udp)");
  Loopback lb = loopback(family);
  if (bind(fd, reinterpret_cast<sockaddr*>(&lb.Addr), lb.Len) < 0) return failure.fail("bind(udp)");
  return true;
}

bool openUdpAt(const char* address, uint16_t port, bool reusePort, ChildFailure& failure) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure.fail("socket(udp)");
  int one = 1;
  if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) return failure.fail("SO_REUSEPORT");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return failure.fail("bind(udp)");
  return true;
}

bool openShare(const LoadMix& mix, ChildReport& report) {
  ChildFailure failure(report);
  const std::string floodAddress = "127.202." + std::to_string(report.Index % 250 + 1) + ".1";
  for (size_t i = 0; i < mix.UdpFlood; ++i, ++report.Opened)
    if (!openUdpAt(floodAddress.c_str(), static_cast<uint16_t>(10000 + i), false, failure)) return false;
  for (size_t i = 0; i < mix.UdpGroup; ++i, ++report.Opened)
    if (!openUdpAt("127.203.0.1", 9999, true, failure)) return false;
  Loopback to4, to6;
  int listener4 = -1, listener6 = -1;
  if (mix.Listeners >= 1) {
    if ((listener4 = openListener(AF_INET, to4, failure)) < 0) return false;
    ++report.Opened;
  }
  if (mix.Listeners >= 2) {
    if ((listener6 = openListener(AF_INET6, to6, failure)) < 0) return false;
    ++report.Opened;
  }
  for (size_t i = 0; i < mix.TcpPairs4; ++i, report.Opened += 2)
    if (!openPair(AF_INET, listener4, to4, failure)) return false;
  for (size_t i = 0; i < mix.TcpPairs6; ++i, report.Opened += 2)
    if (!openPair(AF_INET6, listener6, to6, failure)) return false;
  for (size_t i = 0; i < mix.Udp4; ++i, ++report.Opened)
    if (!openUdp(AF_INET, failure)) return false;
  for (size_t i = 0; i < mix.Udp6; ++i, ++report.Opened)
    if (!openUdp(AF_INET6, failure)) return false;
  return true;
}

LoadMix shapeMix(LoadShape shape, size_t share) {
  LoadMix mix;
  switch (shape) {
    case LoadShape::Mixed: return childMix(share);
    case LoadShape::UdpFlood: mix.UdpFlood = share; break;
    case LoadShape::UdpGroup: mix.UdpGroup = share; break;
  }
  return mix;
}

[[noreturn]] void runChild(uint32_t index, const LoadMix& mix, pid_t parent, int statusFd, int holdFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the parent went before the request took hold
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  ChildReport report;
  report.Index = index;
  openShare(mix, report);
  if (write(statusFd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(1);
  close(statusFd);

  // Hold the sockets until the parent closes its end of the pipe (or dies).
  char byte;
  for (;;) {
    const ssize_t n = read(holdFd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
  }
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  unregisterChild(pid);
}

}  // namespace

LoadMix childMix(size_t sockets) {
  LoadMix mix;
  mix.Listeners = sockets < 2 ? sockets : 2;
  size_t rest = sockets - mix.Listeners;
  size_t udp = rest / 5;
  if ((rest - udp) % 2 != 0) ++udp;
  const size_t pairs = (rest - udp) / 2;
  mix.TcpPairs4 = (pairs + 1) / 2;
  mix.TcpPairs6 = pairs / 2;
  mix.Udp4 = (udp + 1) / 2;
  mix.Udp6 = udp / 2;
  if (mix.Listeners < 2 && mix.TcpPairs6 > 0) {  // no IPv6 listener to connect to
    mix.Udp6 += 2 * mix.TcpPairs6;
    mix.TcpPairs6 = 0;
  }
  return mix;
}

void installHolderCleanup() {
  std::atexit(cleanupAtExit);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, cleanupOnSignal);
}

base::Result<LoadHolders> LoadHolders::start(size_t sockets, size_t procs, int readyTimeoutMs, LoadShape shape) {
  if (procs == 0 || procs > MaxChildren) return base::Error{0, "process count out of range"};
  int status[2], hold[2];
  if (pipe2(status, O_CLOEXEC) < 0) return base::systemError(errno, "pipe");
  if (pipe2(hold, O_CLOEXEC) < 0) {
    const int err = errno;
    close(status[0]);
    close(status[1]);
    return base::systemError(err, "pipe");
  }

  LoadHolders holders;
  holders.holdFd_ = hold[1];
  const pid_t self = getpid();
  std::optional<base::Error> failure;
  for (size_t i = 0; i < procs; ++i) {
    const size_t share = sockets / procs + (i < sockets % procs ? 1 : 0);
    const pid_t pid = fork();
    if (pid < 0) {
      failure = base::systemError(errno, "fork");
      break;
    }
    if (pid == 0) {
      bench::unpin();
      close(status[0]);
      close(hold[1]);
      runChild(static_cast<uint32_t>(i), shapeMix(shape, share), self, status[1], hold[0]);
    }
    registerChild(pid);
    holders.pids_.push_back(pid);
    const LoadMix m = shapeMix(shape, share);
    holders.mix_.Listeners += m.Listeners;
    holders.mix_.TcpPairs4 += m.TcpPairs4;
    holders.mix_.TcpPairs6 += m.TcpPairs6;
    holders.mix_.Udp4 += m.Udp4;
    holders.mix_.Udp6 += m.Udp6;
    holders.mix_.UdpFlood += m.UdpFlood;
    holders.mix_.UdpGroup += m.UdpGroup;
  }
  close(status[1]);
  close(hold[0]);

  // Every child reports once, after its share is open (or it failed).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
  size_t ready = 0;
  while (!failure && ready < holders.pids_.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = base::Error{0, "children not ready within the time limit"};
      break;
    }
    pollfd p{status[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    ChildReport report;
    const ssize_t got = n > 0 ? read(status[0], &report, sizeof report) : 0;
    if (got != static_cast<ssize_t>(sizeof report)) {
      if (n > 0) failure = base::Error{0, "a child ended before reporting"};
      continue;
    }
    if (report.What[0] != '\0') {
      failure = base::systemError(report.Errno, "child " + std::to_string(report.Index) + " after " +
                                                        std::to_string(report.Opened) + " sockets: " + report.What);
      break;
    }
    ++ready;
  }
  close(status[0]);
  if (failure) {
    holders.stop();
    return *failure;
  }
  return base::Result<LoadHolders>(std::move(holders));
}

LoadHolders::LoadHolders(LoadHolders&& other) noexcept
    : pids_(std::move(other.pids_)), holdFd_(other.holdFd_), mix_(other.mix_) {
  other.pids_.clear();
  other.holdFd_ = -1;
}

LoadHolders::~LoadHolders() { stop(); }

void LoadHolders::stop() {
  if (holdFd_ >= 0) {
    close(holdFd_);
    holdFd_ = -1;
  }
  for (pid_t pid : pids_) reap(pid);
  pids_.clear();
}

}  // namespace bench
