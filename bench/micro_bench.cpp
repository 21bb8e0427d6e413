// quill-micro-bench: the pure steps of a cycle on synthetic input, without
// the kernel: the JSON encoding of a report that carries 10,000 connections.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/report.h"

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
    const std::string json = agent::encodeReport(report);
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["connections"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EncodeReport)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
