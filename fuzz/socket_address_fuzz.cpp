// SPDX-License-Identifier: Apache-2.0
// Address fields of the socket tables, the text form of IPv6 addresses and
// the names of TCP states. The first byte chooses the family; the rest is
// the field.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "readings/socket_line.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An independent decoding: the 16 bytes in network order (IPv4 in its mapped
// form) and the port, or false.
bool reference(std::string_view field, bool ipv6, std::array<uint8_t, 16>& bytes, uint32_t& port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.rfind(':') != colon) return false;
  std::string_view address = field.substr(0, colon), portText = field.substr(colon + 1);
  if (portText.empty()) return false;
  uint64_t value = 0;
  for (char c : portText) {
    int d = hexDigit(c);
    if (d < 0) return false;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > 0xFFFF) return false;
  }
  port = static_cast<uint32_t>(value);
  if (address.size() != (ipv6 ? 32u : 8u)) return false;
  uint8_t raw[16] = {};
  for (size_t i = 0; i < address.size(); i += 2) {
    int hi = hexDigit(address[i]), lo = hexDigit(address[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  bytes = {};
  if (!ipv6) {
    bytes[10] = bytes[11] = 0xFF;
    for (size_t k = 0; k < 4; ++k) bytes[12 + k] = raw[3 - k];
  } else {
    // Each 32-bit word is printed in the host's little-endian order.
    for (size_t k = 0; k < 16; ++k) bytes[k] = raw[(k / 4) * 4 + 3 - k % 4];
  }
  return true;
}

bool isMapped(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

// The text reads back to exactly `bytes`, dotted for a mapped address, and
// agrees with the C library's canonical form wherever the two use the same
// rules (the library writes ::a.b.c.d for other addresses whose first 96
// bits are zero).
void checkText(const std::string& text, const std::array<uint8_t, 16>& bytes) {
  FUZZ_CHECK(!text.empty());
  if (isMapped(bytes)) {
    unsigned char v4[4];
    FUZZ_CHECK(inet_pton(AF_INET, text.c_str(), v4) == 1);
    FUZZ_CHECK(std::memcmp(v4, bytes.data() + 12, 4) == 0);
    return;
  }
  for (char c : text) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':');
  unsigned char v6[16];
  FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), v6) == 1);
  FUZZ_CHECK(std::memcmp(v6, bytes.data(), 16) == 0);
  bool first96Zero = true;
  for (size_t i = 0; i < 12; ++i) first96Zero = first96Zero && bytes[i] == 0;
  if (first96Zero) return;
  char canonical[INET6_ADDRSTRLEN];
  FUZZ_CHECK(inet_ntop(AF_INET6, bytes.data(), canonical, sizeof canonical) != nullptr);
  FUZZ_CHECK(text == canonical);
}

void checkState(std::string_view code) {
  static constexpr std::string_view Names[] = {"ESTABLISHED", "SYN_SENT",  "SYN_RECV", "FIN_WAIT1",
                                               "FIN_WAIT2",   "TIME_WAIT", "CLOSE",    "CLOSE_WAIT",
                                               "LAST_ACK",    "LISTEN",    "CLOSING"};
  static constexpr std::string_view Codes[] = {"01", "02", "03", "04", "05", "06", "07", "08", "09", "0A", "0B"};
  std::string_view name = readings::tcpStateName(code);
  std::string_view want;
  for (size_t i = 0; i < 11; ++i) {
    if (code == Codes[i]) want = Names[i];
  }
  FUZZ_CHECK(name == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  bool ipv6 = (data[0] & 1) != 0;
  std::string field(fuzz::asText(data + 1, size - 1));

  auto decoded = readings::decodeAddress(field, ipv6);
  std::array<uint8_t, 16> bytes{};
  uint32_t port = 0;
  bool accepted = reference(field, ipv6, bytes, port);
  FUZZ_CHECK(decoded.ok() == accepted);
  if (decoded.ok()) {
    FUZZ_CHECK(decoded->Port == port && decoded->Port <= 0xFFFF);
    checkText(decoded->Address, bytes);
    FUZZ_CHECK(decoded->Address == readings::formatIPv6(bytes));
  }

  // Any 16 bytes of the input as an address.
  if (size >= 17) {
    std::array<uint8_t, 16> raw;
    std::memcpy(raw.data(), data + 1, 16);
    checkText(readings::formatIPv6(raw), raw);
  }

  checkState(field.substr(0, 2));
  checkState(field);
  return 0;
}
