#include "agent/network_worker.h"

#include <unordered_set>

#include "readings/process_names.h"
#include "readings/socket_table.h"

namespace agent {

Result networkWorker() {
  Result result;
  auto table = readings::listInetSockets();
  if (!table.ok()) return result;
  std::vector<readings::SocketEntry>& rows = *table;
  if (rows.empty()) return result;

  std::vector<Connection> conns;
  conns.reserve(rows.size());
  std::unordered_set<int32_t> owners;
  for (readings::SocketEntry& row : rows) {
    if (row.Pid != 0) owners.insert(row.Pid);
    conns.push_back(Connection{std::move(row.LocalAddress), row.LocalPort, std::move(row.RemoteAddress),
                               row.RemotePort, std::move(row.Status), row.Pid});
  }
  result.Conns = std::move(conns);

  // A process that exited since the scan, or whose existence cannot be told,
  // gets no entry; one whose name cannot be read gets the empty name.
  for (int32_t pid : owners) {
    auto exists = readings::processExists(pid);
    if (!exists.ok() || !*exists) continue;
    result.Procs.emplace(pid, readings::lookupProcessName(pid).valueOr(std::string()));
  }
  return result;
}

}  // namespace agent
