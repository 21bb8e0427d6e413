// The network worker: the socket table turned into the report's connections,
// and the names of the processes that own them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/report.h"

namespace agent {

// What the network worker hands back to the cycle.
struct Result {
  std::optional<std::vector<Connection>> Conns;  // absent: table unreadable or no rows
  std::unordered_map<int32_t, std::string> Procs;  // owner pid -> name ("" when unreadable)

  bool operator==(const Result&) const = default;
};

// Reads the socket table and names every distinct non-zero owner that still
// exists. Never fails: an unreadable table gives absent Conns and empty Procs.
Result networkWorker();

}  // namespace agent
