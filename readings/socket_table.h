// The host's TCP and UDP sockets over IPv4 and IPv6, from HOST_PROC/net/{tcp,
// tcp6,udp,udp6}, with the process that holds each one, from the descriptor
// links under HOST_PROC/<pid>/fd.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/report.h"
#include "readings/result.h"

namespace readings {

enum class SocketType { Stream, Datagram };

struct SocketEntry {
  SocketType Type = SocketType::Stream;
  std::string LocalAddress;
  uint32_t LocalPort = 0;
  std::string RemoteAddress;
  uint32_t RemotePort = 0;
  std::string Status;
  int32_t Pid = 0;  // 0 when no owner was found

  bool operator==(const SocketEntry&) const = default;
};

// Every socket row in table order (tcp, tcp6, udp, udp6), rows with identical
// type, endpoints and status kept once (the first, with its owner). Status is
// the TCP state name ("" for a code the kernel should not print) or "NONE" for
// UDP; Pid is the first process met in directory order holding a descriptor
// to the socket, 0 when none. Lines with fewer than 10 fields or an address
// that cannot be decoded are skipped. Fails when HOST_PROC cannot be listed,
// a descriptor directory fails other than by permission or disappearance,
// tcp or udp cannot be read, or tcp6 or udp6 exists but cannot be read.
Result<std::vector<SocketEntry>> listInetSockets();

// The same rows, in the same order and with the same failures, as the
// report's connection records (the socket type is not part of them). Built
// in place, with no SocketEntry in between.
Result<std::vector<agent::Connection>> listInetConnections();

// Parsing steps, exposed for tests.

// One decoded address field.
struct Endpoint {
  std::string Address;
  uint32_t Port = 0;

  bool operator==(const Endpoint&) const = default;
};

// Decodes a table's address field "hex address:hex port". IPv4 fields hold 4
// bytes, IPv6 fields 16; the port is at most 16 bits. Fails on anything else
// (wrong part count, odd or non-hex digits, wrong length, port too large).
Result<Endpoint> decodeAddress(std::string_view field, bool ipv6);

// The text form of a 16-byte address in network order: lower-case groups
// without leading zeros, the longest run of two or more zero groups (the
// first on a tie) as "::", and an IPv4-mapped address (::ffff:a.b.c.d) as
// plain dotted a.b.c.d. Other addresses whose first 96 bits are zero stay in
// hex groups (::102:304).
std::string formatIPv6(const std::array<uint8_t, 16>& bytes);

// The name of a TCP state code exactly as the table prints it ("0A" gives
// "LISTEN"), or "" for a code outside the kernel's states.
std::string_view tcpStateName(std::string_view code);

}  // namespace readings
