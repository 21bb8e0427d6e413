// SPDX-License-Identifier: Apache-2.0
#include "agent/cycle.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/loop.h"
#include "agent/ticker.h"
#include "tests/support.h"
#include "tests/test_util.h"

namespace agent {

namespace {

using namespace std::chrono_literals;
using testutil::StderrCapture;
using Clock = std::chrono::steady_clock;
using DiskList = std::optional<std::vector<DiskUsage>>;

// SIGINT and SIGTERM stay blocked in every thread of this test process (the
// mask is set before main() starts any thread), so a signal sent by a test
// can only ever reach a signalfd, never end the run.
const bool StopSignalsBlocked = [] {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // The result is kept so that tests which send signals can assert it first; with the mask not in
  // place, a SIGTERM would end the whole run. Threads inherit the mask of the thread that creates
  // them.
  return ::pthread_sigmask(SIG_BLOCK, &stops, nullptr) == 0;
}();

// Polls every 2 ms. The predicate is tested before the clock, so it runs at least once even with a
// timeout of 0. The generous default costs nothing when the condition comes true early.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An eventfd standing in for the signalfd.
struct StopEvent {
  // The counter starts at 0, so the descriptor is not readable until request() adds to it.
  int Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~StopEvent() { ::close(Fd); }
  void request() const {
    // An eventfd takes writes of eight bytes; a narrower integer would be rejected with EINVAL.
    uint64_t one = 1;
    EXPECT_EQ(static_cast<ssize_t>(sizeof one), ::write(Fd, &one, sizeof one));
  }
};

// A worker body that blocks until released. Held by shared_ptr so a body that
// outlives its test still has it.
struct Gate {
  std::mutex Mutex;
  std::condition_variable Opened;
  bool Open = false;
  // Raised before the wait, so a test can tell that a worker has entered its body and is being
  // held there. Finished is raised only once the gate has let it through.
  std::atomic<int> Started{0};
  std::atomic<int> Finished{0};

  void pass() {
    ++Started;
    std::unique_lock<std::mutex> lock(Mutex);
    // The predicate covers spurious wakeups and also a release that came before the wait: once
    // open, the gate stays open and later callers go straight through.
    Opened.wait(lock, [&] { return Open; });
    ++Finished;
  }
  void release() {
    {
      // Open is changed under the mutex so that a worker which has just tested it, but is not yet
      // asleep, cannot miss the notification.
      std::lock_guard<std::mutex> lock(Mutex);
      Open = true;
    }
    // Several workers can be held at one gate, so all of them have to be woken.
    Opened.notify_all();
  }
};

// Keeps fractions of a millisecond, so a tick that came slightly early is not rounded up to its
// bound.
double msSince(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

// ---- Loop ------------------------------------------------------------------

TEST(Loop, FirstTickComesOnePeriodAfterTheTicker) {
  // 'start' is taken before the ticker exists, so the measured time cannot be shorter than the
  // real wait. The upper bound is loose to allow for a loaded machine; it only shows that the tick
  // came.
  StopEvent stop;
  auto start = Clock::now();
  auto ticker = Ticker::start(100ms);
  ASSERT_TRUE(ticker);
  std::vector<Clock::time_point> cycles;
  runLoop(*ticker, stop.Fd, [&] {
    cycles.push_back(Clock::now());
    // Stopping from inside the cycle bounds the loop to this one run.
    stop.request();
  });
  ASSERT_EQ(1u, cycles.size());
  EXPECT_GE(msSince(start, cycles[0]), 100.0);
  EXPECT_LT(msSince(start, cycles[0]), 5000.0);
}

TEST(Loop, OverlongCycleIsFollowedByOneCycleThenTheGrid) {
  // Period 200 ms: ticks at 200, 400, 600, 800 ms. The first cycle runs from
  // 200 to 680 ms; the expirations at 400 and 600 collapse into one cycle
  // that starts at once, and the next starts on the grid at 800 ms.
  StopEvent stop;
  auto start = Clock::now();
  auto ticker = Ticker::start(200ms);
  ASSERT_TRUE(ticker);
  // Both ends are recorded because the checks compare the end of the first cycle with the
  // beginnings of the next two.
  struct Span {
    Clock::time_point Begin, End;
  };
  std::vector<Span> cycles;
  runLoop(*ticker, stop.Fd, [&] {
    Span span{Clock::now(), {}};
    // Only the first cycle overruns. The later ones are short, so their start times show the
    // loop's scheduling and not their own length.
    if (cycles.empty()) std::this_thread::sleep_for(480ms);
    span.End = Clock::now();
    cycles.push_back(span);
    if (cycles.size() == 3) stop.request();
  });
  ASSERT_EQ(3u, cycles.size());
  double firstEnd = msSince(start, cycles[0].End);
  double second = msSince(start, cycles[1].Begin);
  double third = msSince(start, cycles[2].Begin);
  // Puts the three measured times into any failure below, which tells a slow machine apart from a
  // wrong schedule.
  SCOPED_TRACE("first ends " + std::to_string(firstEnd) + " ms, second begins " +
               std::to_string(second) + " ms, third begins " + std::to_string(third) + " ms");
  EXPECT_GE(firstEnd, 680.0);
  // The second runs on the collapsed pending ticks, before the next grid point.
  EXPECT_LT(second, 800.0);
  // Not a second catch-up cycle: the third waits for the grid point.
  EXPECT_GE(third, 800.0);
}

// When a tick and a stop are both waiting after a cycle, the stop has to win, or a second cycle
// would run.
TEST(Loop, StopDuringCycleEndsTheLoopAfterIt) {
  StopEvent stop;
  auto ticker = Ticker::start(30ms);
  ASSERT_TRUE(ticker);
  int cycles = 0;
  bool completed = false;
  runLoop(*ticker, stop.Fd, [&] {
    ++cycles;
    stop.request();
    // Outlast the period so a tick is pending beside the stop request.
    std::this_thread::sleep_for(80ms);
    // Reached only if the stop request does not cut the running cycle short.
    completed = true;
  });
  EXPECT_EQ(1, cycles);
  EXPECT_TRUE(completed);
}

// sigpending reports signals pending for the calling thread together with those pending for the
// process. It must therefore run on the thread that pthread_kill targets, or a leftover there
// would go unseen.
bool stopSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

TEST(Loop, StopSignalsEndTheLoop) {
  ASSERT_TRUE(StopSignalsBlocked);
  struct Case {
    const char* Name;
    int Signal;
    bool ToMainThread;
  };
  static const Case Cases[] = {
      {"SIGTERM to the process", SIGTERM, false},
      {"SIGINT to the process", SIGINT, false},
      {"SIGTERM to the main thread", SIGTERM, true},
      {"SIGINT to the main thread", SIGINT, true},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    // Opened anew for each case, so no case depends on the descriptor of the one before.
    auto stopFd = openStopSignals();
    ASSERT_TRUE(stopFd);
    // The period is far longer than the delay before the signal, so the loop should end without a
    // single cycle.
    auto ticker = Ticker::start(10s);
    ASSERT_TRUE(ticker);
    // Taken here because pthread_self() called inside the sender would name the sender. A signalfd
    // read returns signals sent to the process or to the reading thread, so the loop has to run on
    // this same thread.
    pthread_t mainThread = ::pthread_self();
    std::thread sender([&] {
      // Gives the loop time to start waiting. A signal that arrives earlier is not lost, since it
      // stays pending while blocked.
      std::this_thread::sleep_for(20ms);
      if (c.ToMainThread) {
        ::pthread_kill(mainThread, c.Signal);
      } else {
        ::kill(::getpid(), c.Signal);
      }
    });
    int cycles = 0;
    runLoop(*ticker, stopFd->get(), [&] { ++cycles; });
    sender.join();
    EXPECT_EQ(0, cycles);
    // A signal still pending here would stop the loop of the next case before its own signal was
    // sent.
    EXPECT_FALSE(stopSignalPending());
  }
}

TEST(Loop, SignalStormDuringCycleGivesOneStop) {
  ASSERT_TRUE(StopSignalsBlocked);
  auto stopFd = openStopSignals();
  ASSERT_TRUE(stopFd);
  auto ticker = Ticker::start(30ms);
  ASSERT_TRUE(ticker);
  pthread_t mainThread = ::pthread_self();
  int cycles = 0;
  runLoop(*ticker, stopFd->get(), [&] {
    ++cycles;
    // The storm is sent and joined inside the cycle, so every signal has been sent by the time the
    // loop looks for a stop again.
    std::thread sender([&] {
      for (int i = 0; i < 200; ++i) {
        // Parity picks the signal and the remainder by 3 picks the target, so i = 0 to 3 already
        // covers both signals to both targets. Standard signals do not queue: the 200 sends
        // collapse to at most four pending ones, two for the process and two for the main thread.
        int sig = i % 2 ? SIGINT : SIGTERM;
        if (i % 3) {
          ::kill(::getpid(), sig);
        } else {
          ::pthread_kill(mainThread, sig);
        }
      }
    });
    sender.join();
  });
  EXPECT_EQ(1, cycles);
  // The one stop took everything that was pending: nothing is left over to
  // end a later loop.
  EXPECT_FALSE(stopSignalPending());
}

// ---- Deadline-bounded workers ------------------------------------------------

struct DiskKind {
  using Value = DiskList;
  // Gives both kinds the same call shape, so the typed tests below can be written once against
  // TypeParam.
  static Value collect(std::function<Value()> body, std::chrono::nanoseconds deadline) {
    return collectDisk(std::move(body), deadline);
  }
  static int running() { return runningDiskWorkers(); }
  // An empty list means the deadline passed, while nullopt from failed() means the reading itself
  // failed. The tests rely on these two being different values.
  static Value fallback() { return std::vector<DiskUsage>{}; }
  static Value failed() { return std::nullopt; }
  // Covers a failure, an empty reading and a full one. The last entry has to differ from both
  // fallback() and failed(), because tests use back() as the value that proves a body's own result
  // came through.
  static std::vector<Value> results() {
    return {std::nullopt, std::vector<DiskUsage>{},
            std::vector<DiskUsage>{{"/", "sda1", 1000, 250, 25}, {"/home", "dm-0", 4096, 4096, 100}}};
  }
  static constexpr const char* Message = "Disk collection timed out";
};

struct NetworkKind {
  using Value = NetworkResult;
  static Value collect(std::function<Value()> body, std::chrono::nanoseconds deadline) {
    return collectConnections([body = std::move(body)](std::chrono::steady_clock::time_point) { return body(); },
                              deadline);
  }
  static int running() { return runningNetworkWorkers(); }
  static Value fallback() { return NetworkResult{std::vector<Connection>{}, {}}; }
  static Value failed() { return NetworkResult{}; }
  static std::vector<Value> results() {
    return {NetworkResult{},
            NetworkResult{std::vector<Connection>{}, {}},
            NetworkResult{std::vector<Connection>{{"127.0.0.1", 22, "0.0.0.0", 0, "LISTEN", 7},
                                                  {"::", 53, "::", 0, "NONE", 0}},
                          {{7, "sshd"}}}};
  }
  static constexpr const char* Message = "Network collection timed out";
};

template <class Kind>
class Deadline : public ::testing::Test {
 protected:
  // The running counts outlive a single test, so a worker released at the end of one test could
  // still be counted at the start of the next and upset the exact counts checked there.
  void SetUp() override {
    ASSERT_TRUE(waitUntil([] { return Kind::running() == 0; })) << "workers left by an earlier test";
  }
};

using Kinds = ::testing::Types<DiskKind, NetworkKind>;
// Each TYPED_TEST runs once per kind, so a new kind needs the same static members as the two
// above.
TYPED_TEST_SUITE(Deadline, Kinds);

TYPED_TEST(Deadline, ResultFirstIsReturnedUnchanged) {
  using Value = typename TypeParam::Value;
  for (const Value& want : TypeParam::results()) {
    StderrCapture err;
    // The body holds its own copy of the value, since it runs on a worker thread.
    Value got = TypeParam::collect([want] { return want; }, 10s);
    EXPECT_EQ(want, got);
    // A failed reading is among the results, so this also shows that failure alone logs nothing;
    // the message belongs to the deadline.
    EXPECT_TRUE(err.messages().empty());
  }
}

// An exception leaving a thread's function would end the process, so the worker has to turn it
// into a failed reading. The result is failed() and not the fallback, and the deadline is too long
// to be the cause.
TYPED_TEST(Deadline, ThrowingBodyIsAFailedReading) {
  using Value = typename TypeParam::Value;
  StderrCapture err;
  EXPECT_EQ(TypeParam::failed(), TypeParam::collect([]() -> Value { throw std::bad_alloc(); }, 10s));
  EXPECT_EQ(TypeParam::failed(),
            TypeParam::collect([]() -> Value { throw std::runtime_error("odd table"); }, 10s));
  EXPECT_TRUE(err.messages().empty());
}

TYPED_TEST(Deadline, DeadlineGivesFallbackAndLateResultIsDropped) {
  using Value = typename TypeParam::Value;
  auto gate = std::make_shared<Gate>();
  StderrCapture err;
  // The body is held at the gate well past its 30 ms. What it would return differs from the
  // fallback, so a late result getting through would be noticed.
  Value got = TypeParam::collect(
      [gate] {
        gate->pass();
        return TypeParam::results().back();
      },
      30ms);
  EXPECT_EQ(TypeParam::fallback(), got);
  EXPECT_EQ(std::vector<std::string>{TypeParam::Message}, err.messages());
  // The caller has its answer, but the held worker still counts as running and so still takes up a
  // place under the cap.
  EXPECT_EQ(1, TypeParam::running());

  // Released after its deadline, the worker puts its result into the mailbox
  // nobody reads any more, and ends.
  gate->release();
  EXPECT_TRUE(waitUntil([&] { return TypeParam::running() == 0; }));
  EXPECT_EQ(1, gate->Finished.load());
}

TYPED_TEST(Deadline, CapStartsNoFurtherWorkerUntilOthersEnd) {
  using Value = typename TypeParam::Value;
  auto gate = std::make_shared<Gate>();
  StderrCapture err;
  for (int i = 0; i < WorkerCap; ++i) {
    // Each reading gives up after 1 ms and leaves its worker held at the gate, until the cap is
    // used up.
    TypeParam::collect(
        [gate] {
          gate->pass();
          return TypeParam::failed();
        },
        1ms);
  }
  // The deadline may pass before a worker has entered its body, so the test waits until all of
  // them are really held.
  ASSERT_TRUE(waitUntil([&] { return gate->Started.load() == WorkerCap; }));
  EXPECT_EQ(WorkerCap, TypeParam::running());

  // The fifth returns at once (not after its 10 s deadline) without a worker.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto before = Clock::now();
  Value got = TypeParam::collect(
      [ran] {
        *ran = true;
        return TypeParam::results().back();
      },
      10s);
  // Half of the deadline is ample margin for an immediate return and still rules out having waited
  // the full 10 s.
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(TypeParam::fallback(), got);
  std::vector<std::string> messages = err.messages();
  // The refused reading logs the same message as the ones that timed out, hence one more than the
  // cap.
  EXPECT_EQ(std::vector<std::string>(WorkerCap + 1, TypeParam::Message), messages);
  // Leaves time for the refused body to run, in case it had been queued instead of dropped.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran->load());
  EXPECT_EQ(WorkerCap, TypeParam::running());

  gate->release();
  ASSERT_TRUE(waitUntil([&] { return TypeParam::running() == 0; }));
  // Once the held workers have ended, the cap no longer applies and a reading gets its own result
  // again.
  EXPECT_EQ(TypeParam::results().back(),
            TypeParam::collect([] { return TypeParam::results().back(); }, 10s));
}

// Threads of this process, from /proc/self/status.
long threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix "Threads:" is 8 characters long, and strtol skips the blanks between it and the
    // number. Without such a line the function returns -1.
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Readings one after another run on the one worker the kind keeps; the
// workers a hang needed end once it is over, all but the one kept.
TYPED_TEST(Deadline, ReadingsShareTheKeptWorkerAndSpareWorkersEnd) {
  using Value = typename TypeParam::Value;
  // Shared ownership, because the recording body is copied into the worker and must not depend on
  // this frame.
  auto ids = std::make_shared<std::vector<std::thread::id>>();
  auto mutex = std::make_shared<std::mutex>();
  const auto noted = [ids, mutex] {
    std::lock_guard<std::mutex> lock(*mutex);
    ids->push_back(std::this_thread::get_id());
    return TypeParam::results().back();
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(TypeParam::results().back(), TypeParam::collect(noted, 10s));
    // The next reading must find the worker idle; started too soon, it could need a second worker
    // and the ids would differ.
    ASSERT_TRUE(waitUntil([] { return TypeParam::running() == 0; }));
  }
  ASSERT_EQ(4u, ids->size());
  EXPECT_EQ(std::vector<std::thread::id>(4, ids->front()), *ids);
  // Equal ids alone would also fit a body run on the calling thread, which is ruled out here.
  EXPECT_NE(std::this_thread::get_id(), ids->front());
  // This count includes the kept worker, so the later comparisons are relative and do not depend
  // on which other threads the process has.
  const long kept = threadCount();

  auto gate = std::make_shared<Gate>();
  StderrCapture err;
  for (int i = 0; i < 3; ++i) {
    TypeParam::collect(
        [gate]() -> Value {
          gate->pass();
          return TypeParam::failed();
        },
        1ms);
  }
  ASSERT_TRUE(waitUntil([&] { return gate->Started.load() == 3; }));
  // Three readings hang, but one of them occupies the kept worker, so only two threads are added.
  EXPECT_EQ(kept + 2, threadCount());
  gate->release();
  // Both conditions are needed: a worker can stop counting as running while its thread still
  // exists.
  ASSERT_TRUE(waitUntil([&] { return TypeParam::running() == 0 && threadCount() == kept; }))
      << threadCount() << " threads, " << kept << " before the hang";
  EXPECT_EQ(TypeParam::results().back(), TypeParam::collect(noted, 10s));
  EXPECT_EQ(kept, threadCount());
}

// ---- Cycle -------------------------------------------------------------------

const std::vector<DiskUsage> SomeDisks = {{"/", "sda1", 1000, 250, 25}};
// Owners 42, 7 and 0. The expected process list below has only 7 and 42, in ascending order, since
// owner 0 stands for no process.
const std::vector<Connection> SomeConns = {{"10.0.0.5", 443, "10.0.0.9", 50000, "ESTABLISHED", 42},
                                           {"0.0.0.0", 22, "0.0.0.0", 0, "LISTEN", 7},
                                           {"0.0.0.0", 68, "0.0.0.0", 0, "NONE", 0}};

// A host whose every reading succeeds.
CycleSources fakeHost() {
  CycleSources s;
  s.CpuPercent = [] { return std::vector<double>{12.345}; };
  s.MemoryUsedPercent = [] { return base::Result<double>(57.06); };
  s.DiskBody = [] { return DiskList(SomeDisks); };
  s.NetworkBody = [](auto) { return NetworkResult{SomeConns, {{7, "sshd"}, {42, "nginx"}}}; };
  s.LocalIP = [] { return std::string("10.0.0.5"); };
  s.Now = [] { return std::chrono::system_clock::time_point(1'700'000'000'900ms); };
  return s;
}

// What assembleReport must produce from an unchanged fakeHost(), so the two have to be edited
// together. The loads show the rounding to one decimal: 12.345 gives 12.3% and 57.06 gives 57.1%.
Report fakeReport() {
  Report r;
  r.Hostname = "web-1";
  r.IP = "10.0.0.5";
  r.Timestamp = 1700000000;
  r.CPU = "12.3%";
  r.Mem = "57.1%";
  r.Disk = SomeDisks;
  r.Connections = SomeConns;
  r.Processes = std::vector<Process>{{7, "sshd"}, {42, "nginx"}};
  return r;
}

TEST(Cycle, AssemblesTheReportFromItsReadings) {
  auto gate = std::make_shared<Gate>();
  auto blocked = [gate] {
    gate->pass();
    return NetworkResult{};
  };
  struct Case {
    const char* Name;
    std::function<void(CycleSources&)> Change;
    std::function<void(Report&)> Want;
    std::vector<std::string> Log;
  };
  const Case cases[] = {
      {"every reading succeeds", [](CycleSources&) {}, [](Report&) {}, {}},
      {"empty processor list",
       [](CycleSources& s) { s.CpuPercent = [] { return std::vector<double>{}; }; },
       [](Report& r) { r.CPU = "0.0%"; },
       {}},
      {"failed memory reading",
       [](CycleSources& s) { s.MemoryUsedPercent = [] { return base::Result<double>(base::Error{2, "gone"}); }; },
       [](Report& r) { r.Mem = "0.0%"; },
       {}},
      {"failed partition listing",
       [](CycleSources& s) { s.DiskBody = [] { return DiskList(); }; },
       [](Report& r) { r.Disk = std::nullopt; },
       {}},
      {"disk deadline",
       [gate](CycleSources& s) {
         s.DiskBody = [gate] {
           gate->pass();
           return DiskList();
         };
         s.DiskLimit = 20ms;
       },
       [](Report& r) { r.Disk = std::vector<DiskUsage>{}; },
       {"Disk collection timed out"}},
      {"failed socket table",
       [](CycleSources& s) { s.NetworkBody = [](auto) { return NetworkResult{}; }; },
       [](Report& r) {
         r.Connections = std::nullopt;
         r.Processes = std::nullopt;
       },
       {}},
      {"network deadline",
       [blocked](CycleSources& s) {
         s.NetworkBody = [blocked](auto) { return blocked(); };
         s.NetworkLimit = 20ms;
       },
       [](Report& r) {
         r.Connections = std::vector<Connection>{};
         r.Processes = std::nullopt;
       },
       {"Network collection timed out"}},
      {"only owner 0",
       [](CycleSources& s) { s.NetworkBody = [](auto) { return NetworkResult{SomeConns, {}}; }; },
       [](Report& r) { r.Processes = std::nullopt; },
       {}},
      {"timestamp just before a whole second",
       [](CycleSources& s) { s.Now = [] { return std::chrono::system_clock::time_point(1'700'000'000'999'999us); }; },
       [](Report&) {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CycleSources sources = fakeHost();
    c.Change(sources);
    Report want = fakeReport();
    c.Want(want);
    StderrCapture err;
    EXPECT_EQ(want, assembleReport("web-1", sources));
    EXPECT_EQ(c.Log, err.messages());
  }
  gate->release();
  EXPECT_TRUE(waitUntil([] { return runningDiskWorkers() == 0 && runningNetworkWorkers() == 0; }));
}

TEST(Cycle, LoadText) {
  struct Case {
    double Percent;
    const char* Want;
  };
  // Values are rounded to one decimal, so 99.96 becomes 100.0%. The double nearest to 5.05 lies
  // slightly below it, which is why 5.0% is wanted and not 5.1%.
  static const Case Cases[] = {{0, "0.0%"}, {12.345, "12.3%"}, {99.96, "100.0%"}, {100, "100.0%"}, {5.05, "5.0%"}};
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(c.Want, loadText(c.Percent));
  }
}

TEST(Cycle, DeliversTheEncodedReport) {
  struct Case {
    const char* Name;
    std::function<void(CycleSources&)> Change;
    const char* Want;
  };
  const Case cases[] = {
      {"full report", [](CycleSources&) {},
       R"({"hostname":"web-1","ip":"10.0.0.5","timestamp":1700000000,"cpu_usage":"12.3%","mem_usage":"57.1%",)"
       R"("disk_usage":[{"mount":"/","device":"sda1","total":1000,"used":250,"percent":25}],)"
       R"("connections":[{"local_ip":"10.0.0.5","local_port":443,"remote_ip":"10.0.0.9","remote_port":50000,"status":"ESTABLISHED","pid":42},)"
       R"({"local_ip":"0.0.0.0","local_port":22,"remote_ip":"0.0.0.0","remote_port":0,"status":"LISTEN","pid":7},)"
       R"({"local_ip":"0.0.0.0","local_port":68,"remote_ip":"0.0.0.0","remote_port":0,"status":"NONE","pid":0}],)"
       R"("processes":[{"pid":7,"name":"sshd"},{"pid":42,"name":"nginx"}]})"},
      {"every reading failed",
       [](CycleSources& s) {
         s.CpuPercent = [] { return std::vector<double>{}; };
         s.MemoryUsedPercent = [] { return base::Result<double>(base::Error{}); };
         s.DiskBody = [] { return DiskList(); };
         s.NetworkBody = [](auto) { return NetworkResult{}; };
         s.LocalIP = [] { return std::string("127.0.0.1"); };
       },
       R"({"hostname":"web-1","ip":"127.0.0.1","timestamp":1700000000,"cpu_usage":"0.0%","mem_usage":"0.0%",)"
       R"("disk_usage":null,"connections":null,"processes":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CycleSources sources = fakeHost();
    c.Change(sources);
    std::vector<std::string> bodies;
    runCycle("web-1", sources, [&](std::string_view body) { bodies.emplace_back(body); });
    EXPECT_EQ(std::vector<std::string>{c.Want}, bodies);
  }
}

// The cycle memory's body holds what was delivered while it is small, and
// is let go after a delivery over KeptBodyLimit; each cycle delivers the
// whole report either way.
TEST(Cycle, KeptBodyIsLetGoPastItsLimit) {
  const struct {
    const char* Name;
    size_t Connections;
    bool Kept;
  } cases[] = {{"small", 3, true}, {"past the limit", 30000, false}, {"small again", 3, true}};
  auto memory = std::make_shared<CycleMemory>();
  const std::string& kept = memory->Body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CycleSources sources = fakeHost();
    sources.Memory = memory;
    sources.NetworkBody = [n = c.Connections](auto) {
      NetworkResult r;
      r.Conns.emplace(n, Connection{"10.0.0.5", 443, "10.0.0.9", 50000, "ESTABLISHED", 42});
      return r;
    };
    std::string delivered;
    runCycle("web-1", sources, [&](std::string_view body) { delivered = body; });
    EXPECT_EQ(c.Connections > 1000, delivered.size() > KeptBodyLimit);
    size_t records = 0;
    for (size_t at = delivered.find("\"local_ip\""); at != std::string::npos; at = delivered.find("\"local_ip\"", at + 1)) {
      ++records;
    }
    EXPECT_EQ(c.Connections, records);
    if (c.Kept) {
      EXPECT_EQ(delivered, kept);
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_LT(kept.capacity(), size_t{4096});
    }
  }
}

// The exception must be caught inside runCycle: the call itself has to return normally, nothing
// may be delivered from the broken cycle, and the next call with the same sources has to work.
TEST(Cycle, ExceptionEndsOnlyThatCycle) {
  CycleSources sources = fakeHost();
  // Captured by reference, so clearing it below repairs the same source without rebuilding it.
  bool fail = true;
  sources.CpuPercent = [&] {
    if (fail) throw std::runtime_error("unexpected");
    return std::vector<double>{1};
  };
  int delivered = 0;
  auto deliver = [&](std::string_view) { ++delivered; };
  runCycle("web-1", sources, deliver);
  EXPECT_EQ(0, delivered);
  fail = false;
  runCycle("web-1", sources, deliver);
  EXPECT_EQ(1, delivered);
}

}  // namespace
}  // namespace agent
