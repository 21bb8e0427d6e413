// SPDX-License-Identifier: Apache-2.0
// A collection hands its job to the worker its kind keeps, or to a new
// thread, and counts that worker busy. Every way of failing on the way (no
// memory for the mailbox, the job or a new thread's state, no thread left)
// must leave the count as it was, or after WorkerCap such failures that kind
// of reading never gets a worker again.
//
// This binary replaces the global allocator so that a test can make one
// chosen allocation of its own thread fail, as memory exhaustion would.
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cycle.h"
#include "tests/test_util.h"

namespace {

// Allocations of this thread still to pass before one fails; -1: none fails.
thread_local long allocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

// Waits until `running` reports `want` workers (at most 5 s); a worker hands
// its result over just before it counts itself out.
int settlesAt(int (*running)(), int want) {
  for (int i = 0; i < 500 && running() != want; ++i) std::this_thread::sleep_for(10ms);
  return running();
}

// What one collection returned, as text, and whether the allocation chosen
// to fail was reached.
struct Outcome {
  std::string Got;
  bool MetFailure = false;
};

std::string describe(const std::optional<std::vector<agent::DiskUsage>>& disk) {
  if (!disk) return "absent";
  std::string text = "[";
  for (const agent::DiskUsage& d : *disk) text += d.Mount + " ";
  return text + "]";
}

std::string describe(const agent::NetworkResult& r) {
  std::string text = r.Conns ? std::to_string(r.Conns->size()) + " conns" : "conns absent";
  return text + ", " + std::to_string(r.Procs.size()) + " procs";
}

// Runs `collect` (a collection over `body`) with allocation `nth` of this
// thread failing (-1: none). The body is captureless, so handing it over
// allocates nothing of its own.
template <class Body, class Collect>
Outcome collectWithFailure(long nth, Body body, Collect collect) {
  decltype(collect(body)) got{};
  bool escaped = false;
  allocationsBeforeFailure = nth;
  try {
    got = collect(std::move(body));
  } catch (const std::bad_alloc&) {
    escaped = true;
  }
  const bool met = nth >= 0 && allocationsBeforeFailure == -1;
  allocationsBeforeFailure = -1;
  return {escaped ? "bad_alloc escaped the collection" : describe(got), met};
}

// Holds a worker's body until opened.
struct Gate {
  std::mutex Mutex;
  std::condition_variable Opened;
  bool Open = false;

  void wait() {
    std::unique_lock<std::mutex> lock(Mutex);
    Opened.wait(lock, [&] { return Open; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Open = true;
    }
    Opened.notify_all();
  }
};

struct Kind {
  const char* Name;
  std::function<Outcome(long nth)> Collect;
  // A collection whose worker waits for `gate` past a short deadline.
  std::function<void(std::shared_ptr<Gate> gate)> Hold;
  int (*Running)();
  std::string Answer;  // what a collection whose worker ran returns
  std::string Failed;  // what a collection whose worker never started returns
};

std::vector<Kind> kinds() {
  using DiskBody = std::function<std::optional<std::vector<agent::DiskUsage>>()>;
  using NetworkBody = agent::NetworkBody;
  auto disk = [](long nth) {
    DiskBody body = []() -> std::optional<std::vector<agent::DiskUsage>> {
      return std::vector<agent::DiskUsage>{{"/", "/dev/vda1", 1, 1, 100}};
    };
    return collectWithFailure(nth, std::move(body), [](DiskBody b) { return agent::collectDisk(std::move(b), 5s); });
  };
  auto network = [](long nth) {
    NetworkBody body = [](auto) {
      return agent::NetworkResult{std::vector<agent::Connection>{{"1.2.3.4", 1, "5.6.7.8", 2, "LISTEN", 9}}, {{9, "x"}}};
    };
    return collectWithFailure(nth, std::move(body),
                              [](NetworkBody b) { return agent::collectConnections(std::move(b), 5s); });
  };
  auto holdDisk = [](std::shared_ptr<Gate> gate) {
    (void)agent::collectDisk(
        [gate] {
          gate->wait();
          return std::optional<std::vector<agent::DiskUsage>>();
        },
        1ms);
  };
  auto holdNetwork = [](std::shared_ptr<Gate> gate) {
    (void)agent::collectConnections(
        [gate](auto) {
          gate->wait();
          return agent::NetworkResult{};
        },
        1ms);
  };
  return {
      {"disk", disk, holdDisk, agent::runningDiskWorkers, "[/ ]", "absent"},
      {"network", network, holdNetwork, agent::runningNetworkWorkers, "1 conns, 1 procs", "conns absent, 0 procs"},
  };
}

// Fails each allocation that a collection makes on its own thread, one after
// the other, until a collection makes fewer; with `busy` workers of the kind
// held busy meanwhile. Each failure is repeated WorkerCap times: a count
// never given back would use up the kind's workers. Returns how many
// collections failed.
int failEachAllocation(const Kind& kind, int busy) {
  int failures = 0;
  for (long nth = 0;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    EXPECT_LT(nth, 100) << "the collections never got through";
    if (nth >= 100) return failures;
    bool met = false;
    for (int round = 0; round < agent::WorkerCap; ++round) {
      testutil::StderrCapture err;
      const Outcome outcome = kind.Collect(nth);
      met = outcome.MetFailure;
      if (!met) {
        EXPECT_EQ(kind.Answer, outcome.Got);
        break;
      }
      ++failures;
      // No worker ran: the reading failed, without a message.
      EXPECT_EQ(kind.Failed, outcome.Got);
      EXPECT_EQ(std::vector<std::string>{}, err.messages());
      EXPECT_EQ(busy, settlesAt(kind.Running, busy)) << "a busy count was never given back";
    }
    if (!met) return failures;
  }
}

TEST(WorkerSlots, AWorkerThatNeverStartedIsCountedOut) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.Name);
    // The first collection sets up what lives for the whole run, and the
    // worker the kind keeps.
    ASSERT_EQ(kind.Answer, kind.Collect(-1).Got);
    ASSERT_EQ(0, settlesAt(kind.Running, 0));

    // With the kept worker free, a collection hands it its job: the mailbox
    // and the job at least can fail.
    EXPECT_GE(failEachAllocation(kind, 0), 2 * agent::WorkerCap);
    // The worker hands its result over just before it is free again.
    ASSERT_EQ(0, settlesAt(kind.Running, 0));

    // With the kept worker held past its deadline, each collection starts a
    // thread: its worker and the thread's state can fail too.
    auto gate = std::make_shared<Gate>();
    {
      testutil::StderrCapture err;
      kind.Hold(gate);
    }
    ASSERT_EQ(1, settlesAt(kind.Running, 1));
    EXPECT_GE(failEachAllocation(kind, 1), 4 * agent::WorkerCap);
    gate->open();

    // The kind still gets workers.
    testutil::StderrCapture err;
    EXPECT_EQ(kind.Answer, kind.Collect(-1).Got);
    EXPECT_EQ(std::vector<std::string>{}, err.messages());
    EXPECT_EQ(0, settlesAt(kind.Running, 0));
  }
}

}  // namespace
