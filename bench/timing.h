// SPDX-License-Identifier: Apache-2.0
// Clocks, medians and the `ss -tuanp` run shared by the benchmark programs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

// A whole decimal count; 0 only when `zeroOk`.
inline bool parseCount(std::string_view text, size_t& out, bool zeroOk = false) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && (zeroOk || out > 0);
}

// "--key=value" split at its first '='; value "" when there is none.
struct Option {
  std::string_view Key;
  std::string_view Value;
};
inline Option splitOption(std::string_view arg) {
  const size_t eq = arg.find('=');
  return {arg.substr(0, eq), eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1)};
}

// "--sizes=N[,N...]": counts, 0 allowed where `zeroOk`.
inline bool parseSizes(std::string_view value, std::vector<size_t>& sizes, bool zeroOk = false) {
  sizes.clear();
  for (size_t start = 0; start <= value.size();) {
    const size_t comma = std::min(value.find(',', start), value.size());
    size_t n = 0;
    if (!parseCount(value.substr(start, comma - start), n, zeroOk)) return false;
    sizes.push_back(n);
    start = comma + 1;
  }
  return true;
}

struct Sample {
  double WallMs = 0;
  double CpuMs = 0;
  double MinorFaults = 0;
};

inline double clockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// This process's CPU time (all its threads, ended ones included) in
// milliseconds.
inline double cpuNow() { return clockMs(CLOCK_PROCESS_CPUTIME_ID); }

// The calling thread's CPU time in milliseconds.
inline double threadCpuNow() { return clockMs(CLOCK_THREAD_CPUTIME_ID); }

inline double wallNow() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double tvMs(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// `ss -tuanp` with standard output on /dev/null; its CPU time is the child's
// own, from wait4, and its wall time includes starting the program. False
// when it cannot be started or does not exit with 0.
inline bool timeSs(const std::string& program, Sample& sample, const char* flags = "-tuanp") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "ss";
  std::string arg1(flags);
  char* args[] = {arg0, arg1.data(), nullptr};
  const double w0 = wallNow();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, program.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(err));
    return false;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return false;
  }
  const double w1 = wallNow();
  sample = {w1 - w0, tvMs(usage.ru_utime) + tvMs(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s did not exit with 0\n", program.c_str(), flags);
    return false;
  }
  return true;
}

// The in-process rows on one CPU. Each row runs back to back after the
// others and meets the caches they left: the floor and the socket reading,
// on the measuring thread, find the kernel's socket structures warm in their
// CPU's cache, while the whole cycle's worker thread, placed on the other
// CPU, met them cold and at 10,000 sockets came out 25 ms dearer in some
// runs and not in others. Pinned, every in-process row and its workers run
// where the rows before them ran. `pinMeasuringThreads` puts the calling
// thread, and the threads it starts afterwards, on the first CPU it may use;
// `unpin` gives the calling thread back every CPU the benchmark was given:
// in a forked child, so that collectors, load holders and the agent binary
// run where the scheduler puts them, and on the measuring thread for as long
// as an `Unpinned` lives.
struct CpuPin {
  static inline cpu_set_t Given;
  static inline cpu_set_t One;
  static inline bool Pinned = false;
};

inline void pinMeasuringThreads() {
  if (sched_getaffinity(0, sizeof CpuPin::Given, &CpuPin::Given) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &CpuPin::Given)) continue;
    CPU_ZERO(&CpuPin::One);
    CPU_SET(cpu, &CpuPin::One);
    CpuPin::Pinned = sched_setaffinity(0, sizeof CpuPin::One, &CpuPin::One) == 0;
    return;
  }
}

inline void unpin() {
  if (CpuPin::Pinned) (void)sched_setaffinity(0, sizeof CpuPin::Given, &CpuPin::Given);
}

// The measuring thread on every CPU for as long as it lives, then back on
// its one: the agent binary's threads run where the scheduler puts them, and
// the floor run beside them must take the same chances, since on this VM one
// CPU can run a fifth slower than the other for seconds at a time.
class Unpinned {
 public:
  Unpinned() { unpin(); }
  ~Unpinned() {
    if (CpuPin::Pinned) (void)sched_setaffinity(0, sizeof CpuPin::One, &CpuPin::One);
  }
  Unpinned(const Unpinned&) = delete;
  Unpinned& operator=(const Unpinned&) = delete;
};

}  // namespace bench
