// SPDX-License-Identifier: Apache-2.0
#include "readings/socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "tests/test_util.h"

namespace readings {

namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

constexpr auto Tcp = SocketType::Stream;
constexpr auto Udp = SocketType::Datagram;

// The rows of tests/fixtures/sockets_host, given which of 1201 and 1202 the
// walk meets first (both hold inode 1002).
std::vector<testutil::SocketEntry> hostRows(int32_t sharedOwner) {
  return {
      {Tcp, "127.0.0.1", 8080, "0.0.0.0", 0, "LISTEN", 1201},
      {Tcp, "127.0.0.1", 8080, "127.0.0.1", 50000, "ESTABLISHED", sharedOwner},
      {Tcp, "127.0.0.1", 50001, "127.0.0.1", 8080, "TIME_WAIT", 0},
      {Tcp, "127.0.0.1", 50002, "127.0.0.1", 8080, "", 1205},
      {Tcp, "0.0.0.0", 80, "0.0.0.0", 0, "LISTEN", 1201},
      {Tcp, "127.0.0.1", 87, "0.0.0.0", 0, "LISTEN", 0},    // inode "12ab"
      {Tcp, "127.0.0.1", 88, "0.0.0.0", 0, "", 0},          // state "0a"; 1205 links "socket:[10181"
      {Tcp, "127.0.0.1", 89, "0.0.0.0", 0, "LISTEN", 0},    // inode "01001" is not 1001
      {Tcp, "::", 8080, "::", 0, "LISTEN", 1202},
      {Tcp, "::1", 8080, "::1", 54321, "ESTABLISHED", 1203},
      {Tcp, "127.0.0.1", 8081, "10.0.0.2", 54322, "ESTABLISHED", 1203},
      {Tcp, "::102:304", 8082, "::", 0, "LISTEN", 0},
      {Tcp, "2001:db8::1", 443, "::", 0, "LISTEN", 0},
      {Udp, "127.0.0.1", 53, "0.0.0.0", 0, "NONE", 1202},
      {Udp, "0.0.0.0", 68, "0.0.0.0", 0, "NONE", 4194305},
      {Udp, "127.0.0.1", 40960, "127.0.0.1", 53, "NONE", 0},
      {Udp, "::1", 53, "::", 0, "NONE", 1204},
  };
}

// Whether `a` comes before `b` when `dir` is listed.
bool listedBefore(const fs::path& dir, const std::string& a, const std::string& b) {
  // The first process met claims a shared inode, and readdir gives no sorted order, so the
  // expected owner has to be looked up in the very directory that was read.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool before = false;
  while (dirent* e = ::readdir(d)) {
    // The first of the two names to appear settles the answer; if neither does, the result is
    // false.
    if (e->d_name == a || e->d_name == b) {
      before = e->d_name == a;
      break;
    }
  }
  ::closedir(d);
  return before;
}

void removeRows(std::vector<testutil::SocketEntry>& rows, const std::vector<size_t>& indexes) {
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) rows.erase(rows.begin() + static_cast<ptrdiff_t>(*it));
}

TEST(ListInetSocketsTest, ReadsTheFixtureTreeAndItsVariants) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path& proc)> Change;
    bool Ok;
    std::function<void(std::vector<testutil::SocketEntry>&)> Expect;
  };
  static const Case Cases[] = {
      {"whole tree", [](const fs::path&) {}, true, [](auto&) {}},
      {"no tcp6: ipv4 rows only", [](const fs::path& p) { fs::remove(p / "net/tcp6"); }, true,
       [](auto& rows) { removeRows(rows, {8, 9, 10, 11, 12}); }},
      {"no udp6", [](const fs::path& p) { fs::remove(p / "net/udp6"); }, true, [](auto& rows) { rows.pop_back(); }},
      {"descriptor directory gone: owner not found", [](const fs::path& p) { fs::remove_all(p / "1205/fd"); }, true,
       [](auto& rows) { rows[3].Pid = 0; }},
      {"empty tables", [](const fs::path& p) {
         for (const char* t : {"tcp", "tcp6", "udp", "udp6"}) fs::resize_file(p / "net" / t, 0);
       }, true, [](auto& rows) { rows.clear(); }},
      {"no tcp", [](const fs::path& p) { fs::remove(p / "net/tcp"); }, false, nullptr},
      {"no udp", [](const fs::path& p) { fs::remove(p / "net/udp"); }, false, nullptr},
      {"tcp6 is a directory", [](const fs::path& p) { fs::remove(p / "net/tcp6"); fs::create_directory(p / "net/tcp6"); },
       false, nullptr},
      {"tcp6 a dangling link: missing, ipv4 rows only",
       [](const fs::path& p) {
         fs::remove(p / "net/tcp6");
         fs::create_symlink("gone", p / "net/tcp6");
       },
       true, [](auto& rows) { removeRows(rows, {8, 9, 10, 11, 12}); }},
      // Only "no such file" means a host without IPv6; a table there that
      // cannot be opened fails the reading.
      {"tcp6 a link to itself", [](const fs::path& p) {
         fs::remove(p / "net/tcp6");
         fs::create_symlink("tcp6", p / "net/tcp6");
       }, false, nullptr},
      {"udp6 under a file, not a directory", [](const fs::path& p) {
         fs::remove(p / "net/udp6");
         fs::create_symlink("udp/udp6", p / "net/udp6");
       }, false, nullptr},
      // What is not a kernel table fails at once: a FIFO would block the
      // worker, a device would never end, a line no table holds.
      {"tcp a FIFO", [](const fs::path& p) {
         fs::remove(p / "net/tcp");
         ASSERT_EQ(0, ::mkfifo((p / "net/tcp").c_str(), 0600));
       }, false, nullptr},
      {"udp a device", [](const fs::path& p) {
         fs::remove(p / "net/udp");
         fs::create_symlink("/dev/zero", p / "net/udp");
       }, false, nullptr},
      {"tcp with a line of 64 KiB", [](const fs::path& p) {
         std::ofstream(p / "net/tcp", std::ios::app) << std::string(64 * 1024, '0') << "\n";
       }, false, nullptr},
      {"descriptor directory is a file", [](const fs::path& p) {
         fs::remove_all(p / "1205/fd");
         fs::copy_file(p / "1205/comm", p / "1205/fd");
       }, false, nullptr},
      {"no process tree", [](const fs::path& p) { fs::remove_all(p); }, false, nullptr},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    TempTree tree;
    fs::path proc = tree.root() / "proc";
    fs::copy(testutil::fixture("sockets_host/proc"), proc, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.Change(proc);
    const HostTree host = testutil::procTree(proc);

    base::Result<std::vector<testutil::SocketEntry>> got = testutil::listInetSockets(host);
    ASSERT_EQ(c.Ok, got.ok()) << (got.ok() ? "" : got.error().Message);
    if (!c.Ok) continue;
    std::vector<testutil::SocketEntry> want = hostRows(listedBefore(proc, "1202", "1201") ? 1202 : 1201);
    c.Expect(want);
    EXPECT_EQ(want, *got);
  }
}

// An owner walk out of time leaves the table whole, every row without owner.
TEST(ListInetSocketsTest, KeepsTheTableWhenTheOwnerWalkRunsOutOfTime) {
  TempTree tree;
  fs::path proc = tree.root() / "proc";
  fs::copy(testutil::fixture("sockets_host/proc"), proc, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const HostTree host = testutil::procTree(proc);

  base::Result<std::vector<testutil::SocketEntry>> got = testutil::listInetSockets(host, std::chrono::nanoseconds(0));
  ASSERT_TRUE(got.ok()) << got.error().Message;
  std::vector<testutil::SocketEntry> want = hostRows(0);
  for (testutil::SocketEntry& row : want) row.Pid = 0;
  EXPECT_EQ(want, *got);
}

// A table of thousands of rows, some repeated (the same key again, further
// down, as a table read while sockets come and go can give): every reading,
// the first one and the next with the storage the first left, keeps the first
// row of each key, in order.
TEST(ListInetSocketsTest, KeepsTheFirstOfEachRepeatedKeyOverThousandsOfRows) {
  constexpr int Unique = 3000;
  const char* const Header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const auto line = [](int port, int inode) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%4d: 0100007F:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 %d 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  port, port, inode);
    return std::string(text);
  };
  std::string tcp = Header;
  for (int port = 1; port <= Unique; ++port) {
    tcp += line(port, 100000 + port);
    if (port % 5 == 0) tcp += line(port / 2, 200000 + port);  // an earlier key, under another inode
  }
  TempTree tree;
  tree.write("proc/net/tcp", tcp);
  tree.write("proc/net/udp", Header);
  const HostTree host = testutil::procTree(tree.root() / "proc");

  std::vector<testutil::SocketEntry> want;
  for (int port = 1; port <= Unique; ++port) {
    want.push_back({Tcp, "127.0.0.1", static_cast<uint32_t>(port), "0.0.0.0", 0, "LISTEN", 0});
  }
  for (int reading = 1; reading <= 2; ++reading) {
    SCOPED_TRACE(reading);
    base::Result<std::vector<testutil::SocketEntry>> got = testutil::listInetSockets(host);
    ASSERT_TRUE(got.ok()) << got.error().Message;
    EXPECT_EQ(want, *got);
  }
}

// Counts what a reading hands over.
struct CountingVisitor final : SocketRowVisitor {
  // A count and not a flag, so that a second announcement in one reading would show.
  int Expects = 0;
  size_t Expected = 0;
  size_t Rows = 0;
  void expect(size_t rows) override {
    ++Expects;
    Expected = rows;
  }
  void row(const SocketRow&) override { ++Rows; }
};

TEST(VisitInetSocketsTest, AnnouncesTheRowsOrHandsOverNone) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "no tcp table" : "whole tree");
    TempTree tree;
    fs::path proc = tree.root() / "proc";
    fs::copy(testutil::fixture("sockets_host/proc"), proc, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (broken) fs::remove(proc / "net/tcp");
    const HostTree host = testutil::procTree(proc);
    CountingVisitor visitor;
    base::Status status = visitInetSockets(host, visitor);
    EXPECT_EQ(!broken, status.ok());
    EXPECT_EQ(broken ? 0 : 1, visitor.Expects);
    EXPECT_EQ(broken ? 0u : hostRows(0).size(), visitor.Expected);
    EXPECT_EQ(visitor.Expected, visitor.Rows);
  }
}

// Closes a socket at the end of a scope.
struct Socket {
  // Owned by this object, with -1 for none. A copy would close the same descriptor twice.
  int Fd = -1;
  ~Socket() {
    if (Fd >= 0) ::close(Fd);
  }
};

// A socket of `type` bound to `addr`, listening when `listen`.
template <class Addr>
int openBound(int family, int type, Addr addr, bool listen) {
  // The caller owns the returned descriptor; -1 means that one of the steps failed and nothing was
  // left open.
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The bool parameter hides the function of the same name, hence ::listen. It is reached only
  // after a successful bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <class Addr>
uint32_t portOf(int fd) {
  // The sockets are bound to port 0 or not bound at all, so the port the kernel chose has to be
  // asked for.
  Addr addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Has to be if constexpr: each address type lacks the other's port member, so the branch not
  // taken must not be compiled for it.
  if constexpr (std::is_same_v<Addr, sockaddr_in>) {
    return ntohs(addr.sin_port);
  } else {
    return ntohs(addr.sin6_port);
  }
}

bool contains(const std::vector<testutil::SocketEntry>& rows, const testutil::SocketEntry& want) {
  return std::find(rows.begin(), rows.end(), want) != rows.end();
}

TEST(ListInetSocketsTest, FindsTheTestsOwnSocketsOnTheHost) {
  const HostTree host;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Socket listener{openBound(AF_INET, SOCK_STREAM, v4, true)};
  Socket udp{openBound(AF_INET, SOCK_DGRAM, v4, false)};
  ASSERT_GE(listener.Fd, 0);
  ASSERT_GE(udp.Fd, 0);
  uint32_t listenPort = portOf<sockaddr_in>(listener.Fd);
  sockaddr_in to = v4;
  to.sin_port = htons(static_cast<uint16_t>(listenPort));
  Socket client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_EQ(0, ::connect(client.Fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
  Socket server{::accept4(listener.Fd, nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(server.Fd, 0);
  uint32_t clientPort = portOf<sockaddr_in>(client.Fd);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  Socket listener6{openBound(AF_INET6, SOCK_STREAM, v6, true)};

  base::Result<std::vector<testutil::SocketEntry>> got = testutil::listInetSockets(host);
  ASSERT_TRUE(got.ok()) << got.error().Message;
  const int32_t self = ::getpid();
  const uint32_t udpPort = portOf<sockaddr_in>(udp.Fd);
  const testutil::SocketEntry wants[] = {
      {Tcp, "127.0.0.1", listenPort, "0.0.0.0", 0, "LISTEN", self},
      {Tcp, "127.0.0.1", clientPort, "127.0.0.1", listenPort, "ESTABLISHED", self},
      {Tcp, "127.0.0.1", listenPort, "127.0.0.1", clientPort, "ESTABLISHED", self},
      {Udp, "127.0.0.1", udpPort, "0.0.0.0", 0, "NONE", self},
  };
  for (const testutil::SocketEntry& want : wants) {
    EXPECT_TRUE(contains(*got, want)) << ::testing::PrintToString(want);
  }
  if (listener6.Fd < 0) {
    GTEST_SKIP() << "::1 is not available on this host; the IPv6 listener was not checked";
  }
  testutil::SocketEntry want6{Tcp, "::1", portOf<sockaddr_in6>(listener6.Fd), "::", 0, "LISTEN", self};
  EXPECT_TRUE(contains(*got, want6)) << ::testing::PrintToString(want6);
}

}  // namespace
}  // namespace readings
