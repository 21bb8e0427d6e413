// SPDX-License-Identifier: Apache-2.0
// The report that every cycle sends, and its exact JSON form.
//
// A sequence field is either absent (std::nullopt, written null) or present
// and possibly empty (written []); the collector tells the two apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct DiskUsage {
  std::string Mount;
  std::string Device;
  uint64_t Total = 0;
  uint64_t Used = 0;
  double Percent = 0;

  bool operator==(const DiskUsage&) const = default;
};

struct Connection {
  std::string LocalIP;
  uint32_t LocalPort = 0;
  std::string RemoteIP;
  uint32_t RemotePort = 0;
  std::string Status;
  int32_t Pid = 0;

  bool operator==(const Connection&) const = default;
};

struct Process {
  int32_t Pid = 0;
  std::string Name;

  bool operator==(const Process&) const = default;
};

struct Report {
  std::string Hostname;
  std::string IP;
  double Timestamp = 0;
  std::string CPU;
  std::string Mem;
  std::optional<std::vector<DiskUsage>> Disk;
  std::optional<std::vector<Connection>> Connections;
  std::optional<std::vector<Process>> Processes;

  bool operator==(const Report&) const = default;
};

// The report as one compact JSON object (the eight keys in field order, no
// white space between tokens, no trailing line feed) into `out`, replacing
// its contents and reusing its storage; cannot fail for finite doubles. A
// caller that keeps `out` from cycle to cycle writes a large report into
// memory already in place instead of mapping and faulting in a fresh block
// every cycle. Storage more than twice what the report can need is let go
// first, so a buffer does not stay at the size of a load that has passed.
// New storage of some MiB gets huge pages (base::adviseHugePages).
void encodeReportInto(const Report& report, std::string& out);

// Encoding steps, exposed for tests and the fuzzer.

// Appends `text` as a JSON string: \" \\ \b \f \n \r \t, other control bytes
// as \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, and
// \ufffd for each byte at which no valid UTF-8 sequence starts.
void appendJsonString(std::string& out, std::string_view text);

// Appends the shortest decimal text that reads back to `value`: plain
// notation for zero and magnitudes in [1e-6, 1e21), exponent notation
// (e-7, e+21) outside it.
void appendJsonDouble(std::string& out, double value);

}  // namespace agent
