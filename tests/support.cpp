// SPDX-License-Identifier: Apache-2.0
#include "tests/support.h"

#include <ostream>
#include <utility>

#include "readings/socket_table.h"

namespace testutil {

void PrintTo(const SocketEntry& e, std::ostream* os) {
  *os << (e.Type == readings::SocketType::Stream ? "tcp " : "udp ") << e.LocalAddress << " " << e.LocalPort << " "
      << e.RemoteAddress << " " << e.RemotePort << " \"" << e.Status << "\" pid " << e.Pid;
}

base::Result<std::vector<readings::PartitionEntry>> listPartitions(const readings::HostTree& tree) {
  auto checked = readings::listCheckedPartitions(tree);
  if (!checked) return checked.error();
  std::vector<readings::PartitionEntry> partitions;
  partitions.reserve(checked->Entries.size());
  for (readings::CheckedPartition& p : checked->Entries) partitions.push_back(std::move(p.Entry));
  return partitions;
}

namespace {

class EntryCollector final : public readings::SocketRowVisitor {
 public:
  std::vector<SocketEntry> Entries;

  void expect(size_t rows) override { Entries.reserve(rows); }
  void row(const readings::SocketRow& r) override {
    SocketEntry& e = Entries.emplace_back();
    e.Type = r.Type;
    e.LocalAddress.assign(r.LocalAddress);
    e.LocalPort = r.LocalPort;
    e.RemoteAddress.assign(r.RemoteAddress);
    e.RemotePort = r.RemotePort;
    e.Status.assign(r.Status);
    e.Pid = r.Pid;
  }
};

}  // namespace

base::Result<std::vector<SocketEntry>> listInetSockets(const readings::HostTree& tree,
                                                       std::chrono::nanoseconds ownerBudget) {
  readings::SocketReadOptions options;
  options.OwnerBudget = ownerBudget;
  return listInetSockets(tree, options);
}

base::Result<std::vector<SocketEntry>> listInetSockets(const readings::HostTree& tree,
                                                       const readings::SocketReadOptions& options) {
  EntryCollector collector;
  if (base::Status status = readings::visitInetSockets(tree, collector, options); !status.ok()) {
    return status.error();
  }
  return std::move(collector.Entries);
}

std::string encodeReport(const agent::Report& report) {
  std::string out;
  agent::encodeReportInto(report, out);
  return out;
}

}  // namespace testutil
