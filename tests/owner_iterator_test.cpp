// SPDX-License-Identifier: Apache-2.0
// The BPF owner iterator against the walk of /proc/PID/fd on the same host
// state. The sockets are made in a network namespace of their own, so that
// the kernel's tables hold nothing but this test's sockets however busy the
// machine is, and shared between processes in every way a descriptor can be
// shared: passed to an earlier process (SCM_RIGHTS), moved to a high
// descriptor number, left to a child by a parent that closes it, held by a
// thread with a descriptor table of its own, and bound twice to one port
// (SO_REUSEPORT) by two processes; with TIME_WAIT and SYN_RECV rows, which
// have no inode.
#include "readings/owner_iterator.h"

#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/report.h"
#include "agent/workers.h"
#include "base/descriptor_passing.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "readings/host_tree.h"
#include "readings/socket_owners.h"
#include "readings/socket_table.h"
#include "tests/test_util.h"

namespace readings {
namespace {

using std::chrono::steady_clock;

// The iterator, loaded once for the whole binary; nullptr with the reason
// when this machine or this build cannot load it.
const OwnerIterator* sharedIterator(std::string& why) {
  static std::string reason;
  static const OwnerIterator* const iterator = [] {
    auto loaded = OwnerIterator::load();
    if (!loaded) {
      reason = loaded.error().Message;
      return static_cast<const OwnerIterator*>(nullptr);
    }
    return static_cast<const OwnerIterator*>(loaded->release());
  }();
  why = reason;
  return iterator;
}

// The links of one process's descriptor table that name sockets, in the
// order /proc lists them: what the walk reads.
std::vector<OwnerRecord> socketLinksOf(pid_t pid) {
  std::vector<OwnerRecord> links;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return links;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) continue;
    std::optional<uint64_t> inode = parseSocketLink(std::string_view(target, static_cast<size_t>(n)));
    if (inode) links.push_back({static_cast<uint32_t>(pid), static_cast<uint32_t>(std::stoul(e->d_name)), *inode});
  }
  ::closedir(d);
  return links;
}

struct TableRow {
  std::string Table;
  std::string State;  // the state code
  uint64_t Inode = 0;
};

// Every row of the four tables of this thread's network namespace.
std::vector<TableRow> tableRows() {
  std::vector<TableRow> rows;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    base::Result<std::string> text = base::readWholeFile(std::string("/proc/net/") + table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() < 10) continue;
      rows.push_back({table, f[3], std::stoull(f[9])});
    }
  }
  return rows;
}

// A process of the fixture: runs `body` in a child, which reports whether
// it succeeded and then waits until the fixture kills it.
class Child {
 public:
  explicit Child(const std::function<bool()>& body) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char ok = body() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    readyFd_ = ready[0];
  }
  ~Child() {
    if (readyFd_ >= 0) ::close(readyFd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the body is done; whether it succeeded.
  bool ready() {
    if (readyFd_ < 0) return ready_;
    char ok = 'n';
    ready_ = ::read(readyFd_, &ok, 1) == 1 && ok == 'y';
    ::close(readyFd_);
    readyFd_ = -1;
    return ready_;
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
  bool ready_ = false;
};

// A socket of `family` and `type` bound to the loopback address at `port`
// (0: any), with SO_REUSEPORT when `reusePort`; listening when a stream
// socket and `listen` >= 0. -1 on failure.
int loopbackSocket(int family, int type, uint16_t port, bool reusePort = false, int listen = -1) {
  int fd = ::socket(family, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage addr;
  const socklen_t len = testutil::loopbackAddress(family, port, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return ::close(fd), -1;
  if (listen >= 0 && ::listen(fd, listen) != 0) return ::close(fd), -1;
  return fd;
}

int connectTo(int family, uint16_t port, bool nonBlocking = false) {
  int fd = ::socket(family, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_storage addr;
  const socklen_t len = testutil::loopbackAddress(family, port, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && !(nonBlocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendDescriptor(int channel, int fd) {
  const char byte = 'x';
  return base::sendWithDescriptor(channel, &byte, 1, fd) == 1;
}

int receiveDescriptor(int channel) {
  char byte = 0;
  base::UniqueFd fd;
  if (base::receiveWithDescriptor(channel, &byte, 1, fd) != 1) return -1;
  return fd.release();
}

uint64_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// What the fixture's processes tell the test: the inodes of their sockets
// and the process that must be found as each one's first owner. In memory
// shared with them.
struct Shared {
  uint64_t Passed = 0;       // made by `late`, passed to the earlier `early`
  uint64_t High = 0;         // moved to a high descriptor number
  uint64_t Left = 0;         // made by `parent`, closed there after its fork
  pid_t LeftTo = 0;          // the child of `parent` that keeps it
  uint64_t LeaderKept = 0;   // the leader's; a thread closed its own copy
  uint64_t ThreadOnly = 0;   // only in the table of a thread that unshared it
  uint64_t TwinUdp[2] = {};  // SO_REUSEPORT twins on one port, by process
  uint64_t TwinTcp[2] = {};
};

class OwnerIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    iterator_ = sharedIterator(why);
    if (iterator_ == nullptr) GTEST_SKIP() << "no BPF owner iterator here: " << why;
    hostNet_ = base::UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!hostNet_.valid() || ::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    }
    inNamespace_ = true;
    base::UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(0, ::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(0, ::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr));
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    shared_ = new (shared) Shared;
  }

  void TearDown() override {
    if (shared_ != nullptr && shared_->LeftTo > 0) {
      ::kill(shared_->LeftTo, SIGKILL);
    }
    children_.clear();
    for (int fd : mine_) ::close(fd);
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
    useOwnerIterator(nullptr);
    if (inNamespace_) {
      ASSERT_EQ(0, ::setns(hostNet_.get(), CLONE_NEWNET));
    }
  }

  Child& spawn(const std::function<bool()>& body) {
    children_.push_back(std::make_unique<Child>(body));
    return *children_.back();
  }

  int keep(int fd) {
    if (fd >= 0) mine_.push_back(fd);
    return fd;
  }

  // Waits (a few seconds at most) until one of the tables has a row in
  // state `code`.
  bool awaitState(const char* code) {
    for (int i = 0; i < 200; ++i) {
      for (const TableRow& r : tableRows()) {
        if (r.Table.rfind("tcp", 0) == 0 && r.State == code) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Builds every case, and fills want_ with the first owner each socket
  // must have (0: none that /proc/PID/fd shows).
  void buildSharedSockets() {
    Shared& sh = *shared_;

    // SCM_RIGHTS to an earlier process: `early` starts first (the lower
    // pid) and receives the UDP/IPv6 socket that `late` makes and keeps.
    int channel[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel));
    Child& early = spawn([&] { return receiveDescriptor(channel[0]) >= 0; });
    Child& late = spawn([&] {
      int s = loopbackSocket(AF_INET6, SOCK_DGRAM, 0);
      sh.Passed = inodeOf(s);
      return s >= 0 && sendDescriptor(channel[1], s);
    });
    ASSERT_TRUE(late.ready());
    ASSERT_TRUE(early.ready());
    ::close(channel[0]);
    ::close(channel[1]);
    ASSERT_LT(early.pid(), late.pid());
    want_[sh.Passed] = early.pid();

    // dup2 to a high descriptor number (the last the limit allows), the low
    // one closed: a TCP/IPv6 listener.
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    const int high = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536) - 1);
    Child& mover = spawn([&] {
      int s = loopbackSocket(AF_INET6, SOCK_STREAM, 0, false, 16);
      sh.High = inodeOf(s);
      return s >= 0 && ::dup2(s, high) == high && ::close(s) == 0;
    });
    ASSERT_TRUE(mover.ready());
    want_[sh.High] = mover.pid();

    // A fork, then the parent closing: the child is the only holder.
    Child& parent = spawn([&] {
      int s = loopbackSocket(AF_INET, SOCK_DGRAM, 0);
      sh.Left = inodeOf(s);
      int done[2];
      if (s < 0 || ::pipe(done) != 0) return false;
      pid_t kid = ::fork();
      if (kid == 0) {
        ::close(done[0]);
        ::close(done[1]);
        for (;;) ::pause();
      }
      sh.LeftTo = kid;
      return kid > 0 && ::close(s) == 0;
    });
    ASSERT_TRUE(parent.ready());
    want_[sh.Left] = sh.LeftTo;

    // A thread with a descriptor table of its own: it closes its copy of the
    // leader's socket, which the leader keeps, and makes one that only it
    // holds, which /proc/PID/fd does not show.
    Child& threaded = spawn([&] {
      int kept = loopbackSocket(AF_INET, SOCK_STREAM, 0, false, 4);
      sh.LeaderKept = inodeOf(kept);
      int done[2];
      if (kept < 0 || ::pipe(done) != 0) return false;
      std::thread([&sh, kept, done] {
        char ok = 'n';
        if (::unshare(CLONE_FILES) == 0 && ::close(kept) == 0) {
          int own = loopbackSocket(AF_INET, SOCK_DGRAM, 0);
          sh.ThreadOnly = inodeOf(own);
          if (own >= 0) ok = 'y';
        }
        (void)!::write(done[1], &ok, 1);
        for (;;) ::pause();
      }).detach();
      char ok = 'n';
      return ::read(done[0], &ok, 1) == 1 && ok == 'y';
    });
    ASSERT_TRUE(threaded.ready());
    want_[sh.LeaderKept] = threaded.pid();
    want_[sh.ThreadOnly] = 0;

    // SO_REUSEPORT twins in two processes, UDP/IPv6 and TCP/IPv4: the
    // report shows each port once, with the owner of the row met first.
    int probeUdp = loopbackSocket(AF_INET6, SOCK_DGRAM, 0, true);
    int probeTcp = loopbackSocket(AF_INET, SOCK_STREAM, 0, true, 4);
    ASSERT_GE(probeUdp, 0);
    ASSERT_GE(probeTcp, 0);
    const uint16_t udpPort = testutil::boundPort(probeUdp);
    const uint16_t tcpPort = testutil::boundPort(probeTcp);
    ::close(probeUdp);
    ::close(probeTcp);
    for (int i = 0; i < 2; ++i) {
      Child& twin = spawn([&] {
        int u = loopbackSocket(AF_INET6, SOCK_DGRAM, udpPort, true);
        int t = loopbackSocket(AF_INET, SOCK_STREAM, tcpPort, true, 4);
        sh.TwinUdp[i] = inodeOf(u);
        sh.TwinTcp[i] = inodeOf(t);
        return u >= 0 && t >= 0;
      });
      ASSERT_TRUE(twin.ready());
      want_[sh.TwinUdp[i]] = twin.pid();
      want_[sh.TwinTcp[i]] = twin.pid();
    }

    // SYN_RECV: a listener that defers the accept until data arrives keeps
    // the connection of a client that sent none half-open; the client side
    // is ESTABLISHED, held by this process.
    int deferPort[2];
    ASSERT_EQ(0, ::pipe(deferPort));
    Child& deferring = spawn([&] {
      int l = loopbackSocket(AF_INET6, SOCK_STREAM, 0, false, 16);
      int seconds = 30;
      uint16_t port = testutil::boundPort(l);
      return l >= 0 && ::setsockopt(l, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0 &&
             ::write(deferPort[1], &port, sizeof port) == sizeof port;
    });
    ASSERT_TRUE(deferring.ready());
    uint16_t port = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof port), ::read(deferPort[0], &port, sizeof port));
    ::close(deferPort[0]);
    ::close(deferPort[1]);
    ASSERT_GE(keep(connectTo(AF_INET6, port)), 0);
    EXPECT_TRUE(awaitState("03")) << "no SYN_RECV row";

    // TIME_WAIT, IPv4 and IPv6: this process closes first, then its peer.
    for (int family : {AF_INET, AF_INET6}) {
      base::UniqueFd listener(loopbackSocket(family, SOCK_STREAM, 0, false, 4));
      ASSERT_TRUE(listener.valid());
      base::UniqueFd client(connectTo(family, testutil::boundPort(listener.get())));
      ASSERT_TRUE(client.valid());
      base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
      ASSERT_TRUE(server.valid());
      client.reset();
      server.reset();
    }
    EXPECT_TRUE(awaitState("06")) << "no TIME_WAIT row";

    // Plain ESTABLISHED pairs in one process over IPv4.
    base::UniqueFd listener(loopbackSocket(AF_INET, SOCK_STREAM, 0, false, 4));
    ASSERT_TRUE(listener.valid());
    keep(connectTo(AF_INET, testutil::boundPort(listener.get())));
    keep(::accept(listener.get(), nullptr, nullptr));
    keep(listener.release());

    for (const auto& [inode, pid] : want_) ASSERT_NE(0u, inode) << "a fixture socket has no inode";
  }

  std::set<pid_t> fixturePids() const {
    std::set<pid_t> pids{::getpid()};
    for (const auto& c : children_) pids.insert(c->pid());
    if (shared_->LeftTo > 0) pids.insert(shared_->LeftTo);
    return pids;
  }

  const OwnerIterator* iterator_ = nullptr;
  base::UniqueFd hostNet_;
  bool inNamespace_ = false;
  Shared* shared_ = nullptr;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<int> mine_;  // sockets this process holds
  std::map<uint64_t, pid_t> want_;
};

TEST_F(OwnerIteratorTest, RecordsAreTheSocketLinksOfProcFdPairForPair) {
  buildSharedSockets();
  const std::set<pid_t> pids = fixturePids();
  std::map<pid_t, std::vector<OwnerRecord>> fromIterator;
  uint32_t lastPid = 0;
  size_t records = 0;
  ASSERT_TRUE(iterator_->visitRecords([&](const OwnerRecord& r) {
    EXPECT_LE(lastPid, r.Pid) << "records out of process order";
    lastPid = r.Pid;
    ++records;
    EXPECT_NE(shared_->ThreadOnly, r.Inode) << "the socket of a thread's own table, as " << r.Pid << "/" << r.Fd;
    if (pids.count(static_cast<pid_t>(r.Pid)) != 0) fromIterator[static_cast<pid_t>(r.Pid)].push_back(r);
    return true;
  }).ok());
  EXPECT_GT(records, 0u);
  for (pid_t pid : pids) {
    SCOPED_TRACE("pid " + std::to_string(pid));
    EXPECT_EQ(socketLinksOf(pid), fromIterator[pid]);
  }
  // The high descriptor is there under its own number.
  const auto high = std::find_if(fromIterator[children_[2]->pid()].begin(), fromIterator[children_[2]->pid()].end(),
                                 [&](const OwnerRecord& r) { return r.Inode == shared_->High; });
  ASSERT_NE(fromIterator[children_[2]->pid()].end(), high);
  EXPECT_GE(high->Fd, 1023u);
}

TEST_F(OwnerIteratorTest, FirstOwnersEqualTheWalksOnEveryRow) {
  buildSharedSockets();
  const std::vector<TableRow> rows = tableRows();
  SocketOwners walked;
  SocketOwners iterated;
  size_t noInode = 0;
  for (const TableRow& r : rows) {
    if (r.Inode == 0) {
      ++noInode;
      continue;
    }
    walked.want(r.Inode);
    iterated.want(r.Inode);
  }
  EXPECT_GE(noInode, 2u) << "the TIME_WAIT and SYN_RECV rows";
  ASSERT_TRUE(findSocketOwners(HostTree{}, walked).ok());
  ASSERT_TRUE(iterator_->findOwners(iterated, steady_clock::now() + std::chrono::seconds(10)).ok());
  for (const TableRow& r : rows) {
    SCOPED_TRACE(r.Table + " inode " + std::to_string(r.Inode));
    EXPECT_EQ(walked.ownerOf(r.Inode), iterated.ownerOf(r.Inode));
  }
  EXPECT_EQ(walked.missing(), iterated.missing());
  for (const auto& [inode, pid] : want_) {
    SCOPED_TRACE("inode " + std::to_string(inode));
    EXPECT_EQ(pid, iterated.ownerOf(inode));
    EXPECT_EQ(pid, walked.ownerOf(inode));
  }
}

TEST_F(OwnerIteratorTest, ReportsAreByteIdenticalInBothModes) {
  buildSharedSockets();
  const auto encode = [](const agent::NetworkResult& network) {
    agent::Report report;
    report.Hostname = "host";
    report.IP = "192.0.2.1";
    report.CPU = "1.0%";
    report.Mem = "2.0%";
    report.Connections = network.Conns;
    if (!network.Procs.empty()) report.Processes = network.Procs;
    std::string json;
    agent::encodeReportInto(report, json);
    return json;
  };
  useOwnerIterator(nullptr);
  const std::string walked = encode(agent::networkWorker(HostTree{}));
  useOwnerIterator(iterator_);
  const std::string iterated = encode(agent::networkWorker(HostTree{}));
  useOwnerIterator(nullptr);
  EXPECT_EQ(walked, iterated);
  // The fixture's owners are named in it: the early holder of the passed
  // socket among them.
  EXPECT_NE(std::string::npos, iterated.find("\"pid\":" + std::to_string(children_.front()->pid())));
}

// A reading whose deadline has passed keeps what the first read gave and
// stops; one with time gives every wanted socket its owner.
TEST_F(OwnerIteratorTest, StopsAtItsDeadlineAndOnceNothingIsMissing) {
  buildSharedSockets();
  SocketOwners owners;
  for (const auto& [inode, pid] : want_) owners.want(inode);
  const size_t wanted = owners.missing();
  ASSERT_TRUE(iterator_->findOwners(owners, steady_clock::now() - std::chrono::seconds(1)).ok());
  EXPECT_LE(owners.missing(), wanted);
  ASSERT_TRUE(iterator_->findOwners(owners, steady_clock::now() + std::chrono::seconds(10)).ok());
  EXPECT_EQ(1u, owners.missing()) << "all but the thread's own socket";
  EXPECT_EQ(0, owners.ownerOf(shared_->ThreadOnly));

  // Through the readings' seam: the outcome says whether the iterator was
  // stopped, as the walk's does; a socket no process shows does not make it
  // incomplete.
  useOwnerIterator(iterator_);
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "end passed" : "time enough");
    SocketOwners seam;
    for (const auto& [inode, pid] : want_) seam.want(inode);
    OwnerWalkOutcome outcome;
    const auto end = steady_clock::now() + (late ? -std::chrono::seconds(1) : std::chrono::seconds(10));
    ASSERT_TRUE(findOwnersOfSockets(HostTree{}, seam, end, &outcome).ok());
    EXPECT_EQ(!late, outcome.Complete);
    if (!late) {
      EXPECT_EQ(1u, seam.missing());
      // Each owner's directory is kept, for its name, as after the walk.
      for (const auto& [inode, pid] : want_) {
        if (pid != 0) {
          EXPECT_GE(seam.dirs().find(pid), 0) << "pid " << pid;
        }
      }
    }
  }
  useOwnerIterator(nullptr);
}


// Where the kernel refuses bpf() after start-up (a seccomp filter, a lost
// capability), the reading takes its owners from the walk: the same owners,
// nothing left out. Run in a child, which keeps the filter to itself.
TEST_F(OwnerIteratorTest, ARefusedIteratorLeavesTheOwnersToTheWalk) {
#if defined(__x86_64__)
  constexpr unsigned NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned NativeArch = AUDIT_ARCH_AARCH64;
#else
  GTEST_SKIP() << "no seccomp architecture value for this machine";
  constexpr unsigned NativeArch = 0;
#endif
  buildSharedSockets();
  SocketOwners walked;
  for (const auto& [inode, pid] : want_) walked.want(inode);
  ASSERT_TRUE(findSocketOwners(HostTree{}, walked).ok());

  int result[2];
  ASSERT_EQ(0, ::pipe(result));
  const pid_t child = ::fork();
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bpf, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    char verdict = 'f';  // f: no filter, i: the iterator still read, d: owners differ, y: as the walk's
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
      SocketOwners direct;
      for (const auto& [inode, pid] : want_) direct.want(inode);
      useOwnerIterator(iterator_);
      SocketOwners owners;
      for (const auto& [inode, pid] : want_) owners.want(inode);
      const bool ok = findOwnersOfSockets(HostTree{}, owners, steady_clock::now() + OwnerWalkBudget).ok();
      verdict = iterator_->findOwners(direct, steady_clock::now() + std::chrono::seconds(5)).ok() ? 'i' : 'y';
      for (const auto& [inode, pid] : want_) {
        if (!ok || owners.ownerOf(inode) != walked.ownerOf(inode)) verdict = verdict == 'y' ? 'd' : verdict;
      }
    }
    (void)!::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char verdict = 0;
  ASSERT_EQ(1, ::read(result[0], &verdict, 1));
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE('f', verdict) << "the seccomp filter could not be installed";
  EXPECT_NE('i', verdict) << "the iterator was read with bpf() refused";
  EXPECT_EQ('y', verdict) << "the owners differ from the walk's";
}

// Read from a PID namespace of its own, the iterator names processes as that
// namespace numbers them: its first process is 1 there, whatever its number
// on the host, and no process outside it appears. Loaded and read in that
// namespace's first process, which holds one socket.
TEST(OwnerIteratorPidNamespace, NamesProcessesAsTheReadersNamespaceNumbersThem) {
  std::string why;
  if (sharedIterator(why) == nullptr) GTEST_SKIP() << "no BPF owner iterator here: " << why;
  int result[2];
  ASSERT_EQ(0, ::pipe(result));
  const pid_t child = ::fork();
  if (child == 0) {
    // n: no namespace, l: no load, r: the read failed, o: a process other
    // than 1, m: the socket missing, y: as it should be
    char verdict = 'n';
    if (::unshare(CLONE_NEWPID) == 0) {
      const pid_t first = ::fork();
      if (first == 0) {
        char inner = 'l';
        base::UniqueFd held(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        struct stat st{};
        auto loaded = OwnerIterator::load();
        if (held.valid() && ::fstat(held.get(), &st) == 0 && loaded) {
          bool found = false, other = false;
          const bool read = (*loaded)->visitRecords([&](const OwnerRecord& r) {
            other = other || r.Pid != 1;
            found = found || (r.Pid == 1 && r.Fd == static_cast<uint32_t>(held.get()) && r.Inode == st.st_ino);
            return true;
          }).ok();
          inner = !read ? 'r' : other ? 'o' : !found ? 'm' : 'y';
        }
        (void)!::write(result[1], &inner, 1);
        ::_exit(0);
      }
      if (first > 0) ::waitpid(first, nullptr, 0);
      ::_exit(0);
    }
    (void)!::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char verdict = 0;
  const ssize_t got = ::read(result[0], &verdict, 1);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(1, got);
  if (verdict == 'n') GTEST_SKIP() << "cannot make a PID namespace here";
  EXPECT_NE('l', verdict) << "the iterator did not load in the namespace";
  EXPECT_NE('r', verdict) << "the iterator could not be read in the namespace";
  EXPECT_NE('o', verdict) << "a process was named by a number of another namespace";
  EXPECT_EQ('y', verdict);
}

}  // namespace
}  // namespace readings
