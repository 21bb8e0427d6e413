// SPDX-License-Identifier: Apache-2.0
// One line of a socket table through the pure line parser. The first byte
// chooses the table (tcp, tcp6, udp, udp6); the rest is the line. The result
// is compared with an independent reading of the line's fields built on the
// address decoder (which socket_address checks on its own).
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "readings/socket_line.h"

namespace {

// The kernel prints an inode as plain decimal; anything else names none (0).
uint64_t referenceInode(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const readings::KernelTable& table = readings::KernelTables[data[0] % 4];
  std::string_view line = fuzz::asText(data + 1, size - 1);

  std::vector<std::string_view> fields = fuzz::socketTableFields(line);

  std::optional<readings::SocketLine> got = readings::parseSocketLine(line, table);
  if (fields.size() < 10) {
    FUZZ_CHECK(!got);
    return 0;
  }
  auto local = readings::decodeAddress(fields[1], table.IPv6);
  auto remote = readings::decodeAddress(fields[2], table.IPv6);
  FUZZ_CHECK(got.has_value() == (local.ok() && remote.ok()));
  if (!got) return 0;

  const readings::SocketKey& key = got->Key;
  FUZZ_CHECK(key.Type == table.Type);
  FUZZ_CHECK(readings::formatIPv6(key.Local) == local->Address && key.LocalPort == local->Port);
  FUZZ_CHECK(readings::formatIPv6(key.Remote) == remote->Address && key.RemotePort == remote->Port);
  const std::string_view status = readings::statusText(key);
  FUZZ_CHECK(status == (table.Type == readings::SocketType::Stream ? readings::tcpStateName(fields[3]) : "NONE"));
  FUZZ_CHECK(got->Inode == referenceInode(fields[9]));
  // Equal keys hash alike: the reading's index relies on it.
  readings::SocketKey copy = key;
  FUZZ_CHECK(readings::hashSocketKey(copy) == readings::hashSocketKey(key));
  return 0;
}
