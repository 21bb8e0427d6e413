#include "readings/socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace readings {

void PrintTo(const SocketEntry& e, std::ostream* os) {
  *os << (e.Type == SocketType::Stream ? "tcp " : "udp ") << e.LocalAddress << " " << e.LocalPort << " "
      << e.RemoteAddress << " " << e.RemotePort << " \"" << e.Status << "\" pid " << e.Pid;
}

void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.Address << " port " << e.Port; }

namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempTree;

TEST(DecodeAddressTest, DecodesValidFieldsAndRejectsNearMisses) {
  struct Case {
    const char* Name;
    const char* Field;
    bool IPv6;
    bool Ok;
    Endpoint Want;
  };
  static const Case Cases[] = {
      {"ipv4 loopback", "0100007F:1F90", false, true, {"127.0.0.1", 8080}},
      {"ipv4 wildcard", "00000000:0000", false, true, {"0.0.0.0", 0}},
      {"ipv4 lower-case hex", "0a01a8c0:ffff", false, true, {"192.168.1.10", 65535}},
      {"ipv4 port with leading zeros", "0100007F:00050", false, true, {"127.0.0.1", 80}},
      {"ipv6 wildcard", "00000000000000000000000000000000:0000", true, true, {"::", 0}},
      {"ipv6 loopback", "00000000000000000000000001000000:0016", true, true, {"::1", 22}},
      {"ipv4-mapped", "0000000000000000FFFF00000100007F:0050", true, true, {"127.0.0.1", 80}},
      {"ipv4-compatible stays hex", "00000000000000000000000004030201:0050", true, true, {"::102:304", 80}},
      {"documentation prefix", "B80D0120000000000000000001000000:01BB", true, true, {"2001:db8::1", 443}},
      {"link-local", "000080FE00000000FF005002FEF0A6B1:0000", true, true, {"fe80::250:ff:b1a6:f0fe", 0}},
      {"longer first zero run", "B80D0120000000000100000000000000:0000", true, true, {"2001:db8::1:0:0", 0}},
      {"first of two equal zero runs", "B80D0120000000000000010001000000:0000", true, true, {"2001:db8::1:0:0:1", 0}},
      {"longer second zero run", "00000120010000000000000001000000:0000", true, true, {"2001:0:0:1::1", 0}},
      {"single zero group not shortened", "B80D0120010000000100000001000000:0000", true, true, {"2001:db8:0:1:0:1:0:1", 0}},
      {"no zero group", "01000100010001000100010001000100:0000", true, true, {"1:1:1:1:1:1:1:1", 0}},
      {"trailing zero run", "000080FE000000000000000000000000:0000", true, true, {"fe80::", 0}},
      {"port above 16 bits", "0100007F:10000", false, false, {}},
      {"empty port", "0100007F:", false, false, {}},
      {"signed port", "0100007F:-1", false, false, {}},
      {"no colon", "0100007F", false, false, {}},
      {"three parts", "0100007F:0050:01", false, false, {}},
      {"odd digit count", "100007F:0050", false, false, {}},
      {"non-hex digit", "0100007G:0050", false, false, {}},
      {"ipv4 field with ipv6 length", "00000000000000000000000001000000:0050", false, false, {}},
      {"ipv6 field with ipv4 length", "0100007F:0050", true, false, {}},
      {"ipv6 field two digits short", "000000000000000000000000010000:0050", true, false, {}},
      {"empty address", ":0050", false, false, {}},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    Result<Endpoint> got = decodeAddress(c.Field, c.IPv6);
    ASSERT_EQ(c.Ok, got.ok());
    if (c.Ok) {
      EXPECT_EQ(c.Want, *got);
    }
  }
}

TEST(FormatIPv6Test, PrefersTheLongestZeroRun) {
  struct Case {
    const char* Name;
    std::array<uint8_t, 16> Bytes;
    const char* Want;
  };
  static const Case Cases[] = {
      {"later run longer", {0x20, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:1::1"},
      {"mapped", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2}, "10.0.0.2"},
      {"ffff not in mapped position", {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 10, 0, 0, 2}, "::ffff:0:a00:2"},
      {"v4-translated stays hex", {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}, "::ffff:0:0:0"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, formatIPv6(c.Bytes));
  }
}

constexpr auto Tcp = SocketType::Stream;
constexpr auto Udp = SocketType::Datagram;

// The rows of tests/fixtures/sockets_host, given which of 1201 and 1202 the
// walk meets first (both hold inode 1002).
std::vector<SocketEntry> hostRows(int32_t sharedOwner) {
  return {
      {Tcp, "127.0.0.1", 8080, "0.0.0.0", 0, "LISTEN", 1201},
      {Tcp, "127.0.0.1", 8080, "127.0.0.1", 50000, "ESTABLISHED", sharedOwner},
      {Tcp, "127.0.0.1", 50001, "127.0.0.1", 8080, "TIME_WAIT", 0},
      {Tcp, "127.0.0.1", 50002, "127.0.0.1", 8080, "", 1205},
      {Tcp, "0.0.0.0", 80, "0.0.0.0", 0, "LISTEN", 1201},
      {Tcp, "127.0.0.1", 87, "0.0.0.0", 0, "LISTEN", 0},    // inode "12ab"
      {Tcp, "127.0.0.1", 88, "0.0.0.0", 0, "", 0},          // state "0a", inode 1018 unheld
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
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool before = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name == a || e->d_name == b) {
      before = e->d_name == a;
      break;
    }
  }
  ::closedir(d);
  return before;
}

void removeRows(std::vector<SocketEntry>& rows, const std::vector<size_t>& indexes) {
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) rows.erase(rows.begin() + static_cast<ptrdiff_t>(*it));
}

TEST(ListInetSocketsTest, ReadsTheFixtureTreeAndItsVariants) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path& proc)> Change;
    bool Ok;
    std::function<void(std::vector<SocketEntry>&)> Expect;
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
    ScopedEnv env("HOST_PROC", proc.string());

    Result<std::vector<SocketEntry>> got = listInetSockets();
    ASSERT_EQ(c.Ok, got.ok()) << (got.ok() ? "" : got.error().Message);
    if (!c.Ok) continue;
    std::vector<SocketEntry> want = hostRows(listedBefore(proc, "1202", "1201") ? 1202 : 1201);
    c.Expect(want);
    EXPECT_EQ(want, *got);
  }
}

// Closes a socket at the end of a scope.
struct Socket {
  int Fd = -1;
  ~Socket() {
    if (Fd >= 0) ::close(Fd);
  }
};

// A socket of `type` bound to `addr`, listening when `listen`.
template <class Addr>
int openBound(int family, int type, Addr addr, bool listen) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <class Addr>
uint32_t portOf(int fd) {
  Addr addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if constexpr (std::is_same_v<Addr, sockaddr_in>) {
    return ntohs(addr.sin_port);
  } else {
    return ntohs(addr.sin6_port);
  }
}

bool contains(const std::vector<SocketEntry>& rows, const SocketEntry& want) {
  return std::find(rows.begin(), rows.end(), want) != rows.end();
}

TEST(ListInetSocketsTest, FindsTheTestsOwnSocketsOnTheHost) {
  ScopedEnv env("HOST_PROC", std::nullopt);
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

  Result<std::vector<SocketEntry>> got = listInetSockets();
  ASSERT_TRUE(got.ok()) << got.error().Message;
  const int32_t self = ::getpid();
  const uint32_t udpPort = portOf<sockaddr_in>(udp.Fd);
  const SocketEntry wants[] = {
      {Tcp, "127.0.0.1", listenPort, "0.0.0.0", 0, "LISTEN", self},
      {Tcp, "127.0.0.1", clientPort, "127.0.0.1", listenPort, "ESTABLISHED", self},
      {Tcp, "127.0.0.1", listenPort, "127.0.0.1", clientPort, "ESTABLISHED", self},
      {Udp, "127.0.0.1", udpPort, "0.0.0.0", 0, "NONE", self},
  };
  for (const SocketEntry& want : wants) {
    EXPECT_TRUE(contains(*got, want)) << ::testing::PrintToString(want);
  }
  if (listener6.Fd < 0) {
    GTEST_SKIP() << "::1 is not available on this host; the IPv6 listener was not checked";
  }
  SocketEntry want6{Tcp, "::1", portOf<sockaddr_in6>(listener6.Fd), "::", 0, "LISTEN", self};
  EXPECT_TRUE(contains(*got, want6)) << ::testing::PrintToString(want6);
}

}  // namespace
}  // namespace readings
