// SPDX-License-Identifier: Apache-2.0
// quill-agent-cost: what the whole agent costs the host per cycle, under
// several socket loads (none, and real loopback sockets held by child
// processes).
//
// For each load it measures, round-robin after one untimed warm-up round:
//   in process  each reading (processor, memory, disk, sockets with owners
//               and names, identity), the encoder, delivery to a loopback
//               collector over HTTP (and HTTPS when openssl can make a
//               certificate), and one whole cycle; CPU time is the measuring
//               thread's own (CLOCK_THREAD_CPUTIME_ID), and the whole
//               process's for the whole cycle, whose workers are threads of
//               their own (nothing else runs in this process meanwhile: the
//               collectors and the load holders are child processes);
//   floor       the least any socket-table reader must do (floor_scan);
//   ss          `ss -tuanp` with its output on /dev/null (the child's CPU);
// then it starts the agent binary against a loopback demo collector and,
// halfway between two of its reports, reads its CPU time (its process CPU
// clock, in nanoseconds, ended worker threads included) and runs the floor
// once; after the last report it reads the agent's minor page faults
// (/proc/PID/stat) and resident memory (/proc/PID/status). It prints tables
// of medians, the growth from 10,000 to 50,000 sockets, and the goals.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cycle.h"
#include "agent/delivery.h"
#include "agent/environment.h"
#include "agent/report.h"
#include "agent/workers.h"
#include "base/files.h"
#include "bench/floor_scan.h"
#include "bench/load_holders.h"
#include "bench/timing.h"
#include "readings/cpu_memory.h"
#include "readings/disk_usage.h"
#include "readings/host_identity.h"

namespace {

struct Options {
  std::vector<size_t> Sizes{0, 10000, 50000};  // 0: the host as it is
  size_t Procs = 100;
  size_t Rounds = 11;
  size_t Cycles = 24;   // agent binary cycles per load; 0 leaves the binary out
  std::string Ss = "ss";  // "none" leaves it out
  std::string Agent, Collector;
  int Port = 0;  // 0: a port derived from the process id
};

constexpr const char* Usage =
    "usage: quill-agent-cost [--sizes=N[,N...]] [--procs=P] [--rounds=R] [--cycles=C] [--ss=PATH|none]\n"
    "                        [--agent=PATH] [--collector=PATH] [--port=PORT]\n"
    "  --sizes      sockets held during each load, 0 for the idle host (default 0,10000,50000)\n"
    "  --procs      processes holding them (default 100)\n"
    "  --rounds     timed in-process rounds per load; medians are printed (default 11)\n"
    "  --cycles     cycles of the agent binary per load, 0 to leave it out (default 24, 5 s each)\n"
    "  --ss         the ss program to compare with, or none (default ss)\n"
    "  --agent      the agent binary (default ../quill-agent beside this program)\n"
    "  --collector  the demo collector (default ../tools/quill-demo-collector)\n"
    "  --port       loopback port for the collector (default derived from the pid)\n";

bool parseOptions(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    const auto [key, value] = bench::splitOption(argv[i]);
    if (key == "--sizes") {
      if (!bench::parseSizes(value, opts.Sizes, true)) return false;
    } else if (key == "--procs") {
      if (!bench::parseCount(value, opts.Procs, false)) return false;
    } else if (key == "--rounds") {
      if (!bench::parseCount(value, opts.Rounds, false)) return false;
    } else if (key == "--cycles") {
      if (!bench::parseCount(value, opts.Cycles, true)) return false;
    } else if (key == "--port") {
      size_t port = 0;
      if (!bench::parseCount(value, port, false) || port > 65535) return false;
      opts.Port = static_cast<int>(port);
    } else if (key == "--ss" || key == "--agent" || key == "--collector") {
      if (value.empty()) return false;
      (key == "--ss" ? opts.Ss : key == "--agent" ? opts.Agent : opts.Collector) = value;
    } else {
      return false;
    }
  }
  return true;
}

using bench::cpuNow;
using bench::median;
using bench::Sample;
using bench::wallNow;

std::string selfDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// ---- Child programs ------------------------------------------------------------

// A program this benchmark started: killed (SIGTERM, then SIGKILL) and reaped
// when it goes out of scope, and sent SIGKILL by the kernel should the
// benchmark die first.
class Child {
 public:
  // Starts `argv` with standard output on a pipe when `pipeOut`, else on
  // /dev/null; standard error on /dev/null.
  static bool start(const std::vector<std::string>& argv, bool pipeOut, Child& child) {
    int fds[2] = {-1, -1};
    if (pipeOut && pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      bench::unpin();
      const int null = open("/dev/null", O_RDWR);
      dup2(pipeOut ? fds[1] : null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // The benchmark may have blocked signals; the child starts clean.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    child.pid_ = pid;
    if (pipeOut) {
      close(fds[1]);
      child.out_ = fdopen(fds[0], "r");
    }
    return true;
  }

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // The next line of its standard output without the line feed; false at its
  // end.
  bool readLine(std::string& line) {
    line.clear();
    if (out_ == nullptr) return false;
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return !line.empty();
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The demo collector on 127.0.0.1:port, once it says it listens.
bool startCollector(const std::string& program, int port, const std::vector<std::string>& tls, Child& child) {
  std::vector<std::string> argv{program, "--listen", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), tls.begin(), tls.end());
  if (!Child::start(argv, true, child)) return false;
  std::string line;
  return child.readLine(line) && line.rfind("Listening on ", 0) == 0;
}

// A throw-away self-signed certificate for 127.0.0.1 made with the openssl
// command; false when it cannot be made.
bool makeCertificate(const std::string& dir, std::string& cert, std::string& key) {
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// ---- In-process measurements ------------------------------------------------------

// CPU time, page faults and wall time of `body`: the calling thread's own, or
// with `threads` the whole process's (for a body that starts threads).
Sample timeIt(const std::function<void()>& body, bool threads = false) {
  const int who = threads ? RUSAGE_SELF : RUSAGE_THREAD;
  rusage u0{}, u1{};
  getrusage(who, &u0);
  const double w0 = wallNow(), c0 = threads ? cpuNow() : bench::threadCpuNow();
  body();
  const double c1 = threads ? cpuNow() : bench::threadCpuNow(), w1 = wallNow();
  getrusage(who, &u1);
  return {w1 - w0, c1 - c0, static_cast<double>(u1.ru_minflt - u0.ru_minflt)};
}

// The rows of the table, in print order.
const char* const Subjects[] = {
    "processor", "memory", "disk", "sockets+owners+names", "identity", "encode", "deliver http",
    "deliver https", "whole cycle", "floor", "ss -tuanp",
};
constexpr size_t SubjectCount = sizeof Subjects / sizeof Subjects[0];
enum Subject : size_t { Processor, Memory, Disk, Sockets, Identity, Encode, DeliverHttp, DeliverHttps, Cycle, Floor, Ss };

struct BinaryFigures {
  bool Ran = false;
  size_t Reports = 0;
  double CpuPerCycleMs = 0;     // all CPU time, start-up included, over the cycles
  double SteadyPerCycleMs = 0;      // median CPU of the cycles after the first
  double SteadyMeanPerCycleMs = 0;  // their mean
  double SteadyFaultsPerCycle = 0;  // minor page faults after the first report, per cycle
  double SparseFloorMs = 0;  // median CPU of a floor scan run once per cycle, between the agent's cycles
  // The median, over the cycles after the first, of each cycle's CPU against
  // the mean of the two floor scans on either side of it: the host's speed,
  // which on a virtual machine drifts by a third within minutes, is then the
  // same for both.
  double FloorRatio = 0;
  long VmRssKiB = 0, VmHwmKiB = 0, RssAnonKiB = 0;
};

struct LoadResult {
  size_t Size = 0;
  size_t Rows = 0;
  size_t Connections = 0;
  size_t BodyBytes = 0;
  std::vector<Sample> Samples[SubjectCount];
  BinaryFigures Binary;

  enum Figure { Cpu, Wall, Faults };
  double medianOf(Subject s, bool wall) const { return medianOf(s, wall ? Wall : Cpu); }
  double medianOf(Subject s, Figure f) const {
    std::vector<double> v;
    for (const Sample& x : Samples[s]) v.push_back(value(x, f));
    return median(v);
  }
  // The median of each round's ratio of `s` to the floor, both taken in the
  // same round seconds apart, so that the host's drift between rounds (a
  // third within minutes on a virtual machine) leaves the ratio alone.
  double floorRatio(Subject s, bool wall) const {
    std::vector<double> v;
    const Figure f = wall ? Wall : Cpu;
    for (size_t i = 0; i < Samples[s].size() && i < Samples[Floor].size(); ++i) {
      v.push_back(value(Samples[s][i], f) / value(Samples[Floor][i], f));
    }
    return median(v);
  }
  static double value(const Sample& x, Figure f) { return f == Wall ? x.WallMs : f == Cpu ? x.CpuMs : x.MinorFaults; }
  bool has(Subject s) const { return !Samples[s].empty(); }
};

// ---- The agent binary ---------------------------------------------------------------

// The CPU time of process `pid` in milliseconds, every thread counted, ended
// ones too: its process CPU clock, kept by the scheduler in nanoseconds.
// (utime and stime of /proc/PID/stat come in clock ticks of 10 ms, too coarse
// for an idle cycle; /proc/PID/schedstat counts the main thread alone, not the
// workers.) -1 when unreadable.
double processCpuMs(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The minor page faults of process `pid` (field 10 of /proc/PID/stat, every
// thread counted), -1 when unreadable.
double processMinorFaults(pid_t pid) {
  auto read = base::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read.ok()) return -1;
  const std::string& text = *read;
  // Fields after the command name, which ends at the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string_view> fields = base::splitFields(std::string_view(text).substr(close + 1));
  // fields[0] is the state (field 3); minflt is field 10.
  if (fields.size() < 8) return -1;
  unsigned long long minflt = 0;
  std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), minflt);
  return static_cast<double>(minflt);
}

long statusKiB(const std::string& status, std::string_view key) {
  for (const std::string& line : base::splitLines(status)) {
    if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::vector<std::string_view> fields = base::splitFields(std::string_view(line).substr(key.size() + 1));
    long value = 0;
    if (!fields.empty()) std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), value);
    return value;
  }
  return -1;
}

void runBinary(const Options& opts, const std::string& collectorProgram, int port, const std::string& proc,
               BinaryFigures& out) {
  // Under a load of tens of thousands of loopback sockets the port may be
  // held by one of them (it can lie in the ephemeral range): the next few
  // ports are tried before giving up.
  Child collector;
  bool started = false;
  for (int attempt = 0; attempt < 16 && !started; ++attempt) {
    if (attempt > 0) {
      collector.stop();
      port += 7;
    }
    started = startCollector(collectorProgram, port, {}, collector);
  }
  if (!started) {
    std::fprintf(stderr, "  cannot start the demo collector %s\n", collectorProgram.c_str());
    return;
  }
  Child agent;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/report";
  if (!Child::start({opts.Agent, url}, false, agent)) {
    std::fprintf(stderr, "  cannot start the agent %s\n", opts.Agent.c_str());
    return;
  }
  std::printf("  agent binary: %zu cycles of 5 s against %s ...\n", opts.Cycles, url.c_str());
  std::fflush(stdout);
  const bench::Unpinned floorAnywhere;
  double faultsAfterFirst = -1;
  std::vector<double> sparseFloor, cycleCpu, floorRatios;
  double lastCpu = -1;
  double lastFloor = -1;
  std::string line;
  while (out.Reports < opts.Cycles && collector.readLine(line)) {
    if (line.rfind("report ", 0) != 0) continue;
    ++out.Reports;
    // Halfway to the agent's next cycle: its delivery has long returned, and
    // the floor below wakes after as long a quiet spell as the agent's cycle
    // does after it. Both meet the same caches: right after the agent's burst
    // the floor would find them warm, the agent after seconds of quiet cold.
    usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(agent::PerfInterval / 2).count()));
    // The agent's CPU for each cycle after the first, which carries the
    // start-up: the difference between two looks half a period after two
    // reports.
    const double cpu = processCpuMs(agent.pid());
    const double cycle = lastCpu >= 0 && cpu >= 0 ? cpu - lastCpu : -1;
    if (cycle >= 0) cycleCpu.push_back(cycle);
    lastCpu = cpu;
    if (out.Reports == 1) faultsAfterFirst = processMinorFaults(agent.pid());
    // The floor in the agent's rhythm: once per period, after seconds of
    // other work.
    const double c0 = bench::threadCpuNow();
    (void)bench::floorScan(proc, false);
    const double floor = bench::threadCpuNow() - c0;
    sparseFloor.push_back(floor);
    // The cycle just measured ran between the last floor scan and this one.
    if (cycle >= 0 && lastFloor > 0) floorRatios.push_back(cycle / ((lastFloor + floor) / 2));
    lastFloor = floor;
  }
  out.SparseFloorMs = median(sparseFloor);
  const double total = processCpuMs(agent.pid());
  const double faults = processMinorFaults(agent.pid());
  auto status = base::readWholeFile("/proc/" + std::to_string(agent.pid()) + "/status");
  if (out.Reports < opts.Cycles || total < 0 || !status.ok()) {
    std::fprintf(stderr, "  the agent sent %zu reports of %zu\n", out.Reports, opts.Cycles);
    return;
  }
  out.Ran = true;
  out.CpuPerCycleMs = total / static_cast<double>(out.Reports);
  if (!cycleCpu.empty()) {
    // Like every figure here a median: a cycle now and then costs twice the
    // others on a virtual machine whose host was busy elsewhere.
    out.SteadyPerCycleMs = median(cycleCpu);
    double sum = 0;
    for (double c : cycleCpu) sum += c;
    out.SteadyMeanPerCycleMs = sum / static_cast<double>(cycleCpu.size());
  }
  if (!floorRatios.empty()) out.FloorRatio = median(floorRatios);
  if (out.Reports > 1 && faultsAfterFirst >= 0 && faults >= 0) {
    out.SteadyFaultsPerCycle = (faults - faultsAfterFirst) / static_cast<double>(out.Reports - 1);
  }
  out.VmRssKiB = statusKiB(*status, "VmRSS");
  out.VmHwmKiB = statusKiB(*status, "VmHWM");
  out.RssAnonKiB = statusKiB(*status, "RssAnon");
}

// ---- One load -------------------------------------------------------------------------

struct Collectors {
  std::string HttpURL, HttpsURL, CAFile;
};

bool measureLoad(const Options& opts, const readings::HostTree& tree, const Collectors& collectors,
                 const std::string& hostName, LoadResult& result) {
  const std::string& proc = tree.Proc;
  const bench::FloorCounts counts = bench::floorScan(proc, true);
  result.Rows = counts.TableRows;
  std::printf("  tables hold %zu rows (%zu KiB); %zu socket links\n", counts.TableRows, counts.TableBytes / 1024,
              counts.SocketLinks);
  if (counts.TableRows < result.Size) {
    std::fprintf(stderr, "the load is not in place: expected at least %zu rows\n", result.Size);
    return false;
  }

  agent::HttpClient http;
  agent::DeliveryOptions tlsOptions;
  tlsOptions.CAFile = collectors.CAFile;
  agent::HttpClient https(tlsOptions);
  // Parsed once, as the agent parses its collector URL at start-up.
  const agent::CollectorURL httpTarget(collectors.HttpURL), httpsTarget(collectors.HttpsURL);
  const agent::CycleSources sources = agent::CycleSources::host(tree);
  (void)readings::sampleCpuPercent(tree);
  // The rows' own memory, kept across rounds as the agent's loop keeps its
  // own (the whole cycle's row has that of `sources`).
  agent::CycleMemory rowsMemory;
  std::string& body = rowsMemory.Body;
  for (size_t round = 0; round <= opts.Rounds; ++round) {
    // One report per round: the readings' own results feed the encoder and
    // the encoder's body feeds delivery, so each step sees real input.
    agent::Report report;
    agent::NetworkResult network;
    for (size_t k = 0; k < SubjectCount; ++k) {
      const auto subject = static_cast<Subject>(k);
      Sample sample;
      bool taken = true;
      switch (subject) {
        case Processor: sample = timeIt([&] { report.CPU = agent::loadText(readings::sampleCpuPercent(tree).front()); }); break;
        case Memory: sample = timeIt([&] { report.Mem = agent::loadText(readings::readMemoryUsedPercent(tree).valueOr(0)); }); break;
        case Disk: sample = timeIt([&] { report.Disk = agent::diskWorker(tree); }); break;
        case Sockets: sample = timeIt([&] { network = agent::networkWorker(tree, std::chrono::steady_clock::time_point::max(), &rowsMemory); }); break;
        case Identity:
          sample = timeIt([&] {
            report.Hostname = readings::readHostName();
            report.IP = readings::getLocalIP();
          });
          break;
        case Encode:
          report.Connections = std::move(network.Conns);
          report.Processes = std::move(network.Procs);
          sample = timeIt([&] { agent::encodeReportInto(report, body); });
          result.BodyBytes = body.size();
          result.Connections = report.Connections ? report.Connections->size() : 0;
          // The records' storage goes back to the network worker, as the
          // agent's cycle hands it back.
          if (report.Connections) rowsMemory.Connections.keep(std::move(*report.Connections));
          report = agent::Report();
          break;
        case DeliverHttp: sample = timeIt([&] { agent::deliverReport(http, httpTarget, body); }); break;
        case DeliverHttps:
          taken = !collectors.HttpsURL.empty();
          if (taken) sample = timeIt([&] { agent::deliverReport(https, httpsTarget, body); });
          // Kept or let go as the agent's loop does.
          rowsMemory.afterDelivery();
          body.clear();
          break;
        case Cycle:
          sample = timeIt(
              [&] {
                agent::runCycle(hostName, sources,
                                [&](std::string_view b) { agent::deliverReport(http, httpTarget, b); });
              },
              true);
          break;
        case Floor: sample = timeIt([&] { (void)bench::floorScan(proc, false); }); break;
        case Ss:
          taken = opts.Ss != "none";
          if (taken && !bench::timeSs(opts.Ss, sample)) return false;
          break;
      }
      if (taken && round > 0) result.Samples[subject].push_back(sample);
    }
  }
  return true;
}

// ---- Printing ---------------------------------------------------------------------------

std::string sizeName(size_t size) { return size == 0 ? "idle" : std::to_string(size); }

// One table: its title, a column per load, and a row per subject measured
// (ss left out when `withSs` is false) with that figure's medians.
void printSubjectTable(const std::vector<LoadResult>& results, const std::string& title, LoadResult::Figure figure,
                       const char* format, bool withSs) {
  std::printf("\n%s\n", title.c_str());
  std::printf("%-22s", "");
  for (const LoadResult& r : results) std::printf(" %10s", sizeName(r.Size).c_str());
  std::printf("\n");
  for (size_t s = 0; s < SubjectCount; ++s) {
    bool any = false;
    for (const LoadResult& r : results) any = any || r.has(Subject(s));
    if (!any || (s == Ss && !withSs)) continue;
    std::printf("%-22s", Subjects[s]);
    for (const LoadResult& r : results) std::printf(format, r.medianOf(Subject(s), figure));
    std::printf("\n");
  }
}

void printTables(const std::vector<LoadResult>& results, const Options& opts) {
  const std::string rounds = "median of " + std::to_string(opts.Rounds) + " rounds";
  printSubjectTable(results, "minor page faults per cycle, " + rounds, LoadResult::Faults, " %10.0f", false);
  for (bool wall : {false, true}) {
    printSubjectTable(results, std::string(wall ? "wall" : "CPU") + " time per cycle, " + rounds + " (ms)",
                      wall ? LoadResult::Wall : LoadResult::Cpu, " %10.3f", true);
    // Each round's own ratio, then their median (see floorRatio).
    std::printf("%-22s", "sockets / floor");
    for (const LoadResult& r : results) std::printf(" %9.2fx", r.floorRatio(Sockets, wall));
    std::printf("\n%-22s", "whole cycle / floor");
    for (const LoadResult& r : results) std::printf(" %9.2fx", r.floorRatio(Cycle, wall));
    std::printf("\n");
    if (results.front().has(Ss)) {
      std::printf("%-22s", "ss / sockets");
      for (const LoadResult& r : results) std::printf(" %9.2fx", r.medianOf(Ss, wall) / r.medianOf(Sockets, wall));
      std::printf("\n");
    }
  }

  std::printf("\n%-22s", "report");
  for (const LoadResult& r : results) std::printf(" %10s", sizeName(r.Size).c_str());
  std::printf("\n%-22s", "table rows");
  for (const LoadResult& r : results) std::printf(" %10zu", r.Rows);
  std::printf("\n%-22s", "connections");
  for (const LoadResult& r : results) std::printf(" %10zu", r.Connections);
  std::printf("\n%-22s", "JSON body (KiB)");
  for (const LoadResult& r : results) std::printf(" %10.1f", static_cast<double>(r.BodyBytes) / 1024);
  std::printf("\n");

  if (opts.Cycles > 0) {
    std::printf("\nagent binary, %zu cycles per load\n%-22s", opts.Cycles, "");
    for (const LoadResult& r : results) std::printf(" %10s", sizeName(r.Size).c_str());
    const auto row = [&](const char* name, auto value) {
      std::printf("\n%-22s", name);
      for (const LoadResult& r : results) {
        if (r.Binary.Ran) std::printf(" %10.3f", static_cast<double>(value(r.Binary)));
        else std::printf(" %10s", "-");
      }
    };
    row("CPU ms / cycle", [](const BinaryFigures& b) { return b.CpuPerCycleMs; });
    row("  after 1st, median", [](const BinaryFigures& b) { return b.SteadyPerCycleMs; });
    row("  after 1st, mean", [](const BinaryFigures& b) { return b.SteadyMeanPerCycleMs; });
    row("page faults / cycle", [](const BinaryFigures& b) { return b.SteadyFaultsPerCycle; });
    row("floor, once a cycle", [](const BinaryFigures& b) { return b.SparseFloorMs; });
    row("cycle / floor beside", [](const BinaryFigures& b) { return b.FloorRatio; });
    row("VmRSS (MiB)", [](const BinaryFigures& b) { return static_cast<double>(b.VmRssKiB) / 1024; });
    row("VmHWM (MiB)", [](const BinaryFigures& b) { return static_cast<double>(b.VmHwmKiB) / 1024; });
    row("RssAnon (MiB)", [](const BinaryFigures& b) { return static_cast<double>(b.RssAnonKiB) / 1024; });
    std::printf("\n");
  }
}

const LoadResult* find(const std::vector<LoadResult>& results, size_t size) {
  for (const LoadResult& r : results)
    if (r.Size == size) return &r;
  return nullptr;
}

void printGoals(const std::vector<LoadResult>& results) {
  // CPU time decides each goal; wall time is shown beside it for information.
  std::printf("\ngoals (CPU time decides; wall shown for information)\n");
  const LoadResult* idle = find(results, 0);
  const LoadResult* k10 = find(results, 10000);
  const LoadResult* k50 = find(results, 50000);
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  constexpr double CycleGoal = 1.25;
  constexpr double SocketsGoal = 1.2;
  // Every ratio to the floor is the median of ratios taken seconds apart
  // (see floorRatio and BinaryFigures::FloorRatio); the ratio of the
  // medians, which the host's drift moves, is shown beside it.
  for (const LoadResult* r : {idle, k10, k50}) {
    if (r == nullptr) continue;
    const std::string name = sizeName(r->Size);
    const double cpu = r->floorRatio(Cycle, false);
    std::printf(
        "  whole cycle in process within %.2fx the floor at %s: %s (CPU %.2fx; medians %.3f ms against %.3f "
        "ms, %.2fx; wall %.2fx)\n",
        CycleGoal, name.c_str(), verdict(cpu <= CycleGoal), cpu, r->medianOf(Cycle, false), r->medianOf(Floor, false),
        r->medianOf(Cycle, false) / r->medianOf(Floor, false), r->floorRatio(Cycle, true));
    if (r->Binary.Ran) {
      // The binary wakes once a cycle into cold caches, so its floor is the
      // one run once a cycle beside it.
      const BinaryFigures& b = r->Binary;
      std::printf(
          "  agent binary per cycle within %.2fx the floor at %s: %s (CPU %.2fx; medians %.3f ms against "
          "%.3f ms, %.2fx; %.2fx the back-to-back floor)\n",
          CycleGoal, name.c_str(), verdict(b.FloorRatio <= CycleGoal), b.FloorRatio, b.SteadyPerCycleMs,
          b.SparseFloorMs, b.SteadyPerCycleMs / b.SparseFloorMs, b.SteadyPerCycleMs / r->medianOf(Floor, false));
    }
  }
  for (const LoadResult* r : {idle, k10, k50}) {
    if (r == nullptr) continue;
    const double cpu = r->floorRatio(Sockets, false);
    std::printf("  sockets+owners+names within %.1fx the floor at %s: %s (CPU %.2fx; medians %.2fx; wall %.2fx)\n",
                SocketsGoal, sizeName(r->Size).c_str(), verdict(cpu <= SocketsGoal), cpu,
                r->medianOf(Sockets, false) / r->medianOf(Floor, false), r->floorRatio(Sockets, true));
  }
  if (k10 != nullptr && k50 != nullptr) {
    // Growing no faster than the floor from 10k to 50k is the same as a
    // ratio to the floor at 50k no larger than at 10k.
    const auto growth = [&](Subject s) { return k50->medianOf(s, false) / k10->medianOf(s, false); };
    const auto growthGoal = [&](const char* what, double at10k, double at50k, std::string medians) {
      std::printf(
          "  growth 10k -> 50k no faster than the floor's, %s: %s (CPU against the floor %.3fx at 10k, "
          "%.3fx at 50k; %s)\n",
          what, verdict(at50k <= at10k), at10k, at50k, medians.c_str());
    };
    const auto medianGrowth = [&](Subject s) {
      char text[160];
      int n = std::snprintf(text, sizeof text, "medians grew %.2fx, the floor's %.2fx", growth(s), growth(Floor));
      if (s == Cycle && k10->has(Ss)) std::snprintf(text + n, sizeof text - n, "; ss %.2fx", growth(Ss));
      return std::string(text);
    };
    growthGoal("sockets", k10->floorRatio(Sockets, false), k50->floorRatio(Sockets, false), medianGrowth(Sockets));
    growthGoal("whole cycle", k10->floorRatio(Cycle, false), k50->floorRatio(Cycle, false), medianGrowth(Cycle));
    if (k10->Binary.Ran && k50->Binary.Ran) {
      char text[160];
      std::snprintf(text, sizeof text, "medians grew %.2fx, the floor once a cycle %.2fx",
                    k50->Binary.SteadyPerCycleMs / k10->Binary.SteadyPerCycleMs,
                    k50->Binary.SparseFloorMs / k10->Binary.SparseFloorMs);
      growthGoal("agent binary", k10->Binary.FloorRatio, k50->Binary.FloorRatio, text);
    }
  }
  if (idle != nullptr && idle->Binary.Ran) {
    std::printf("  idle VmRSS <= 12 MiB: %s (%.2f MiB)\n", verdict(idle->Binary.VmRssKiB <= 12 * 1024),
                static_cast<double>(idle->Binary.VmRssKiB) / 1024);
    std::printf("  idle RssAnon <= 2 MiB: %s (%.2f MiB)\n", verdict(idle->Binary.RssAnonKiB <= 2 * 1024),
                static_cast<double>(idle->Binary.RssAnonKiB) / 1024);
    if (k50 != nullptr && k50->Binary.Ran) {
      const double grow = (static_cast<double>(k50->Binary.VmHwmKiB) - static_cast<double>(idle->Binary.VmHwmKiB)) * 1024;
      const double allowed = 2.5 * static_cast<double>(k50->BodyBytes);
      std::printf("  VmHWM at 50000 over idle <= 2.5x the JSON body: %s (%.2f MiB against %.2f MiB allowed, %.2fx the "
                  "body; steady VmRSS at 50000 %.2f MiB)\n",
                  verdict(grow <= allowed), grow / 1048576, allowed / 1048576,
                  grow / static_cast<double>(k50->BodyBytes), static_cast<double>(k50->Binary.VmRssKiB) / 1024);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseOptions(argc, argv, opts)) {
    std::fputs(Usage, stderr);
    return 2;
  }
  const std::string dir = selfDir();
  if (opts.Agent.empty()) opts.Agent = dir + "/../quill-agent";
  if (opts.Collector.empty()) opts.Collector = dir + "/../tools/quill-demo-collector";
  const int basePort = opts.Port != 0 ? opts.Port : 20000 + static_cast<int>(getpid() % 20000);

  // The allocator as the agent sets it up: blocks over 128 KiB in mappings
  // of their own, returned when freed. Without it glibc raises the threshold
  // after the first large free, the in-process rows reuse heap the binary
  // does not keep, and their page faults say nothing about the agent's.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  bench::pinMeasuringThreads();
  bench::installHolderCleanup();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // The trees the agent would read here, from the variables it reads.
  const readings::HostTree tree = agent::readEnvironment().Tree;
  const std::string& proc = tree.Proc;
  const std::string hostName = readings::readHostName();

  // The in-process collectors: plain HTTP, and HTTPS when a certificate can
  // be made.
  Child httpCollector, httpsCollector;
  Collectors collectors;
  if (!startCollector(opts.Collector, basePort, {}, httpCollector)) {
    std::fprintf(stderr, "cannot start the demo collector %s on port %d\n", opts.Collector.c_str(), basePort);
    return 1;
  }
  collectors.HttpURL = "http://127.0.0.1:" + std::to_string(basePort) + "/api/report";
  char tmpl[] = "/tmp/quill-agent-cost-XXXXXX";
  const char* tmp = mkdtemp(tmpl);
  std::string cert, key;
  if (tmp != nullptr && makeCertificate(tmp, cert, key) &&
      startCollector(opts.Collector, basePort + 1, {"--cert", cert, "--key", key}, httpsCollector)) {
    collectors.HttpsURL = "https://127.0.0.1:" + std::to_string(basePort + 1) + "/api/report";
    collectors.CAFile = cert;
  } else {
    std::fprintf(stderr, "no HTTPS collector (openssl missing?): delivery over HTTPS is left out\n");
  }

  std::vector<LoadResult> results;
  bool ok = true;
  for (size_t size : opts.Sizes) {
    LoadResult result;
    result.Size = size;
    std::printf("load %s:\n", sizeName(size).c_str());
    std::optional<bench::LoadHolders> holders;
    if (size > 0) {
      auto started = bench::LoadHolders::start(size, opts.Procs, 180000);
      if (!started) {
        std::fprintf(stderr, "cannot open the load: %s\n", started.error().Message.c_str());
        ok = false;
        break;
      }
      holders.emplace(std::move(*started));
    }
    if (!measureLoad(opts, tree, collectors, hostName, result)) {
      ok = false;
      break;
    }
    if (opts.Cycles > 0) runBinary(opts, opts.Collector, basePort + 2, proc, result.Binary);
    if (holders) holders->stop();
    results.push_back(std::move(result));
  }
  httpCollector.stop();
  httpsCollector.stop();
  if (tmp != nullptr) {
    std::remove(cert.c_str());
    std::remove(key.c_str());
    rmdir(tmp);
  }
  if (results.empty()) return 1;
  printTables(results, opts);
  printGoals(results);
  return ok ? 0 : 1;
}
