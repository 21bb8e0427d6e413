// SPDX-License-Identifier: Apache-2.0
// quill-owner-bench: the socket owners through the BPF iterator against the
// descriptor walk, per shape of host, as ratios to the /proc floor.
//
// In a network namespace of its own (so that the tables hold the shape's
// sockets and nothing of whatever else the machine runs; the descriptor walk
// still covers every process of the machine), for each shape it builds the
// load in child processes and measures, round-robin after one untimed
// warm-up round, the CPU time (the measuring thread's; the kernel's work in
// its calls is charged to it) of:
//   /proc floor      the four text tables read whole, unparsed, and the link
//                    of every descriptor of every process read (floor_scan);
//   sock_diag floor  the four tables dumped over NETLINK_SOCK_DIAG, the
//                    messages unparsed, and the same links;
//   ss -tuanp        its output on /dev/null (the child's CPU);
//   walk             the agent's network worker (table, owners, names) with
//                    the owners from the descriptor walk;
//   iterator         the same worker with the owners from the BPF iterator;
// and prints the medians as ratios to the /proc floor, and whether the two
// workers' reports were byte-identical in every round.
//
// Then, on two CPUs that two spinning processes keep busy, the capacity of
// the owner budget (2 s) and the network deadline (3 s): descriptors per
// second through each owner producer on the busy-host shape, sockets per
// second through the whole worker on the UDP flood, each times its limit.
//
// Needs root (or CAP_SYS_ADMIN, CAP_BPF, CAP_PERFMON): the iterator's rows
// are left out where it cannot load.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/report.h"
#include "agent/workers.h"
#include "bench/floor_scan.h"
#include "bench/load_holders.h"
#include "bench/timing.h"
#include "readings/owner_iterator.h"
#include "readings/socket_owners.h"

namespace {

using bench::median;
using bench::threadCpuNow;
using bench::wallNow;

struct Options {
  size_t Rounds = 7;
  double Scale = 1.0;  // every shape's counts times this
  std::string Ss = "ss";
  std::vector<std::string> Shapes;  // empty: all
  size_t Cycles = 3;  // agent binary cycles per mode and shape; 0 leaves it out
};

// ---- Load ------------------------------------------------------------------

// What one child of a shape holds.
struct ChildLoad {
  size_t Udp = 0;          // UDP sockets on 127.0.0.N / ::1, alternating (127.0.0.N alone with V4Only)
  uint16_t ReusePort = 0;  // non-zero: every UDP socket bound to this port with SO_REUSEPORT
  size_t Files = 0;        // descriptors of /dev/null
  bool V4Only = false;
  uint32_t Address = 0;  // set by Holders::start
};

// Children holding a shape's sockets and files until stopped; they die with
// the benchmark (PR_SET_PDEATHSIG) and block on a pipe only it writes.
class Holders {
 public:
  Holders() = default;
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  ~Holders() { stop(); }

  bool start(const std::vector<ChildLoad>& loads) {
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) return false;
    holdFd_ = hold[1];
    for (ChildLoad load : loads) {
      // Each child binds its IPv4 sockets to an address of its own in
      // 127.0.0.0/8, so that the ephemeral ports of one address are not
      // the limit of a shape.
      load.Address = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(pids_.size() % 250));
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return false;
      const pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(hold[1]);
        ::close(ready[0]);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        char ok = fill(load) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
      }
      pids_.push_back(pid);
      ::close(ready[1]);
      char ok = 'n';
      const bool done = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
      ::close(ready[0]);
      if (!done) return false;
    }
    ::close(hold[0]);
    return true;
  }

  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
    if (holdFd_ >= 0) ::close(holdFd_);
    holdFd_ = -1;
  }

 private:
  static bool fill(const ChildLoad& load) {
    for (size_t i = 0; i < load.Files; ++i) {
      if (::open("/dev/null", O_RDONLY) < 0) return false;
    }
    for (size_t i = 0; i < load.Udp; ++i) {
      const bool v6 = load.ReusePort == 0 && !load.V4Only && i % 2 == 1;
      int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) return false;
      int one = 1;
      if (load.ReusePort != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      int bound;
      if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = load.ReusePort != 0 ? htonl(INADDR_LOOPBACK) : load.Address;
        a.sin_port = htons(load.ReusePort);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      if (bound != 0) return false;
    }
    return true;
  }

  std::vector<pid_t> pids_;
  int holdFd_ = -1;
};

// A free UDP port of 127.0.0.1 for a SO_REUSEPORT group.
uint16_t freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Shape {
  std::string Name;
  std::string Description;
  std::function<bool(Holders&, std::unique_ptr<bench::LoadHolders>&)> Build;
};

std::vector<Shape> shapes(double scale) {
  const auto n = [scale](size_t count) { return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(count) * scale)); };
  const auto mixed = [](size_t sockets, size_t procs) {
    return [=](Holders&, std::unique_ptr<bench::LoadHolders>& tcp) {
      auto started = bench::LoadHolders::start(sockets, procs, 120'000);
      if (!started) {
        std::fprintf(stderr, "load: %s\n", started.error().Message.c_str());
        return false;
      }
      tcp = std::make_unique<bench::LoadHolders>(std::move(*started));
      return true;
    };
  };
  const auto spread = [](size_t procs, ChildLoad each) {
    return [=](Holders& holders, std::unique_ptr<bench::LoadHolders>&) {
      return holders.start(std::vector<ChildLoad>(procs, each));
    };
  };
  std::vector<Shape> all;
  all.push_back({"idle", "no load", [](Holders&, std::unique_ptr<bench::LoadHolders>&) { return true; }});
  all.push_back({"10k", std::to_string(n(10000)) + " TCP/UDP sockets, 100 processes", mixed(n(10000), 100)});
  all.push_back({"50k", std::to_string(n(50000)) + " TCP/UDP sockets, 100 processes", mixed(n(50000), 100)});
  {
    // 300 processes x 1,000 descriptors of a file, and 2,000 sockets.
    const size_t procs = n(300);
    const size_t sockets = n(2000);
    all.push_back({"busy host",
                   std::to_string(procs) + " processes x " + std::to_string(n(1000)) + " file descriptors + " +
                       std::to_string(sockets) + " UDP sockets",
                   [=](Holders& holders, std::unique_ptr<bench::LoadHolders>&) {
                     std::vector<ChildLoad> loads(procs, ChildLoad{0, 0, n(1000)});
                     for (size_t i = 0; i < sockets; ++i) ++loads[i % procs].Udp;
                     return holders.start(loads);
                   }});
  }
  all.push_back({"30k UDP", std::to_string(n(30000)) + " UDP sockets, 10 processes",
                 spread(10, ChildLoad{n(3000), 0, 0})});
  all.push_back({"UDP flood", std::to_string(5 * n(19000)) + " UDP sockets, 5 processes",
                 spread(5, ChildLoad{n(19000), 0, 0, true})});
  all.push_back({"SO_REUSEPORT", std::to_string(2 * n(16000)) + " UDP sockets on one port, 2 processes",
                 [=](Holders& holders, std::unique_ptr<bench::LoadHolders>&) {
                   return holders.start(std::vector<ChildLoad>(2, ChildLoad{n(16000), freeUdpPort(), 0}));
                 }});
  return all;
}

// ---- The floors -------------------------------------------------------------

// Every descriptor link of every process read, as the /proc floor reads
// them, without the text tables.
size_t readAllLinks() {
  static char buffer[32 * 1024];
  size_t links = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  char target[256];
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "%s/fd", e->d_name);
    const int fdDir = ::openat(::dirfd(proc), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) continue;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fdDir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<dirent64*>(buffer + off);
        off += d->d_reclen;
        if (d->d_name[0] == '.') continue;
        if (::readlinkat(fdDir, d->d_name, target, sizeof target) >= 0) ++links;
      }
    }
    ::close(fdDir);
  }
  ::closedir(proc);
  return links;
}

// The four tables over sock_diag, read to their ends, the messages unparsed.
// The number of sockets, -1 when the kernel refuses the dump.
long sockDiagDump() {
  static char buffer[64 * 1024];
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  long sockets = 0;
  for (auto [family, protocol] : {std::pair{AF_INET, IPPROTO_TCP}, std::pair{AF_INET6, IPPROTO_TCP},
                                  std::pair{AF_INET, IPPROTO_UDP}, std::pair{AF_INET6, IPPROTO_UDP}}) {
    struct {
      nlmsghdr Header;
      inet_diag_req_v2 Request;
    } req{};
    req.Header.nlmsg_len = sizeof req;
    req.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.Request.sdiag_family = static_cast<__u8>(family);
    req.Request.sdiag_protocol = static_cast<__u8>(protocol);
    req.Request.idiag_states = ~0u;
    if (::send(fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
      ::close(fd);
      return -1;
    }
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        ++sockets;
      }
    }
  }
  ::close(fd);
  return sockets;
}

// ---- Measuring --------------------------------------------------------------

std::string encode(const agent::NetworkResult& network) {
  agent::Report report;
  report.Connections = network.Conns;
  if (!network.Procs.empty()) report.Processes = network.Procs;
  std::string json;
  agent::encodeReportInto(report, json);
  return json;
}

struct Row {
  std::string Name;
  std::function<void()> Run;  // measured on this thread; nullptr for ss
};

struct Figures {
  std::map<std::string, std::vector<double>> CpuMs;
  bool Identical = true;
  size_t Rows = 0;
  size_t Links = 0;
};

Figures measureShape(const Options& options, const readings::OwnerIterator* iterator) {
  Figures figures;
  std::string walked, iterated;
  std::vector<Row> rows;
  rows.push_back({"/proc floor", [] { (void)bench::floorScan("/proc", false); }});
  rows.push_back({"sock_diag floor", [] {
                    (void)sockDiagDump();
                    (void)readAllLinks();
                  }});
  if (options.Ss != "none") rows.push_back({"ss -tuanp", nullptr});
  rows.push_back({"agent, walk", [&] {
                    readings::useOwnerIterator(nullptr);
                    walked = encode(agent::networkWorker(readings::HostTree{}));
                  }});
  if (iterator != nullptr) {
    rows.push_back({"agent, iterator", [&] {
                      readings::useOwnerIterator(iterator);
                      iterated = encode(agent::networkWorker(readings::HostTree{}));
                      readings::useOwnerIterator(nullptr);
                    }});
  }
  for (size_t round = 0; round <= options.Rounds; ++round) {
    for (const Row& row : rows) {
      double cpu = 0;
      if (row.Run) {
        const double c0 = threadCpuNow();
        row.Run();
        cpu = threadCpuNow() - c0;
      } else {
        bench::Sample sample;
        if (!bench::timeSs(options.Ss, sample)) continue;
        cpu = sample.CpuMs;
      }
      if (round > 0) figures.CpuMs[row.Name].push_back(cpu);
    }
    if (iterator != nullptr && walked != iterated) {
      figures.Identical = false;
      const auto unowned = [](const std::string& json) {
        size_t count = 0;
        for (size_t at = 0; (at = json.find("\"pid\":0}", at)) != std::string::npos; ++at) ++count;
        return count;
      };
      std::fprintf(stderr, "round %zu: reports differ; rows without an owner: walk %zu, iterator %zu\n", round,
                   unowned(walked), unowned(iterated));
    }
  }
  const bench::FloorCounts counts = bench::floorScan("/proc", true);
  figures.Rows = counts.TableRows;
  figures.Links = counts.Links;
  return figures;
}

// Two processes spinning on `cpus` for as long as the object lives.
class CpuHogs {
 public:
  explicit CpuHogs(const cpu_set_t& cpus) {
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        (void)sched_setaffinity(0, sizeof cpus, &cpus);
        for (;;) __asm__ volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHogs() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Wall time of one whole pass of each owner producer (a socket no process
// holds is wanted, so neither stops early) and of the whole network worker,
// with this thread and two spinning processes on two CPUs.
struct Capacity {
  double WalkMs = 0, IteratorMs = 0;      // owner pass
  double WorkerWalkMs = 0, WorkerIteratorMs = 0;  // the whole worker
  size_t Links = 0, Rows = 0;
};

Capacity measureCapacity(const readings::OwnerIterator* iterator, size_t rounds) {
  Capacity cap;
  cpu_set_t given;
  CPU_ZERO(&given);
  sched_getaffinity(0, sizeof given, &given);
  cpu_set_t two;
  CPU_ZERO(&two);
  int picked = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && picked < 2; --cpu) {
    if (CPU_ISSET(cpu, &given)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  }
  const bench::FloorCounts counts = bench::floorScan("/proc", true);
  cap.Links = counts.Links;
  cap.Rows = counts.TableRows;
  (void)sched_setaffinity(0, sizeof two, &two);
  {
    CpuHogs hogs(two);
    std::vector<double> walk, iter, workerWalk, workerIter;
    const auto pass = [](const readings::OwnerIterator* it) {
      readings::SocketOwners owners;
      owners.want(~uint64_t{0});  // held by nobody: a whole pass
      const double w0 = wallNow();
      if (it == nullptr) {
        (void)readings::findSocketOwners(readings::HostTree{}, owners, std::chrono::seconds(60));
      } else {
        (void)it->findOwners(owners, std::chrono::steady_clock::now() + std::chrono::seconds(60));
      }
      return wallNow() - w0;
    };
    const auto worker = [](const readings::OwnerIterator* it) {
      readings::useOwnerIterator(it);
      const double w0 = wallNow();
      (void)agent::networkWorker(readings::HostTree{});
      readings::useOwnerIterator(nullptr);
      return wallNow() - w0;
    };
    for (size_t i = 0; i < rounds; ++i) {
      walk.push_back(pass(nullptr));
      workerWalk.push_back(worker(nullptr));
      if (iterator != nullptr) {
        iter.push_back(pass(iterator));
        workerIter.push_back(worker(iterator));
      }
    }
    cap.WalkMs = median(walk);
    cap.IteratorMs = median(iter);
    cap.WorkerWalkMs = median(workerWalk);
    cap.WorkerIteratorMs = median(workerIter);
  }
  (void)sched_setaffinity(0, sizeof given, &given);
  return cap;
}

// The agent binary beside this program's directory (bench/..).
std::string agentBinary() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "quill-agent";
  std::string self(path, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return self.substr(0, slash == std::string::npos ? 0 : slash) + "/../quill-agent";
}

// The agent binary's CPU time per cycle, as an ordinary user (nobody) with
// the unit's two capabilities, or with CAP_BPF and CAP_PERFMON added, posting
// to a closed loopback port (each cycle ends with one "Error sending report"
// line). Its process CPU clock is read at the end of its first cycle and of
// `cycles` cycles later. Negative when it cannot be run.
struct BinaryRun {
  double CpuPerCycleMs = -1;
  std::string OwnerLine;
};

BinaryRun runAgentBinary(const std::string& agent, bool iterator, size_t cycles) {
  BinaryRun run;
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return run;
  const std::string caps = iterator ? "+sys_ptrace,+dac_read_search,+bpf,+perfmon" : "+sys_ptrace,+dac_read_search";
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(err[1], STDERR_FILENO);
    const std::string inh = "--inh-caps=" + caps;
    const std::string amb = "--ambient-caps=" + caps;
    ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", inh.c_str(), amb.c_str(),
             agent.c_str(), "https://127.0.0.1:9/api/report", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  clockid_t clock;
  const bool haveClock = ::clock_getcpuclockid(pid, &clock) == 0;
  const auto cpuMs = [&] { return haveClock ? bench::clockMs(clock) : -1.0; };
  std::string pending;
  size_t ended = 0;
  double first = -1;
  char buffer[4096];
  const double deadline = wallNow() + 5000.0 * static_cast<double>(cycles + 4);
  while (ended <= cycles && wallNow() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      if (line.find("Socket owners through") != std::string::npos) run.OwnerLine = line.substr(20);
      if (line.find("Error sending report") == std::string::npos) continue;
      if (ended == 0) first = cpuMs();
      if (ended == cycles) {
        const double last = cpuMs();
        if (first >= 0 && last >= 0) run.CpuPerCycleMs = (last - first) / static_cast<double>(cycles);
      }
      ++ended;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(err[0]);
  return run;
}

bool ownNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
  ::close(ctl);
  // Every ephemeral port of this namespace (its own setting) for the loads.
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w")) {
    std::fputs("1024 65535\n", range);
    std::fclose(range);
  }
  return up;
}

constexpr const char* Usage =
    "usage: quill-owner-bench [--rounds=R] [--scale=F] [--ss=PATH|none] [--cycles=C] [--shapes=NAME[,NAME...]]\n"
    "  --rounds  timed rounds per shape, medians printed (default 7)\n"
    "  --scale   every shape's socket and descriptor counts times F (default 1)\n"
    "  --ss      the ss program to compare with, or none (default ss)\n"
    "  --cycles  agent binary cycles per mode and shape, 0 to leave it out (default 3, 5 s each)\n"
    "  --shapes  idle, 10k, 50k, busy, udp30k, flood, reuseport (default all)\n";

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const bench::Option o = bench::splitOption(argv[i]);
    if (o.Key == "--rounds" && bench::parseCount(o.Value, options.Rounds)) continue;
    if (o.Key == "--scale") {
      options.Scale = std::atof(std::string(o.Value).c_str());
      if (options.Scale > 0) continue;
    }
    if (o.Key == "--cycles" && bench::parseCount(o.Value, options.Cycles, true)) continue;
    if (o.Key == "--ss" && !o.Value.empty()) {
      options.Ss = std::string(o.Value);
      continue;
    }
    if (o.Key == "--shapes" && !o.Value.empty()) {
      std::string list(o.Value);
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        options.Shapes.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      continue;
    }
    std::fputs(Usage, stderr);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  if (!ownNetworkNamespace()) {
    std::fprintf(stderr, "quill-owner-bench needs a network namespace of its own (root): %s\n", std::strerror(errno));
    return 1;
  }
  auto loaded = readings::OwnerIterator::load();
  const readings::OwnerIterator* iterator = loaded ? loaded->get() : nullptr;
  if (iterator == nullptr) std::printf("BPF iterator: not loaded (%s); its rows are left out\n", loaded.error().Message.c_str());

  static const std::map<std::string, std::string> Keys = {
      {"idle", "idle"}, {"10k", "10k"}, {"50k", "50k"}, {"busy", "busy host"},
      {"udp30k", "30k UDP"}, {"flood", "UDP flood"}, {"reuseport", "SO_REUSEPORT"}};
  std::vector<std::string> wanted;
  for (const std::string& s : options.Shapes) {
    auto it = Keys.find(s);
    if (it == Keys.end()) {
      std::fputs(Usage, stderr);
      return 2;
    }
    wanted.push_back(it->second);
  }

  bench::installHolderCleanup();
  const std::vector<std::string> order = {"/proc floor", "sock_diag floor", "ss -tuanp", "agent, walk",
                                          "agent, iterator"};
  std::printf("CPU per reading as a ratio to the /proc floor (medians of %zu interleaved rounds)\n\n", options.Rounds);
  std::printf("| shape | rows | links | /proc floor ms |");
  for (size_t i = 1; i < order.size(); ++i) std::printf(" %s |", order[i].c_str());
  std::printf(" binary, walk | binary, iterator | identical |\n|---|---|---|---|");
  for (size_t i = 1; i < order.size(); ++i) std::printf("---|");
  std::printf("---|---|---|\n");

  std::map<std::string, double> ratioWalk, ratioIter, binaryWalk, binaryIter;
  std::vector<std::pair<std::string, Capacity>> capacities;
  for (const Shape& shape : shapes(options.Scale)) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shape.Name) == wanted.end()) continue;
    Holders holders;
    std::unique_ptr<bench::LoadHolders> tcp;
    if (!shape.Build(holders, tcp)) {
      std::printf("| %s | could not build the load (%s) |\n", shape.Name.c_str(), shape.Description.c_str());
      continue;
    }
    Figures f = measureShape(options, iterator);
    if (options.Cycles > 0) {
      // The binary in both modes, each run beside the floor taken just
      // before and after it.
      for (bool bpf : {false, true}) {
        if (bpf && iterator == nullptr) continue;
        const BinaryRun run = runAgentBinary(agentBinary(), bpf, options.Cycles);
        for (int i = 0; i < 2; ++i) {
          const double c0 = threadCpuNow();
          (void)bench::floorScan("/proc", false);
          f.CpuMs["/proc floor, beside the binary"].push_back(threadCpuNow() - c0);
        }
        if (run.CpuPerCycleMs >= 0) f.CpuMs[bpf ? "binary, iterator" : "binary, walk"].push_back(run.CpuPerCycleMs);
        if (bpf && run.OwnerLine.find("BPF iterator") == std::string::npos) {
          std::fprintf(stderr, "the binary with CAP_BPF and CAP_PERFMON said: %s\n", run.OwnerLine.c_str());
        }
      }
    }
    const double floor = median(f.CpuMs.at("/proc floor"));
    std::printf("| %s | %zu | %zu | %.1f |", shape.Name.c_str(), f.Rows, f.Links, floor);
    for (size_t i = 1; i < order.size(); ++i) {
      auto it = f.CpuMs.find(order[i]);
      if (it == f.CpuMs.end() || it->second.empty()) {
        std::printf(" - |");
        continue;
      }
      const double ratio = median(it->second) / floor;
      std::printf(" %.2f |", ratio);
      if (order[i] == "agent, walk") ratioWalk[shape.Name] = ratio;
      if (order[i] == "agent, iterator") ratioIter[shape.Name] = ratio;
    }
    for (const char* binary : {"binary, walk", "binary, iterator"}) {
      auto it = f.CpuMs.find(binary);
      auto beside = f.CpuMs.find("/proc floor, beside the binary");
      if (it == f.CpuMs.end() || beside == f.CpuMs.end()) {
        std::printf(" - |");
        continue;
      }
      const double ratio = median(it->second) / median(beside->second);
      std::printf(" %.2f |", ratio);
      (std::string(binary) == "binary, walk" ? binaryWalk : binaryIter)[shape.Name] = ratio;
    }
    std::printf(" %s |\n", iterator == nullptr ? "-" : f.Identical ? "yes" : "NO");
    if (shape.Name == "busy host" || shape.Name == "UDP flood") {
      capacities.emplace_back(shape.Name, measureCapacity(iterator, std::max<size_t>(3, options.Rounds / 2)));
    }
    if (tcp) tcp->stop();
  }

  if (!capacities.empty()) {
    std::printf("\nOn two busy CPUs (two spinning processes on the same two), wall time of one whole pass\n\n");
    std::printf("| shape | rows | links | walk pass ms | iterator pass ms | worker, walk ms | worker, iterator ms |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const auto& [name, c] : capacities) {
      std::printf("| %s | %zu | %zu | %.0f | %.0f | %.0f | %.0f |\n", name.c_str(), c.Rows, c.Links, c.WalkMs,
                  c.IteratorMs, c.WorkerWalkMs, c.WorkerIteratorMs);
    }
    std::printf("\nCapacity on two busy CPUs: descriptors within the 2 s owner budget, sockets within the 3 s deadline\n\n");
    std::printf("| shape | producer | descriptors in 2 s | sockets in 3 s |\n|---|---|---|---|\n");
    for (const auto& [name, c] : capacities) {
      const auto perBudget = [](size_t count, double ms, double budgetMs) {
        return ms > 0 ? static_cast<double>(count) * budgetMs / ms : 0.0;
      };
      std::printf("| %s | walk | %.0f | %.0f |\n", name.c_str(), perBudget(c.Links, c.WalkMs, 2000),
                  perBudget(c.Rows, c.WorkerWalkMs, 3000));
      if (iterator != nullptr) {
        std::printf("| %s | iterator | %.0f | %.0f |\n", name.c_str(), perBudget(c.Links, c.IteratorMs, 2000),
                    perBudget(c.Rows, c.WorkerIteratorMs, 3000));
      }
    }
  }

  std::printf("\nGoals (ratios to the /proc floor):\n");
  const auto goal = [](const std::map<std::string, double>& ratios, const char* shape, double most, const char* what) {
    auto it = ratios.find(shape);
    if (it == ratios.end()) return;
    std::printf("  %-16s %-10s at most %.2f: %.2f  %s\n", what, shape, most, it->second,
                it->second <= most ? "met" : "NOT MET");
  };
  // The goals of each mode, per shape: the walk at most 0.85x at 10k and
  // 50k and 1.0x on the busy host, the iterator 0.3x and 0.15x.
  const struct {
    const std::map<std::string, double>& Ratios;
    const char* What;
    double Sockets;
    double Busy;
  } modes[] = {{binaryWalk, "binary, walk", 0.85, 1.0},
               {binaryIter, "binary, iter.", 0.3, 0.15},
               {ratioWalk, "walk", 0.85, 1.0},
               {ratioIter, "iterator", 0.3, 0.15}};
  for (const auto& m : modes) {
    goal(m.Ratios, "10k", m.Sockets, m.What);
    goal(m.Ratios, "50k", m.Sockets, m.What);
    goal(m.Ratios, "busy host", m.Busy, m.What);
  }
  return 0;
}
