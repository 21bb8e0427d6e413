// SPDX-License-Identifier: Apache-2.0
// quill-micro-bench: steps of a cycle on synthetic input, without the
// kernel's cost: the JSON encoding of a report that carries 10,000
// connections, the decoding of single address fields, and the socket-table
// reading over a synthetic tree of 10,000 rows held in the page cache (no
// process directories, so it measures reading and parsing the tables alone).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/cycle_memory.h"
#include "agent/report.h"
#include "agent/workers.h"
#include "readings/socket_table.h"
#include "tests/support.h"

namespace {

// A report shaped like one from a busy host: a mix of IPv4 and IPv6
// endpoints, states and owners, a few disks and the owners' names.
agent::Report busyReport(size_t connections) {
  static const char* const States[] = {"ESTABLISHED", "LISTEN", "TIME_WAIT", "NONE", "CLOSE_WAIT"};
  agent::Report report;
  report.Hostname = "build-host-07";
  report.IP = "10.20.30.40";
  report.Timestamp = 1718000000;
  report.CPU = "12.3%";
  report.Mem = "45.6%";
  report.Disk = std::vector<agent::DiskUsage>{
      {"/", "/dev/sda1", 512110190592, 123456789012, 24.1},
      {"/home", "/dev/mapper/vg0-home", 1024209543168, 987654321098, 96.43},
  };
  std::vector<agent::Connection> conns;
  conns.reserve(connections);
  for (size_t i = 0; i < connections; ++i) {
    agent::Connection c;
    const bool v6 = i % 3 == 0;
    c.LocalIP = v6 ? "2001:db8::" + std::to_string(i % 4096) : "192.168." + std::to_string(i % 256) + ".1";
    c.LocalPort = static_cast<uint32_t>(1024 + i % 60000);
    c.RemoteIP = v6 ? "::1" : "127.0.0." + std::to_string(1 + i % 200);
    c.RemotePort = static_cast<uint32_t>(i % 7 == 0 ? 0 : 32768 + i % 28000);
    c.Status = States[i % 5];
    c.Pid = static_cast<int32_t>(i % 11 == 0 ? 0 : 1000 + i % 100);
    conns.push_back(std::move(c));
  }
  report.Connections = std::move(conns);
  std::vector<agent::Process> procs;
  for (int32_t pid = 1000; pid < 1100; ++pid) procs.push_back({pid, "worker-" + std::to_string(pid)});
  report.Processes = std::move(procs);
  return report;
}

void BM_EncodeReport(benchmark::State& state) {
  const agent::Report report = busyReport(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = testutil::encodeReport(report);
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["connections"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EncodeReport)->Arg(10000)->Unit(benchmark::kMillisecond);

// A kernel-format table of `rows` rows: loopback listeners and established
// pairs for TCP, bound sockets for UDP, in the column layout the kernel
// prints (IPv6 rows carry four 32-bit words per address).
std::string syntheticTable(size_t rows, bool ipv6, bool tcp) {
  std::string text = ipv6 ? "  sl  local_address                         remote_address                        st tx_queue "
                            "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                          : "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                            "inode\n";
  const char* v4Loopback = "0100007F";
  const char* v6Loopback = "000000000000000000000000" "01000000";
  char line[256];
  for (size_t i = 0; i < rows; ++i) {
    const unsigned local = static_cast<unsigned>(32768 + i % 28000);
    const unsigned remote = tcp && i % 50 != 0 ? static_cast<unsigned>(32768 + (i * 7) % 28000) : 0;
    const char* state = tcp ? (i % 50 == 0 ? "0A" : "01") : "07";
    const char* addr = ipv6 ? v6Loopback : v4Loopback;
    const char* zero = ipv6 ? "00000000000000000000000000000000" : "00000000";
    std::snprintf(line, sizeof line,
                  "%4zu: %s:%04X %s:%04X %s 00000000:00000000 00:00000000 00000000     0        0 %zu 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  i, addr, local, remote != 0 ? addr : zero, remote, state, 100000 + i);
    text += line;
  }
  return text;
}

// A process tree root holding only net/{tcp,tcp6,udp,udp6}, removed at the end.
class SyntheticTree {
 public:
  explicit SyntheticTree(size_t rows) {
    char pattern[] = "/tmp/quill-micro-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    std::error_code ec;
    std::filesystem::create_directories(root_ / "net", ec);
    // The load's mix: 80% TCP, 20% UDP, each split between the families.
    const size_t tcp = rows * 4 / 5, udp = rows - tcp;
    write("tcp", syntheticTable(tcp - tcp / 2, false, true));
    write("tcp6", syntheticTable(tcp / 2, true, true));
    write("udp", syntheticTable(udp - udp / 2, false, false));
    write("udp6", syntheticTable(udp / 2, true, false));
  }
  ~SyntheticTree() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  void write(const char* name, const std::string& text) { std::ofstream(root_ / "net" / name) << text; }

  std::filesystem::path root_;
};

// Minor page faults of this process so far.
long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Runs `read` (which returns the rows it got, or -1 on failure) over a
// synthetic tree of state.range(0) rows.
template <class Read>
void runOverSyntheticTree(benchmark::State& state, Read read) {
  const SyntheticTree tree(static_cast<size_t>(state.range(0)));
  if (tree.root().empty()) {
    state.SkipWithError("cannot create the synthetic tree");
    return;
  }
  readings::HostTree host;
  host.Proc = tree.root().string();
  long rows = 0;
  for (auto _ : state) {
    rows = read(host);
    if (rows < 0) {
      state.SkipWithError("the reading failed");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// Each reading keeps its storage for the next, as the agent's do.
void BM_ListInetSocketsSynthetic(benchmark::State& state) {
  readings::SocketMemory memory;
  readings::SocketReadOptions options;
  options.Memory = &memory;
  runOverSyntheticTree(state, [&](const readings::HostTree& host) {
    auto table = testutil::listInetSockets(host, options);
    if (!table.ok()) return -1L;
    benchmark::DoNotOptimize(table->data());
    return static_cast<long>(table->size());
  });
}
BENCHMARK(BM_ListInetSocketsSynthetic)->Arg(10000)->Unit(benchmark::kMillisecond);

// The network worker over the same tree: the connection records built in
// place, as the cycle gets them, its reading's storage kept (the records'
// storage is not handed back here: the cycle does that once encoded).
void BM_NetworkWorkerSynthetic(benchmark::State& state) {
  agent::CycleMemory memory;
  runOverSyntheticTree(state, [&](const readings::HostTree& host) {
    agent::NetworkResult result = agent::networkWorker(host, std::chrono::steady_clock::time_point::max(), &memory);
    benchmark::DoNotOptimize(result.Conns);
    return result.Conns ? static_cast<long>(result.Conns->size()) : 0L;
  });
}
BENCHMARK(BM_NetworkWorkerSynthetic)->Arg(10000)->Unit(benchmark::kMillisecond);

// The cycle's memory path over the same tree, as the agent's loop runs it
// cycle after cycle: the network worker with the loop's memory, the report
// encoded into its body, the records handed back, the body kept or let go.
// "faults" counts the minor page faults of an iteration: at 10,000 rows
// every block is kept and reused; at 50,000 the blocks over the kept limit
// are fresh every cycle, and what they cost shows the huge-page rules at
// work.
void BM_CycleMemorySynthetic(benchmark::State& state) {
  // As the agent sets the allocator: large blocks in mappings of their own.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  agent::CycleMemory memory;
  long faults = 0;
  runOverSyntheticTree(state, [&](const readings::HostTree& host) {
    const long before = minorFaults();
    agent::Report report;
    agent::NetworkResult network = agent::networkWorker(host, std::chrono::steady_clock::time_point::max(), &memory);
    const long rows = network.Conns ? static_cast<long>(network.Conns->size()) : 0L;
    report.Connections = std::move(network.Conns);
    report.Processes = std::move(network.Procs);
    agent::encodeReportInto(report, memory.Body);
    benchmark::DoNotOptimize(memory.Body.data());
    if (report.Connections) memory.Connections.keep(std::move(*report.Connections));
    memory.afterDelivery();
    faults = minorFaults() - before;
    return rows;
  });
  state.counters["faults"] = static_cast<double>(faults);
}
BENCHMARK(BM_CycleMemorySynthetic)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_DecodeAddress(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  const std::string field = ipv6 ? "0000000000000000FFFF00000100007F:1F90" : "0100007F:1F90";
  for (auto _ : state) {
    auto endpoint = readings::decodeAddress(field, ipv6);
    benchmark::DoNotOptimize(endpoint);
  }
}
BENCHMARK(BM_DecodeAddress)->ArgName("ipv6")->Arg(0)->Arg(1);

}  // namespace

// The disk worker over this host's mount table, as a cycle runs it: the
// table (and, where it is another namespace's, the agent's own), and each
// partition opened, proved and measured.
static void BM_DiskWorker(benchmark::State& state) {
  const readings::HostTree host;
  for (auto _ : state) benchmark::DoNotOptimize(agent::diskWorker(host));
}
BENCHMARK(BM_DiskWorker)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
