// SPDX-License-Identifier: Apache-2.0
#include "agent/cycle.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "agent/log.h"
#include "readings/cpu_memory.h"
#include "readings/host_identity.h"

namespace agent {

// ---- Ticker ----------------------------------------------------------------

base::Result<Ticker> Ticker::start(std::chrono::nanoseconds period) {
  if (period.count() <= 0) return base::Error{EINVAL, "ticker period must be positive"};
  base::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return base::systemError(errno, "timerfd_create");
  itimerspec timing{};
  timing.it_interval.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000);
  timing.it_interval.tv_nsec = static_cast<long>(period.count() % 1'000'000'000);
  timing.it_value = timing.it_interval;
  if (::timerfd_settime(fd.get(), 0, &timing, nullptr) != 0) return base::systemError(errno, "timerfd_settime");
  return Ticker(std::move(fd));
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    stop();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Ticker::~Ticker() { stop(); }

uint64_t Ticker::consume() {
  if (!fd_.valid()) return 0;
  uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations)) return expirations;
    if (n < 0 && errno == EINTR) continue;
    return 0;  // EAGAIN: nothing pending after all
  }
}

void Ticker::stop() {
  if (!fd_.valid()) return;
  itimerspec off{};
  ::timerfd_settime(fd_.get(), 0, &off, nullptr);
  fd_.reset();
}

// ---- Signals and loop ------------------------------------------------------

base::Result<base::UniqueFd> openStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked signals stay pending for the signalfd instead of ending the
  // process. Every thread started after this inherits the mask, so neither
  // the workers nor libcurl's resolver threads can take a stop signal.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); err != 0) {
    return base::systemError(err, "pthread_sigmask");
  }
  base::UniqueFd fd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) {
    int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return base::systemError(err, "signalfd");
  }
  return fd;
}

namespace {

// Takes the pending stop request. A signalfd hands out whole siginfo records,
// an eventfd needs at least 8 bytes; one read of a buffer that fits several of
// either takes what is pending, and a storm of signals still ends one loop.
void consumeStop(int stopFd) {
  alignas(signalfd_siginfo) char buffer[8 * sizeof(signalfd_siginfo)];
  while (::read(stopFd, buffer, sizeof buffer) < 0 && errno == EINTR) {
  }
}

}  // namespace

void runLoop(Ticker& ticker, int stopFd, const std::function<void()>& cycle) {
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {ticker.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno != EINTR) {
        // Only a lack of kernel memory gets here; back off instead of
        // spinning, and keep the agent alive.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // Any event on the stop descriptor (data, or a pipe whose writer went
    // away) is a stop request. When a tick is pending too, taking the stop
    // first is one of the two equal choices and keeps the exit prompt.
    if (fds[0].revents != 0) {
      consumeStop(stopFd);
      return;
    }
    if (fds[1].revents != 0 && ticker.consume() > 0) cycle();
  }
}

// ---- Deadline-bounded workers ----------------------------------------------

namespace {

// The one-slot queue between a worker and its collection. Both hold it by
// shared_ptr: a worker that ends after its deadline puts its result here
// without waiting, and the result is freed with the last reference.
template <class T>
struct Mailbox {
  std::mutex Mutex;
  std::condition_variable Ready;
  std::optional<T> Value;
};

// The worker threads of one kind. A thread runs one reading at a time and
// then waits for the next, so that a cycle does not start and end a thread
// (a stack to set up, and to hand back to the kernel) for every reading. A
// worker stuck past its deadline stays busy, and the next reading gets
// another thread, up to WorkerCap busy at once. Of the workers that come
// free, one waits for the next reading and any other ends, so that the
// threads a hung reading once needed do not outlast it.
class WorkerPool {
 public:
  WorkerPool() { idle_.reserve(1); }

  // Hands `job` to the waiting worker, or to a new thread while fewer than
  // WorkerCap workers are busy. False, and `job` untouched, when WorkerCap
  // are. Throws when no thread can be started (no thread left, no memory for
  // its state): then nothing runs `job` and nothing is counted. `job` must
  // not throw.
  bool run(std::function<void()>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->Job.swap(job);
      ++busy_;
      // Under the lock: once it is let go, the worker may run the job, come
      // free and end before a later notification would reach it.
      worker->Wake.notify_one();
      return true;
    }
    if (busy_ >= WorkerCap) return false;
    auto worker = std::make_unique<Worker>();
    // The new thread takes the lock before it looks for its job, so it
    // cannot count itself out before it is counted in below.
    std::thread(&WorkerPool::serve, this, worker.get()).detach();
    worker.release()->Job.swap(job);
    ++busy_;
    return true;
  }

  int busy() const { return busy_.load(); }

 private:
  struct Worker {
    std::condition_variable Wake;
    std::function<void()> Job;  // empty while the worker waits
  };

  void serve(Worker* worker) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        worker->Wake.wait(lock, [&] { return static_cast<bool>(worker->Job); });
        job.swap(worker->Job);
      }
      try {
        job();
      } catch (...) {
        // A job hands its reading over itself and throws nothing; should it
        // throw all the same, its collection times out, and the worker
        // lives on.
      }
      // The job's closure (the reading's body, the mailbox) goes before the
      // worker counts itself out.
      job = nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      if (!idle_.empty()) {
        delete worker;
        return;
      }
      idle_.push_back(worker);
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_;  // at most one
  std::atomic<int> busy_{0};
};

template <class T>
struct DeadlineKind {
  WorkerPool* Workers;
  T Failed;    // what a worker whose body throws hands back
  T Fallback;  // what the collection returns when the deadline passes
  std::string_view Message;
  std::string_view StartFailure;  // the line for a thread the kernel refused
  // Whether StartFailure was logged: once in a run, as the cause rarely
  // goes away by itself and each cycle would repeat it.
  mutable std::atomic<bool> StartFailureLogged{false};
};

// `body` is a std::function taking the collection's deadline, or taking
// nothing.
template <class T, class Body>
T collectWithDeadline(Body body, std::chrono::nanoseconds deadline, const DeadlineKind<T>& kind) {
  std::shared_ptr<Mailbox<T>> box;
  bool started = false;
  const auto due = std::chrono::steady_clock::now() + deadline;
  try {
    box = std::make_shared<Mailbox<T>>();
    std::function<void()> job = [box, body = std::move(body), failed = kind.Failed, due]() mutable {
      std::optional<T> result;
      try {
        if constexpr (std::is_invocable_v<Body&, std::chrono::steady_clock::time_point>) {
          result = body(due);
        } else {
          result = body();
        }
      } catch (...) {
        // A reading that throws (bad_alloc on a huge table) is a failed
        // reading, never a terminated agent.
      }
      {
        std::lock_guard<std::mutex> lock(box->Mutex);
        box->Value = result ? std::move(result) : std::move(failed);
      }
      box->Ready.notify_one();
    };
    started = kind.Workers->run(job);
  } catch (const std::system_error& e) {
    // The kernel refused the thread (a seccomp profile, a task limit): said
    // once, with the reason, as every report goes without this reading.
    if (!kind.StartFailureLogged.exchange(true)) {
      logLine(std::string(kind.StartFailure) + e.code().message());
    }
    return kind.Failed;
  } catch (const std::exception&) {
    // No memory for the worker's state or the job: the reading fails this
    // cycle, without a line (writing one would need memory too).
    return kind.Failed;
  }
  if (!started) {
    logLine(kind.Message);
    return kind.Fallback;
  }

  std::unique_lock<std::mutex> lock(box->Mutex);
  if (box->Ready.wait_until(lock, due, [&] { return box->Value.has_value(); })) {
    return std::move(*box->Value);
  }
  lock.unlock();
  logLine(kind.Message);
  return kind.Fallback;
}

// Never destroyed: a worker may still be running, or waiting, while the
// process exits.
const DeadlineKind<std::optional<std::vector<DiskUsage>>>& diskKind() {
  static const auto* const kind = new DeadlineKind<std::optional<std::vector<DiskUsage>>>{
      new WorkerPool, std::nullopt, std::vector<DiskUsage>{}, "Disk collection timed out",
      "Cannot start the disk worker: "};
  return *kind;
}

const DeadlineKind<NetworkResult>& networkKind() {
  static const auto* const kind = new DeadlineKind<NetworkResult>{
      new WorkerPool, NetworkResult{}, NetworkResult{std::vector<Connection>{}, {}}, "Network collection timed out",
      "Cannot start the network worker: "};
  return *kind;
}

}  // namespace

std::optional<std::vector<DiskUsage>> collectDisk(
    std::function<std::optional<std::vector<DiskUsage>>()> body, std::chrono::nanoseconds deadline) {
  return collectWithDeadline(std::move(body), deadline, diskKind());
}

NetworkResult collectConnections(NetworkBody body, std::chrono::nanoseconds deadline) {
  return collectWithDeadline(std::move(body), deadline, networkKind());
}

int runningDiskWorkers() { return diskKind().Workers->busy(); }
int runningNetworkWorkers() { return networkKind().Workers->busy(); }

// ---- The cycle -------------------------------------------------------------

CycleSources CycleSources::host(const readings::HostTree& tree) {
  CycleSources sources;
  sources.CpuPercent = [tree] { return readings::sampleCpuPercent(tree); };
  sources.MemoryUsedPercent = [tree] { return readings::readMemoryUsedPercent(tree); };
  // A worker abandoned at its deadline may outlive the cycle, and the
  // sources: its body holds the tree by value.
  sources.DiskBody = [tree] { return diskWorker(tree); };
  sources.NetworkBody = [tree](std::chrono::steady_clock::time_point deadline) { return networkWorker(tree, deadline); };
  sources.LocalIP = readings::getLocalIP;
  sources.Now = [] { return std::chrono::system_clock::now(); };
  return sources;
}

std::string loadText(double percent) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%.1f%%", percent);
  if (n < 0) return "0.0%";
  return std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

Report assembleReport(const std::string& hostName, const CycleSources& sources) {
  std::vector<double> cpu = sources.CpuPercent();
  double cpuPercent = cpu.empty() ? 0 : cpu.front();
  // A memory reading that fails becomes the neutral load 0.
  double memPercent = sources.MemoryUsedPercent().valueOr(0);

  Report report;
  report.Disk = collectDisk(sources.DiskBody, sources.DiskLimit);
  NetworkResult network = collectConnections(sources.NetworkBody, sources.NetworkLimit);
  report.Connections = std::move(network.Conns);
  // Any order will do; the worker's, by pid, keeps successive reports
  // comparable.
  if (!network.Procs.empty()) report.Processes = std::move(network.Procs);
  report.IP = sources.LocalIP();

  auto seconds = std::chrono::floor<std::chrono::seconds>(sources.Now().time_since_epoch());
  report.Timestamp = static_cast<double>(seconds.count());

  report.Hostname = hostName;
  report.CPU = loadText(cpuPercent);
  report.Mem = loadText(memPercent);
  return report;
}

void runCycle(const std::string& hostName, const CycleSources& sources,
              const std::function<void(std::string_view body)>& deliver, std::string& body) {
  try {
    Report report = assembleReport(hostName, sources);
    encodeReportInto(report, body);
    if (report.Connections) keepConnectionStorage(std::move(*report.Connections));
    report = Report();
    deliver(body);
    if (body.size() > KeptBodyLimit) std::string().swap(body);
  } catch (...) {
    // The loop must outlive anything a cycle runs into; the next tick starts
    // afresh.
    body.clear();
  }
}

}  // namespace agent
