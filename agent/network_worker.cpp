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

  // The distinct owners: gathered, then sorted and made unique, which stays
  // n log n however many processes own sockets. Runs of one owner are
  // common and skipped at once.
  std::vector<int32_t> owners;
  int32_t last = 0;
  for (const Connection& conn : conns) {
    if (conn.Pid == 0 || conn.Pid == last) continue;
    last = conn.Pid;
    owners.push_back(conn.Pid);
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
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
