// SPDX-License-Identifier: Apache-2.0
// Conveniences over the agent's interfaces that only the tests, the fuzz
// targets and the benchmarks use: whole lists and texts where the agent
// itself works through visitors and kept buffers. Nothing here needs the
// test framework.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/report.h"
#include "base/result.h"
#include "readings/disk_usage.h"
#include "readings/host_tree.h"
#include "readings/socket_line.h"
#include "readings/socket_owners.h"
#include "readings/socket_table.h"

namespace testutil {

// readings::listCheckedPartitions without the checks.
base::Result<std::vector<readings::PartitionEntry>> listPartitions(const readings::HostTree& tree);

// One row of readings::visitInetSockets, with texts of its own.
struct SocketEntry {
  readings::SocketType Type = readings::SocketType::Stream;
  std::string LocalAddress;
  uint32_t LocalPort = 0;
  std::string RemoteAddress;
  uint32_t RemotePort = 0;
  std::string Status;
  int32_t Pid = 0;  // 0 when no owner was found

  bool operator==(const SocketEntry&) const = default;
};
// How a failed expectation shows one: "tcp 127.0.0.1 80 0.0.0.0 0 "LISTEN" pid 7".
void PrintTo(const SocketEntry& e, std::ostream* os);

// The rows of readings::visitInetSockets, with the same failures (and its
// storage kept in `memory` when one is given).
base::Result<std::vector<SocketEntry>> listInetSockets(
    const readings::HostTree& tree, std::chrono::nanoseconds ownerBudget = readings::OwnerWalkBudget);
base::Result<std::vector<SocketEntry>> listInetSockets(const readings::HostTree& tree,
                                                       const readings::SocketReadOptions& options);

// agent::encodeReportInto into a fresh string.
std::string encodeReport(const agent::Report& report);

}  // namespace testutil
