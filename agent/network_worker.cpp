#include "agent/network_worker.h"

#include <algorithm>

#include "readings/process_names.h"
#include "readings/socket_table.h"

namespace agent {

Result networkWorker() {
  Result result;
  auto table = readings::listInetConnections();
  if (!table.ok()) return result;
  std::vector<Connection>& conns = *table;
  if (conns.empty()) return result;

  // The distinct owners, kept sorted: a few hundred at most however many
  // sockets they hold, so a binary search per socket and one entry per owner.
  std::vector<int32_t> owners;
  int32_t last = 0;
  for (const Connection& conn : conns) {
    if (conn.Pid == 0 || conn.Pid == last) continue;
    last = conn.Pid;
    auto at = std::lower_bound(owners.begin(), owners.end(), conn.Pid);
    if (at == owners.end() || *at != conn.Pid) owners.insert(at, conn.Pid);
  }
  result.Conns = std::move(conns);

  // A process that exited since the scan, or whose existence cannot be told,
  // gets no entry; one whose name cannot be read gets the empty name.
  result.Procs.reserve(owners.size());
  for (int32_t pid : owners) {
    auto exists = readings::processExists(pid);
    if (!exists.ok() || !*exists) continue;
    result.Procs.emplace(pid, readings::lookupProcessName(pid).valueOr(std::string()));
  }
  return result;
}

}  // namespace agent
