// SPDX-License-Identifier: Apache-2.0
#include "tests/agent_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/delivery.h"
#include "agent/loop.h"

namespace testutil {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Standard error redirected to an unnamed temporary file while the object
// lives; `take()` hands out the log lines written since the previous call.
class LogTap {
 public:
  // Prefers a file that never has a name; where the file system does not support O_TMPFILE, a
  // named one is made and unlinked at once. Either way the file is gone when its last descriptor
  // closes.
  LogTap() {
    file_ = ::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_ < 0) {
      std::string path = (fs::temp_directory_path() / "quill-log-XXXXXX").string();
      file_ = ::mkostemp(path.data(), O_CLOEXEC);
      if (file_ >= 0) ::unlink(path.c_str());
    }
    // Without a file standard error stays where it was, and take() returns nothing.
    if (file_ < 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~LogTap() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    if (file_ >= 0) ::close(file_);
  }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  // The messages of the whole lines written since the last call, each
  // without its "YYYY/MM/DD HH:MM:SS " stamp.
  std::vector<std::string> take() {
    std::vector<std::string> messages;
    if (file_ < 0) return messages;
    char buffer[4096];
    for (;;) {
      // Reads at an offset of its own. After dup2, file_ and standard error share one file
      // position, so a plain read would move the place where the next log line is written.
      ssize_t n = ::pread(file_, buffer, sizeof buffer, offset_);
      if (n <= 0) break;
      offset_ += n;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending_.data() + start, end - start);
      messages.emplace_back(line.size() >= 20 ? line.substr(20) : line);
    }
    // Keeps the bytes after the last newline: "ab\ncd" yields "ab" now, and "cd" waits in pending_
    // for the rest of its line.
    pending_.erase(0, start);
    return messages;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  off_t offset_ = 0;
  std::string pending_;
};

// Finds `key`, then parses the first run of digits after it: "\nThreads:\t7" with the key
// "\nThreads:" gives 7. The newline in the callers' keys ties the match to the start of a line. A
// missing key, no digit after it, or a number too large for long gives -1.
long statusField(std::string_view status, std::string_view key) {
  size_t at = status.find(key);
  if (at == std::string_view::npos) return -1;
  at = status.find_first_of("0123456789", at + key.size());
  if (at == std::string_view::npos) return -1;
  long value = -1;
  std::from_chars(status.data() + at, status.data() + status.size(), value);
  return value;
}

}  // namespace

// Runs each cycle as the body of the agent's loop and ends the loop through the eventfd. A failed
// ticker or eventfd, or a `cycles` of 0 or less, returns an empty list before standard error is
// redirected.
std::vector<CycleRecord> runAgent(const HarnessOptions& options, int cycles) {
  std::vector<CycleRecord> records;
  auto ticker = agent::Ticker::start(options.Period);
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!ticker || stopFd < 0 || cycles <= 0) {
    if (stopFd >= 0) ::close(stopFd);
    return records;
  }
  agent::DeliveryOptions delivery;
  delivery.TimeLimit = options.DeliveryLimit;
  delivery.CAFile = options.CAFile;
  agent::HttpClient client(delivery);
  const std::string hostName = "faults-host";

  LogTap log;
  int cycle = 0;
  // One record serves all cycles, so the reference AfterCycle receives is overwritten by the next
  // cycle; a caller that needs it longer copies it.
  CycleRecord record;
  agent::runLoop(*ticker, stopFd, [&] {
    record.Cycle = cycle;
    record.Url = options.Url(cycle);
    // The delivery callback below is what fills Body. Without the clear, a cycle that hands over
    // no report would show the previous cycle's.
    record.Body.clear();
    agent::runCycle(hostName, options.Sources, [&](std::string_view body) {
      record.Body.assign(body);
      agent::deliverReport(client, agent::CollectorURL(record.Url), body);
    });
    // Taken after delivery, so that its error lines belong to this cycle. A line written later, by
    // a worker still running, shows up in the next cycle's record.
    record.Messages = log.take();
    // Counts before comparing: with cycles = 3 the counter becomes 1, 2, 3, and the third cycle is
    // the last.
    bool more = ++cycle < cycles;
    // AfterCycle also sees the last cycle. It can shorten the run but not extend it, since true
    // leaves `more` as it was.
    if (options.AfterCycle && !options.AfterCycle(record)) more = false;
    if (options.KeepRecords) records.push_back(record);
    if (!more) {
      uint64_t one = 1;
      (void)::write(stopFd, &one, sizeof one);
    }
  });
  ::close(stopFd);
  return records;
}

ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  std::string status;
  if (int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) status.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  figures.Threads = statusField(status, "\nThreads:");
  figures.RssKiB = statusField(status, "\nVmRSS:");
  figures.HwmKiB = statusField(status, "\nVmHWM:");
  // uordblks counts bytes in use, not memory held from the system, so freed blocks the allocator
  // keeps do not raise it.
  figures.HeapKiB = static_cast<long>(::mallinfo2().uordblks / 1024);
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    long count = 0, sockets = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      ++count;
      char target[64];
      // readlinkat writes no terminator, hence the view of n bytes. A target cut at 64 bytes does
      // no harm, as just its "socket:" prefix is compared.
      ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++sockets;
    }
    ::closedir(dir);
    figures.Fds = count - 1;  // the directory's own descriptor
    figures.Sockets = sockets;
  }
  return figures;
}

// The readings passed in touch nothing of the host: the disk one returns nullopt, the network one
// an empty result, and both outcomes are dropped.
void startKeptWorkers() {
  (void)agent::collectDisk([] { return std::optional<std::vector<agent::DiskUsage>>(); }, 5s);
  (void)agent::collectConnections([](auto) { return agent::NetworkResult{}; }, 5s);
}

bool settle(long threads, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Idle workers alone are not enough: a thread may have handed over its result and still be
    // exiting, which the thread count shows.
    if (agent::runningDiskWorkers() == 0 && agent::runningNetworkWorkers() == 0 &&
        readProcessFigures().Threads <= threads) {
      return true;
    }
    // Checked after the condition, so even a zero timeout tests it once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

FixtureHost::FixtureHost() : proc_(tree_.root() / "proc") {
  const fs::path fixtures = FIXTURES_DIR;
  std::error_code ec;
  // Symbolic links are copied as links: a descriptor link names a socket, not a file that could be
  // copied.
  fs::copy(fixtures / "sockets_host" / "proc", proc_,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  // The mount table goes to 1/mountinfo, and copy_file creates no directories.
  fs::create_directories(proc_ / "1", ec);
  const std::pair<const char*, const char*> files[] = {
      {"cpu_two_cores/proc/stat", "stat"},
      {"mem_16g/proc/meminfo", "meminfo"},
      {"disk_host/proc/filesystems", "filesystems"},
      {"disk_host/proc/1/mountinfo", "1/mountinfo"},
  };
  for (const auto& [from, to] : files) fs::copy_file(fixtures / from, proc_ / to, ec);
}

// Proc is the assembled copy and goes with this object; Sys and Dev point straight into the
// fixtures directory.
readings::HostTree FixtureHost::tree() const {
  const fs::path fixtures = FIXTURES_DIR;
  readings::HostTree tree;
  tree.Proc = proc_.string();
  tree.Sys = (fixtures / "disk_host" / "sys").string();
  tree.Dev = (fixtures / "disk_host" / "dev").string();
  return tree;
}

std::vector<std::pair<std::string, std::optional<std::string>>> FixtureHost::environment() const {
  const readings::HostTree t = tree();
  // The two nullopt entries unset variables the agent would otherwise inherit from the test's own
  // environment.
  return {{"HOST_PROC", t.Proc}, {"HOST_SYS", t.Sys}, {"HOST_DEV", t.Dev}, {"HOST_ROOT", std::nullopt},
          {"HOST_PROC_MOUNTINFO", std::nullopt}};
}

FaultCertificates::FaultCertificates() {
  // A directory for each set, so that the second set's files do not replace the first's.
  fs::create_directories(Tree.root() / "trusted");
  fs::create_directories(Tree.root() / "untrusted");
  Trusted = makeTestCertificates(Tree.root() / "trusted");
  Untrusted = makeTestCertificates(Tree.root() / "untrusted");
}

TestCollector::Options tlsCollector(const TestCertificates& certs) {
  TestCollector::Options o;
  o.Tls = true;
  o.CertFile = certs.CertFile;
  o.KeyFile = certs.KeyFile;
  return o;
}

TestCollector::Options rawCollector(TestCollector::Mode mode) {
  TestCollector::Options o;
  o.Behaviour = mode;
  o.DropClosed = true;
  return o;
}

namespace {

// The collectors of a FaultMix, as the child process serves them.
struct MixCollectors {
  std::vector<std::unique_ptr<TestCollector>> collectors;
  ClosedPort closed;
  std::vector<FaultMix::Target> targets;

  explicit MixCollectors(const FaultCertificates& certs) {
    using Mode = TestCollector::Mode;
    // Starts a collector and lists it as a target. The returned pointer stays valid as the vector
    // grows, because the collectors live on the heap behind unique_ptr.
    auto add = [this](const std::string& name, TestCollector::Options o, bool delivers) {
      collectors.push_back(std::make_unique<TestCollector>(std::move(o)));
      targets.push_back({name, collectors.back()->url(), delivers});
      return collectors.back().get();
    };
    add("ok over https", tlsCollector(certs.Trusted), true);
    TestCollector::Options status500;
    status500.Status = 500;
    add("500", status500, false);
    // Nothing listens on the closed port, so this target is listed without a collector.
    targets.push_back({"refused", closed.url(), false});
    add("reset mid-request", rawCollector(Mode::Reset), false);
    add("never answering", rawCollector(Mode::Silent), false);
    TestCollector::Options loop;
    loop.RedirectCount = 1;
    loop.RedirectTarget = "/api/report";  // points back at itself
    add("redirect loop", loop, false);
    TestCollector* garbage = add("plain text for TLS", rawCollector(Mode::Garbage), false);
    // Rewrites the entry that add() has just appended, so this has to follow that call directly.
    // The https scheme makes the client begin a TLS handshake with a server that answers in plain
    // text.
    targets.back().Url = "https://127.0.0.1:" + std::to_string(garbage->port()) + "/api/report";
    add("untrusted certificate", tlsCollector(certs.Untrusted), false);
    add("ok over http", TestCollector::Options{}, true);
    TestCollector::Options trickle = tlsCollector(certs.Trusted);
    trickle.TrickleBody = true;
    add("body that never ends", trickle, true);
  }
};

// Continues after a short write and retries one interrupted by a signal. A result of 0 counts as
// failure, so the loop cannot spin.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Forks a child that serves the collectors and learns their URLs from it. The `report` pipe brings
// the target list up once; the `control` pipe carries no data, and its closing is the signal to
// stop.
FaultMix::FaultMix(const FaultCertificates& certs) {
  // Targets travel as "name\turl\tdelivers\n" lines, ended by an empty line.
  int report[2], control[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report[0]);
    ::close(control[1]);
    {
      // Lives in a block of its own so that the collectors are destroyed before _exit, which runs
      // no destructors.
      MixCollectors mix(certs);
      std::string lines;
      for (const Target& t : mix.targets) {
        lines += t.Name + "\t" + t.Url + "\t" + (t.Delivers ? "1" : "0") + "\n";
      }
      lines += "\n";
      writeAll(report[1], lines);
      ::close(report[1]);
      char byte;
      for (;;) {  // until the parent closes its end, or goes
        // Blocks until every write end is closed. The child closed its own copy of control[1]
        // above; with that one open it would wait for itself.
        ssize_t r = ::read(control[0], &byte, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
      }
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(control[0]);
  // Stored before the fork result is checked, so the destructor closes it even when no child
  // exists.
  control_ = control[1];
  if (pid_ < 0) {
    ::close(report[0]);
    return;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // A child that dies early ends this loop instead of hanging it: the parent has closed its copy
  // of the write end, so read returns 0.
  while (text.find("\n\n") == std::string::npos && (n = ::read(report[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(report[0]);
  // Without the closing empty line the list may be cut short, so none of it is used. The child, if
  // still there, is stopped by the destructor.
  if (text.find("\n\n") == std::string::npos) return;
  size_t start = 0;
  // The empty line ends the loop, as there `end` equals `start`.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos && end > start; start = end + 1) {
    std::string line = text.substr(start, end - start);
    // The first and the last tab frame the URL. For "500\turl\t0" they are at 3 and 7: the name is
    // 0 to 2, the URL the 7 - 3 - 1 = 3 characters from 4, and the flag follows at 8.
    size_t tab1 = line.find('\t');
    size_t tab2 = line.rfind('\t');
    if (tab1 == std::string::npos || tab2 == tab1) continue;
    targets_.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1) == "1"});
  }
}

FaultMix::~FaultMix() {
  // Has to come before the wait: the child serves until this end closes, and the loop below would
  // otherwise run into its 10 seconds and kill it.
  if (control_ >= 0) ::close(control_);
  if (pid_ <= 0) return;
  auto end = std::chrono::steady_clock::now() + 10s;
  // 0 means still running; the child's pid, or -1 on an error, ends the loop.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

SoakOutcome runSoak(const FaultCertificates& certs, const SoakOptions& options) {
  SoakOutcome outcome;
  // Forked before the run below starts the workers, and destroyed on return, after the last cycle.
  FaultMix mix(certs);
  const std::vector<FaultMix::Target>& targets = mix.targets();
  // Also keeps the modulo by targets.size() below from dividing by zero.
  if (targets.empty()) return outcome;
  for (const FaultMix::Target& t : targets) outcome.Tallies.push_back({t.Name, t.Delivers, 0, 0, 0});
  // Reserved up front, so that storing samples does not grow the heap being measured. 1000 cycles
  // sampled every 100 reserve 11 places for 10 samples; max() covers an Every of 0, which turns
  // sampling off.
  outcome.Samples.reserve(static_cast<size_t>(options.Cycles / std::max(options.Every, 1) + 1));

  HarnessOptions run;
  run.Sources = agent::CycleSources::host(options.Tree);
  // Goes round the targets in order: with ten of them, cycle 13 goes to index 3, the fourth.
  run.Url = [&](int cycle) { return targets[static_cast<size_t>(cycle) % targets.size()].Url; };
  run.Period = options.Period;
  run.DeliveryLimit = options.DeliveryLimit;
  run.CAFile = certs.Trusted.CAFile;
  // Kept records would grow with each cycle and look like a leak in the figures.
  run.KeepRecords = false;
  run.AfterCycle = [&](const CycleRecord& record) {
    outcome.Cycles = record.Cycle + 1;
    if (!record.Body.empty()) ++outcome.Reports;
    // The same index as in Url above, so a cycle's lines are booked to the target it went to.
    SoakOutcome::Tally& tally = outcome.Tallies[static_cast<size_t>(record.Cycle) % targets.size()];
    ++tally.Cycles;
    for (const std::string& message : record.Messages) {
      if (message.rfind("Error sending report: ", 0) == 0) {
        ++tally.Errors;
      } else {
        ++tally.OtherLines;
      }
    }
    // outcome.Cycles is already the number of cycles run, so with Every = 100 the first sample
    // comes after the hundredth cycle, not after the first.
    if (options.Every > 0 && outcome.Cycles % options.Every == 0) {
      auto end = std::chrono::steady_clock::now() + 2s;
      // Waits at most 2 seconds; a worker still busy then is counted in the sample rather than
      // holding up the run.
      while ((agent::runningDiskWorkers() != 0 || agent::runningNetworkWorkers() != 0) &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(20ms);  // a worker that just handed over is on its way out
      SoakSample sample{outcome.Cycles, readProcessFigures()};
      outcome.Samples.push_back(sample);
      if (options.OnSample) options.OnSample(sample);
    }
    return true;
  };
  runAgent(run, options.Cycles);
  return outcome;
}

}  // namespace testutil
