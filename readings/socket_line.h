// SPDX-License-Identifier: Apache-2.0
// One line of the kernel's socket tables (Proc/net/tcp, tcp6, udp and
// udp6) decoded, and the text forms of its addresses and state. Pure
// functions over text: socket_table reads the files and hands each line here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <cstring>
#include <string_view>

#include "base/result.h"
#include "base/text.h"
#include "readings/hash_index.h"

namespace readings {

enum class SocketType : uint8_t { Stream, Datagram };

// One of the kernel's socket tables: its file under Proc/net, the kind
// of socket it lists, and whether its addresses are IPv6.
struct KernelTable {
  const char* Name;
  SocketType Type;
  bool IPv6;
};

// The four tables, in the order of the rows of a reading.
inline constexpr KernelTable KernelTables[] = {
    {"tcp", SocketType::Stream, false},
    {"tcp6", SocketType::Stream, true},
    {"udp", SocketType::Datagram, false},
    {"udp6", SocketType::Datagram, true},
};

// What makes two rows the same row: type, both endpoints and state. IPv4
// addresses are held in their IPv4-mapped IPv6 form and the state as a
// number, so equal keys are exactly equal texts (an IPv4 row and an
// IPv4-mapped IPv6 row print the same address; every unknown state code
// prints "").
struct SocketKey {
  std::array<uint8_t, 16> Local{};   // network order
  std::array<uint8_t, 16> Remote{};  // network order
  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;
  SocketType Type = SocketType::Stream;
  uint8_t State = 0;  // TCP state code 1 to 11; 0 for any other code, and for UDP

  bool operator==(const SocketKey&) const = default;
};

// A decoded table line.
struct SocketLine {
  SocketKey Key;
  uint64_t Inode = 0;  // 0 when the socket can have no owner

  bool operator==(const SocketLine&) const = default;
};
// Every row of a reading is one of these in the row table and the kept
// storage: kept small.
static_assert(sizeof(SocketLine) == 48, "a decoded row is 48 bytes");

// One line of `table` (the header line is not one): fields split at runs of
// white space, field 2 and 3 the local and remote address, field 4 the state
// code, field 10 the inode. Nothing for a line with fewer than 10 fields or
// an address field that does not decode.
std::optional<SocketLine> parseSocketLine(std::string_view line, const KernelTable& table);

// The hash of a key, for the reading's index of the rows kept. Inline, like
// the two below: each runs once or twice for every one of tens of thousands
// of rows.
inline uint64_t hashSocketKey(const SocketKey& key) {
  uint64_t words[4];
  std::memcpy(words, key.Local.data(), 16);
  std::memcpy(words + 2, key.Remote.data(), 16);
  uint64_t h = uint64_t{key.LocalPort} << 32 | uint64_t{key.RemotePort} << 16 |
               uint64_t{static_cast<uint8_t>(key.Type)} << 8 | key.State;
  for (uint64_t w : words) h = mixBits(h ^ w) + 0x9e3779b97f4a7c15ULL;
  return h;
}

// A socket inode as the kernel prints it: unsigned decimal without leading
// zeros. Anything else gives 0, which no descriptor link names (the kernel
// prints 0 for sockets without an inode, such as TIME_WAIT entries), so two
// texts give the same inode exactly when they are the same text.
inline uint64_t parseInode(std::string_view text) {
  uint64_t value = 0;
  if (text.size() > 1 && text[0] == '0') return 0;
  return base::parseDecimal(text, value) ? value : 0;
}

// The kernel's TCP states, indexed by their code (1 to 11).
inline constexpr std::string_view TcpStateNames[] = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

// The status text of a row: "NONE" for UDP, the TCP state's name, or "" for
// a code outside the kernel's states.
inline std::string_view statusText(const SocketKey& key) {
  return key.Type == SocketType::Datagram ? std::string_view("NONE") : TcpStateNames[key.State];
}

// The name of a TCP state code exactly as the table prints it ("0A" gives
// "LISTEN"), or "" for a code outside the kernel's states.
std::string_view tcpStateName(std::string_view code);

// The longest address text: eight groups of four hex digits and seven colons.
constexpr size_t AddressTextSize = 39;

// Writes formatIPv6's text into `out` (room for AddressTextSize bytes) and
// returns its length: the reading formats every row's two addresses without
// a string each.
size_t formatAddress(const std::array<uint8_t, 16>& bytes, char* out);

// The text form of a 16-byte address in network order: lower-case groups
// without leading zeros, the longest run of two or more zero groups (the
// first on a tie) as "::", and an IPv4-mapped address (::ffff:a.b.c.d) as
// plain dotted a.b.c.d. Other addresses whose first 96 bits are zero stay in
// hex groups (::102:304).
std::string formatIPv6(const std::array<uint8_t, 16>& bytes);

// One decoded address field.
struct Endpoint {
  std::string Address;
  uint32_t Port = 0;

  bool operator==(const Endpoint&) const = default;
};

// Decodes a table's address field "hex address:hex port". IPv4 fields hold 4
// bytes, IPv6 fields 16; the port is at most 16 bits. Fails on anything else
// (wrong part count, odd or non-hex digits, wrong length, port too large).
base::Result<Endpoint> decodeAddress(std::string_view field, bool ipv6);

}  // namespace readings
