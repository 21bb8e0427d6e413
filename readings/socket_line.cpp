// SPDX-License-Identifier: Apache-2.0
#include "readings/socket_line.h"


namespace readings {

namespace {

// Columns of a socket table line, counted from 0 ("sl" is column 0).
enum SocketField : size_t { LocalAddress = 1, RemoteAddress = 2, State = 3, Inode = 9, MinFields = 10 };

constexpr std::array<bool, 256> makeFieldSpaces() {
  std::array<bool, 256> spaces{};
  for (unsigned char c : {' ', '\t', '\r', '\v', '\f'}) spaces[c] = true;
  return spaces;
}
// A table, like the hex digits': every byte of tens of thousands of lines
// passes through here.
constexpr std::array<bool, 256> FieldSpaces = makeFieldSpaces();

bool isFieldSpace(char c) { return FieldSpaces[static_cast<unsigned char>(c)]; }

// The state's code as a number: the exact two upper-case digits the kernel
// prints, 0 for anything else.
uint8_t stateCode(std::string_view code) {
  if (code.size() != 2 || code[0] != '0') return 0;
  char c = code[1];
  if (c >= '1' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c == 'A' || c == 'B') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// An address in network order, IPv4 held as its mapped IPv6 form so that the
// two families compare and print alike.
struct RawEndpoint {
  std::array<uint8_t, 16> Bytes{};
  uint16_t Port = 0;
};

// "0100007F:0016" -> 127.0.0.1 port 22. The kernel prints each 32-bit word of
// the address in host (little-endian) order, so the bytes of every 4-byte
// group come reversed; the port is a plain hex number.
bool decodeRaw(std::string_view field, bool ipv6, RawEndpoint& out) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view address = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);

  // Any number of hex digits (leading zeros included) up to the value 0xFFFF.
  if (port.empty()) return false;
  uint32_t portValue = 0;
  for (char c : port) {
    int digit = base::hexDigitValue(c);
    if (digit < 0) return false;
    portValue = portValue << 4 | static_cast<uint32_t>(digit);
    if (portValue > 0xFFFF) return false;
  }

  const size_t want = ipv6 ? 16 : 4;
  if (address.size() != 2 * want) return false;
  uint8_t raw[16];
  for (size_t i = 0; i < want; ++i) {
    int hi = base::hexDigitValue(address[2 * i]);
    int lo = base::hexDigitValue(address[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out.Bytes = {};
  if (ipv6) {
    for (size_t group = 0; group < 16; group += 4) {
      for (size_t k = 0; k < 4; ++k) out.Bytes[group + k] = raw[group + 3 - k];
    }
  } else {
    out.Bytes[10] = 0xFF;
    out.Bytes[11] = 0xFF;
    for (size_t k = 0; k < 4; ++k) out.Bytes[12 + k] = raw[3 - k];
  }
  out.Port = static_cast<uint16_t>(portValue);
  return true;
}

char* appendByteDecimal(char* out, unsigned value) {
  if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
  if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

}  // namespace

//   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
//    0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1107 1 000000006bada169 100 0 0 10 0
// IPv6 tables have the same columns with 32-digit addresses.
std::optional<SocketLine> parseSocketLine(std::string_view line, const KernelTable& table) {
  std::string_view fields[MinFields];
  size_t count = 0;
  for (size_t i = 0; i < line.size() && count < MinFields;) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    if (i > start) fields[count++] = line.substr(start, i - start);
  }
  if (count < MinFields) return std::nullopt;

  RawEndpoint local, remote;
  if (!decodeRaw(fields[LocalAddress], table.IPv6, local) || !decodeRaw(fields[RemoteAddress], table.IPv6, remote)) {
    return std::nullopt;
  }
  SocketLine parsed;
  parsed.Key.Local = local.Bytes;
  parsed.Key.Remote = remote.Bytes;
  parsed.Key.LocalPort = local.Port;
  parsed.Key.RemotePort = remote.Port;
  parsed.Key.Type = table.Type;
  parsed.Key.State = table.Type == SocketType::Stream ? stateCode(fields[State]) : 0;
  parsed.Inode = parseInode(fields[Inode]);
  return parsed;
}

std::string_view tcpStateName(std::string_view code) { return TcpStateNames[stateCode(code)]; }

size_t formatAddress(const std::array<uint8_t, 16>& bytes, char* out) {
  char* p = out;
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  for (size_t i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
  if (mapped) {
    for (size_t i = 12; i < 16; ++i) {
      if (i > 12) *p++ = '.';
      p = appendByteDecimal(p, bytes[i]);
    }
    return static_cast<size_t>(p - out);
  }

  unsigned groups[8];
  for (size_t g = 0; g < 8; ++g) groups[g] = unsigned{bytes[2 * g]} << 8 | bytes[2 * g + 1];
  // The longest run of two or more zero groups, the first on a tie.
  size_t bestStart = 8, bestLen = 1;
  for (size_t g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    size_t start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) bestStart = start, bestLen = g - start;
  }

  static constexpr char Hex[] = "0123456789abcdef";
  for (size_t g = 0; g < 8; ++g) {
    if (g == bestStart) {
      *p++ = ':';
      *p++ = ':';
      g += bestLen - 1;
      continue;
    }
    if (g > 0 && g != bestStart + bestLen) *p++ = ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = groups[g] >> shift & 0xF;
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      *p++ = Hex[digit];
    }
  }
  return static_cast<size_t>(p - out);
}

std::string formatIPv6(const std::array<uint8_t, 16>& bytes) {
  char text[AddressTextSize];
  return std::string(text, formatAddress(bytes, text));
}

base::Result<Endpoint> decodeAddress(std::string_view field, bool ipv6) {
  RawEndpoint raw;
  if (!decodeRaw(field, ipv6, raw)) return base::Error{0, "undecodable address field \"" + std::string(field) + "\""};
  return Endpoint{formatIPv6(raw.Bytes), raw.Port};
}

}  // namespace readings
