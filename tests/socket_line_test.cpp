// SPDX-License-Identifier: Apache-2.0
#include "readings/socket_line.h"

#include <arpa/inet.h>

#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace readings {

// Checks how one row of a kernel socket table becomes a SocketLine: decodeAddress reads a single
// address field, formatIPv6 turns 16 raw bytes into text, parseSocketLine takes a whole row, and
// statusText names the state that row kept. Expected rows are built by line() and bytes(), which
// go through inet_pton instead of the code under test, so a decoding mistake cannot cancel itself
// out. The PrintTo overloads sit in the same namespace as the types they print, where gtest finds
// them by argument-dependent lookup.
void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.Address << " port " << e.Port; }

// IPv4 addresses come out dotted here too, because the key holds them in mapped form and
// formatIPv6 prints that form as IPv4. The state is widened to int, since an eight-bit value would
// be streamed as a character.
void PrintTo(const SocketLine& l, std::ostream* os) {
  *os << (l.Key.Type == SocketType::Stream ? "stream " : "datagram ") << formatIPv6(l.Key.Local) << " "
      << l.Key.LocalPort << " " << formatIPv6(l.Key.Remote) << " " << l.Key.RemotePort << " state "
      << int{l.Key.State} << " inode " << l.Inode;
}

namespace {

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
    base::Result<Endpoint> got = decodeAddress(c.Field, c.IPv6);
    ASSERT_EQ(c.Ok, got.ok());
    if (c.Ok) {
      EXPECT_EQ(c.Want, *got);
    }
  }
}

TEST(FormatIPv6Test, PrefersTheLongestZeroRun) {
  struct Case {
    const char* Name;
    // In network order as inet_pton writes them, without the word reversal of the table fields.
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

// The 16 bytes of an address text: IPv4 in its mapped form, as the key holds it.
std::array<uint8_t, 16> bytes(const char* text) {
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET6, text, out.data()) == 1) return out;
  out[10] = out[11] = 0xFF;
  // A text that is neither family fails the test here but still returns; an ASSERT cannot be used
  // in a function that returns a value.
  EXPECT_EQ(1, inet_pton(AF_INET, text, out.data() + 12)) << text;
  return out;
}

SocketLine line(SocketType type, const char* local, uint16_t localPort, const char* remote, uint16_t remotePort,
                uint8_t state, uint64_t inode) {
  // The state is the decoded number, such as 10 for "0A", with 0 for a code that was not
  // recognised or not read. Inode 0 means the row names no socket.
  SocketLine l;
  l.Key = SocketKey{bytes(local), bytes(remote), localPort, remotePort, type, state};
  l.Inode = inode;
  return l;
}

// These names rest on the order of KernelTables: if its entries move, the cases below run against
// the wrong table.
constexpr const KernelTable& Tcp = KernelTables[0];
constexpr const KernelTable& Tcp6 = KernelTables[1];
constexpr const KernelTable& Udp = KernelTables[2];
constexpr SocketType Stream = SocketType::Stream;
constexpr SocketType Datagram = SocketType::Datagram;

// A bad address or fewer than ten fields rejects the row, but a bad state or inode only becomes 0
// and the row is kept. Fields after the tenth, the inode, are ignored.
TEST(ParseSocketLine, DecodesKernelLinesAndRejectsNearMisses) {
  struct Case {
    const char* Name;
    const KernelTable& Table;
    std::string Line;
    std::optional<SocketLine> Want;
  };
  // Fields five to nine, so that the row using it is complete and its port is the only reason left
  // to refuse it.
  const std::string tail = " 00000000:00000000 00:00000000 00000000     0        0 ";
  const Case cases[] = {
      {"tcp listener", Tcp,
       "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 "
       "0000000000000000 100 0 0 10 0",
       line(Stream, "127.0.0.1", 8080, "0.0.0.0", 0, 10, 1001)},
      {"time wait has inode 0", Tcp,
       "   2: 0100007F:C351 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
       "0000000000000000",
       line(Stream, "127.0.0.1", 50001, "127.0.0.1", 8080, 6, 0)},
      {"exactly ten fields", Tcp, "0: 0100007F:0016 00000000:0000 01 0:0 0:0 0 0 0 7",
       line(Stream, "127.0.0.1", 22, "0.0.0.0", 0, 1, 7)},
      {"tabs, carriage return and form feed separate", Tcp, "0:\t0100007F:0016\r00000000:0000\f0B 0:0 0:0 0 0 0 7",
       line(Stream, "127.0.0.1", 22, "0.0.0.0", 0, 11, 7)},
      {"state code outside the kernel's", Tcp, "0: 0100007F:0016 00000000:0000 0C 0:0 0:0 0 0 0 7",
       line(Stream, "127.0.0.1", 22, "0.0.0.0", 0, 0, 7)},
      {"lower-case state code", Tcp, "0: 0100007F:0016 00000000:0000 0a 0:0 0:0 0 0 0 7",
       line(Stream, "127.0.0.1", 22, "0.0.0.0", 0, 0, 7)},
      {"udp state code not read", Udp, "123: 0100007F:0035 00000000:0000 07 0:0 0:0 0 0 0 2001 2 0 0",
       line(Datagram, "127.0.0.1", 53, "0.0.0.0", 0, 0, 2001)},
      {"tcp6 IPv4-mapped peer", Tcp6,
       "2: 0000000000000000FFFF00000100007F:1F91 0000000000000000FFFF00000200000A:D432 01 0:0 0:0 0 0 0 3003",
       line(Stream, "127.0.0.1", 8081, "10.0.0.2", 54322, 1, 3003)},
      {"tcp6 loopback", Tcp6,
       "1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D431 01 0:0 0:0 0 0 0 3002",
       line(Stream, "::1", 8080, "::1", 54321, 1, 3002)},
      {"inode with a leading zero names no socket", Tcp, "0: 0100007F:0059 00000000:0000 0A 0:0 0:0 0 0 0 01001",
       line(Stream, "127.0.0.1", 89, "0.0.0.0", 0, 10, 0)},
      {"inode not decimal", Tcp, "0: 0100007F:0057 00000000:0000 0A 0:0 0:0 0 0 0 12ab",
       line(Stream, "127.0.0.1", 87, "0.0.0.0", 0, 10, 0)},
      {"inode beyond 64 bits", Tcp, "0: 0100007F:0057 00000000:0000 0A 0:0 0:0 0 0 0 18446744073709551616",
       line(Stream, "127.0.0.1", 87, "0.0.0.0", 0, 10, 0)},
      {"nine fields", Tcp, "0: 0100007F:0016 00000000:0000 01 0:0 0:0 0 0 0", std::nullopt},
      {"header line", Tcp,
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       std::nullopt},
      {"port above 16 bits", Tcp, "7: 0100007F:10000 00000000:0000 0A" + tail + "1012", std::nullopt},
      {"IPv6 address in an IPv4 table", Tcp,
       "9: 00000000000000000000000001000000:0053 00000000:0000 0A 0:0 0:0 0 0 0 1014", std::nullopt},
      {"remote field without port", Tcp, "12: 0100007F:0056 00000000 0A 0:0 0:0 0 0 0 1017 1", std::nullopt},
      {"non-hex digit", Tcp, "11: 0100007G:0055 00000000:0000 0A 0:0 0:0 0 0 0 1016", std::nullopt},
      {"empty line", Tcp, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, parseSocketLine(c.Line, c.Table));
  }
}

// Goes through the parser and not a hand-made key, so it covers both the number kept and its text.
// A one-digit "A" is not taken for LISTEN, and a UDP row reads NONE even with code 0A.
TEST(ParseSocketLine, StatusTextByTypeAndState) {
  const char* const local = "0: 0100007F:0016 00000000:0000 ";
  struct Case {
    const KernelTable& Table;
    const char* State;
    const char* Want;
  };
  static const Case Cases[] = {
      {Tcp, "01", "ESTABLISHED"}, {Tcp, "06", "TIME_WAIT"}, {Tcp, "0A", "LISTEN"}, {Tcp, "0B", "CLOSING"},
      {Tcp, "00", ""},            {Tcp, "0C", ""},          {Tcp, "A", ""},        {Udp, "07", "NONE"},
      {Udp, "0A", "NONE"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(std::string(c.Table.Name) + " " + c.State);
    std::optional<SocketLine> got = parseSocketLine(std::string(local) + c.State + " 0:0 0:0 0 0 0 7", c.Table);
    // An unknown state must still give a row, with an empty status text.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.Want, statusText(got->Key));
  }
}

}  // namespace
}  // namespace readings
