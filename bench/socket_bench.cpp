// SPDX-License-Identifier: Apache-2.0
// quill-socket-bench: how the network worker's cost compares with the least
// work any socket-table reader must do, and with `ss -tuanp`, under tens of
// thousands of real loopback sockets spread over many processes.
//
// For each size, child processes open the load and hold it; then the three
// measurements run round-robin (the starting one rotating each round) for the
// given number of rounds, after one untimed warm-up round:
//   floor   reads the four tables whole and every descriptor link (floor_scan)
//   worker  agent::networkWorker(tree) in this process
//   ss      `ss -tuanp` with its output sent to /dev/null
//   text    the four tables alone, read as text (readings::readSocketLines)
//   diag    the four tables alone, dumped through sock_diag
//   ss-n    `ss -tuan`: the tables alone through ss, without owners
// It prints the median wall and CPU time of each, the ratios to the floor and
// the growth from the smallest to the largest size.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/environment.h"
#include "agent/workers.h"
#include "readings/socket_table.h"
#include "base/files.h"
#include "bench/floor_scan.h"
#include "bench/load_holders.h"
#include "bench/timing.h"

namespace {

struct Options {
  std::vector<size_t> Sizes{10000, 50000};
  size_t Procs = 100;
  size_t Rounds = 15;
  std::string Ss = "ss";  // "none" leaves it out
  std::string Only;       // "floor" or "worker": time that one alone, for a profiler
  bench::LoadShape Shape = bench::LoadShape::Mixed;
};

constexpr const char* Usage =
    "usage: quill-socket-bench [--sizes=N[,N...]] [--procs=P] [--rounds=R] [--ss=PATH|none]\n"
    "  --sizes   sockets held during each measurement (default 10000,50000)\n"
    "  --procs   processes holding them (default 100)\n"
    "  --rounds  timed rounds per size; medians are printed (default 15)\n"
    "  --ss      the ss program to compare with, or none (default ss)\n"
    "  --only    floor or worker: run that one alone each round, for a profiler\n"
    "  --shape   mixed (TCP and UDP), udp-flood (UDP on ports 10000 on of one address\n"
    "            per process) or udp-group (one SO_REUSEPORT UDP port) (default mixed)\n";

bool parseOptions(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    const auto [key, value] = bench::splitOption(argv[i]);
    if (key == "--sizes") {
      if (!bench::parseSizes(value, opts.Sizes)) return false;
    } else if (key == "--procs") {
      if (!bench::parseCount(value, opts.Procs)) return false;
    } else if (key == "--rounds") {
      if (!bench::parseCount(value, opts.Rounds)) return false;
    } else if (key == "--only") {
      if (value != "floor" && value != "worker") return false;
      opts.Only = value;
    } else if (key == "--shape") {
      if (value == "mixed") opts.Shape = bench::LoadShape::Mixed;
      else if (value == "udp-flood") opts.Shape = bench::LoadShape::UdpFlood;
      else if (value == "udp-group") opts.Shape = bench::LoadShape::UdpGroup;
      else return false;
    } else if (key == "--ss") {
      if (value.empty()) return false;
      opts.Ss = value;
    } else {
      return false;
    }
  }
  return true;
}

using bench::median;
using bench::Sample;
using bench::timeSs;
using bench::wallNow;
using bench::cpuNow;

enum Subject : size_t { Floor, Worker, Ss, Text, Diag, SsTables, SubjectCount };
constexpr const char* SubjectNames[SubjectCount] = {"floor", "worker", "ss", "text", "diag", "ss-n"};

Sample timeTables(const readings::HostTree& tree, readings::TableSource source) {
  const double w0 = wallNow(), c0 = cpuNow();
  auto lines = readings::readSocketLines(tree, source);
  const double c1 = cpuNow(), w1 = wallNow();
  if (!lines) std::fprintf(stderr, "warning: the tables could not be read: %s\n", lines.error().Message.c_str());
  return {w1 - w0, c1 - c0};
}

Sample timeFloor(const std::string& proc) {
  const double w0 = wallNow(), c0 = cpuNow();
  const bench::FloorCounts counts = bench::floorScan(proc, false);
  const double c1 = cpuNow(), w1 = wallNow();
  if (counts.Links == 0) std::fprintf(stderr, "warning: the floor read no descriptor links\n");
  return {w1 - w0, c1 - c0};
}

Sample timeWorker(const readings::HostTree& tree) {
  const double w0 = wallNow(), c0 = cpuNow();
  const agent::NetworkResult result = agent::networkWorker(tree);
  const double c1 = cpuNow(), w1 = wallNow();
  return {w1 - w0, c1 - c0};
}

struct SizeResult {
  size_t Size = 0;
  size_t TableRows = 0;
  std::vector<Sample> Samples[SubjectCount];

  double medianWall(Subject s) const {
    std::vector<double> v;
    for (const Sample& x : Samples[s]) v.push_back(x.WallMs);
    return median(v);
  }
  double medianCpu(Subject s) const {
    std::vector<double> v;
    for (const Sample& x : Samples[s]) v.push_back(x.CpuMs);
    return median(v);
  }
};

// Before timing: the tables hold at least the load, the floor sees a socket
// link for each, and the worker finds the load holders' sockets. False when
// the load is not in place (the figures would mean nothing).
bool checkLoad(const readings::HostTree& tree, size_t size, const bench::LoadHolders& holders, SizeResult& result) {
  const bench::FloorCounts counts = bench::floorScan(tree.Proc, true);
  result.TableRows = counts.TableRows;
  std::printf("  tables hold %zu rows (%zu KiB); %zu descriptor links, %zu of them sockets\n", counts.TableRows,
              counts.TableBytes / 1024, counts.Links, counts.SocketLinks);
  if (counts.TableRows < size || counts.SocketLinks < size) {
    std::fprintf(stderr, "the load is not in place: expected at least %zu rows and socket links\n", size);
    return false;
  }

  const std::unordered_set<int32_t> holderPids(holders.pids().begin(), holders.pids().end());
  const agent::NetworkResult worker = agent::networkWorker(tree);
  size_t rows = 0, held = 0, named = 0;
  if (worker.Conns) {
    rows = worker.Conns->size();
    for (const agent::Connection& c : *worker.Conns) held += holderPids.count(c.Pid);
  }
  for (const agent::Process& p : worker.Procs) named += holderPids.count(p.Pid);
  std::printf("  worker: %zu connections, %zu owned by the %zu load holders, %zu of them named\n", rows, held,
              holderPids.size(), named);
  if (held < size) std::fprintf(stderr, "  warning: the worker attributes fewer sockets to the load than it holds\n");
  return true;
}

bool measureSize(const Options& opts, const readings::HostTree& tree, size_t size, SizeResult& result) {
  const std::string& proc = tree.Proc;
  result.Size = size;
  std::printf("size %zu over %zu processes: opening the load...\n", size, opts.Procs);
  std::fflush(stdout);
  const double t0 = wallNow();
  auto holders = bench::LoadHolders::start(size, opts.Procs, 180000, opts.Shape);
  if (!holders) {
    std::fprintf(stderr, "cannot open the load: %s\n", holders.error().Message.c_str());
    return false;
  }
  const bench::LoadMix& mix = holders->mix();
  std::printf("  opened in %.1f s: %zu listeners, %zu TCP pairs over IPv4, %zu over IPv6, %zu UDP over IPv4, %zu over IPv6,"
              " %zu flood UDP, %zu UDP in one SO_REUSEPORT group\n",
              (wallNow() - t0) / 1e3, mix.Listeners, mix.TcpPairs4, mix.TcpPairs6, mix.Udp4, mix.Udp6, mix.UdpFlood,
              mix.UdpGroup);
  if (!checkLoad(tree, size, *holders, result)) return false;

  const bool withSs = opts.Ss != "none" && opts.Only.empty();
  // Round 0 warms caches and is not kept.
  for (size_t round = 0; round <= opts.Rounds; ++round) {
    for (size_t k = 0; k < SubjectCount; ++k) {
      const auto subject = static_cast<Subject>((round + k) % SubjectCount);
      if (!opts.Only.empty() && opts.Only != SubjectNames[subject]) continue;
      Sample sample;
      switch (subject) {
        case Floor: sample = timeFloor(proc); break;
        case Worker: sample = timeWorker(tree); break;
        case Ss:
          if (!withSs) continue;
          if (!timeSs(opts.Ss, sample)) return false;
          break;
        case Text: sample = timeTables(tree, readings::TableSource::Text); break;
        case Diag: sample = timeTables(tree, readings::TableSource::SockDiag); break;
        case SsTables:
          if (!withSs) continue;
          if (!timeSs(opts.Ss, sample, "-tuan")) return false;
          break;
        case SubjectCount: continue;
      }
      if (round > 0) result.Samples[subject].push_back(sample);
    }
  }
  holders->stop();
  return true;
}

void printTable(const std::vector<SizeResult>& results, bool withSs, size_t rounds, bool wall) {
  const auto pick = [wall](const SizeResult& r, Subject s) { return wall ? r.medianWall(s) : r.medianCpu(s); };
  std::printf("\n%s time, median of %zu rounds (ms)\n", wall ? "wall" : "CPU", rounds);
  std::printf("%8s %8s %9s %9s %8s", "size", "rows", "floor", "worker", "ratio");
  if (withSs) std::printf(" %9s %8s", "ss", "ss ratio");
  std::printf(" | tables: %9s %9s %7s", "text", "diag", "ratio");
  if (withSs) std::printf(" %9s", "ss -tuan");
  std::printf("\n");
  for (const SizeResult& r : results) {
    const double floor = pick(r, Floor);
    std::printf("%8zu %8zu %9.1f %9.1f %7.2fx", r.Size, r.TableRows, floor, pick(r, Worker), pick(r, Worker) / floor);
    if (withSs) std::printf(" %9.1f %7.2fx", pick(r, Ss), pick(r, Ss) / floor);
    std::printf(" |         %9.1f %9.1f %6.2fx", pick(r, Text), pick(r, Diag), pick(r, Diag) / pick(r, Text));
    if (withSs) std::printf(" %9.1f", pick(r, SsTables));
    std::printf("\n");
  }
  if (results.size() < 2) return;
  const SizeResult& first = results.front();
  const SizeResult& last = results.back();
  std::printf("growth %zu -> %zu:", first.Size, last.Size);
  for (size_t s = 0; s < SubjectCount; ++s) {
    if ((s == Ss || s == SsTables) && !withSs) continue;
    std::printf("  %s %.2fx", SubjectNames[s], pick(last, Subject(s)) / pick(first, Subject(s)));
  }
  std::printf("\n");
}

// The goal: the worker's wall time within 1.3x of the floor's at every size,
// and growing no faster than the floor's.
void printVerdict(const std::vector<SizeResult>& results) {
  double worst = 0;
  for (const SizeResult& r : results) worst = std::max(worst, r.medianWall(Worker) / r.medianWall(Floor));
  std::printf("\nworker within 1.3x of the floor at every size: %s (worst %.2fx)\n", worst <= 1.3 ? "yes" : "no", worst);
  if (results.size() < 2) return;
  const double floorGrowth = results.back().medianWall(Floor) / results.front().medianWall(Floor);
  const double workerGrowth = results.back().medianWall(Worker) / results.front().medianWall(Worker);
  std::printf("worker grows no faster than the floor: %s (%.2fx against %.2fx)\n",
              workerGrowth <= floorGrowth ? "yes" : "no", workerGrowth, floorGrowth);
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseOptions(argc, argv, opts)) {
    std::fputs(Usage, stderr);
    return 2;
  }
  bench::installHolderCleanup();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The trees the agent would read here, from the variables it reads.
  const readings::HostTree tree = agent::readEnvironment().Tree;
  const std::string& proc = tree.Proc;
  if (proc != "/proc" && opts.Ss != "none")
    std::fprintf(stderr, "warning: HOST_PROC is %s but ss always reads /proc\n", proc.c_str());

  std::vector<SizeResult> results;
  for (size_t size : opts.Sizes) {
    SizeResult result;
    if (!measureSize(opts, tree, size, result)) return 1;
    results.push_back(std::move(result));
  }
  if (!opts.Only.empty()) {
    const Subject only = opts.Only == "floor" ? Floor : Worker;
    for (const SizeResult& r : results)
      std::printf("%s alone at %zu: wall %.1f ms, CPU %.1f ms (medians of %zu rounds)\n", SubjectNames[only], r.Size,
                  r.medianWall(only), r.medianCpu(only), opts.Rounds);
    return 0;
  }
  const bool withSs = opts.Ss != "none";
  printTable(results, withSs, opts.Rounds, true);
  printTable(results, withSs, opts.Rounds, false);
  printVerdict(results);
  return 0;
}
