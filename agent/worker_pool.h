// SPDX-License-Identifier: Apache-2.0
// The worker threads behind the cycle's deadline-bounded readings, and the
// one way a reading runs on them: handed to a worker, waited for until its
// deadline, a late result dropped where the worker leaves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/log.h"

namespace agent {

// Workers of one kind that may still be running (abandoned at their deadline)
// before a collection of that kind stops starting new ones.
constexpr int WorkerCap = 4;

// The worker threads of one kind. A thread runs one reading at a time and
// then waits for the next, so that a cycle does not start and end a thread
// (a stack to set up, and to hand back to the kernel) for every reading. A
// worker stuck past its deadline stays busy, and the next reading gets
// another thread, up to WorkerCap busy at once. Of the workers that come
// free, one waits for the next reading and any other ends, so that the
// threads a hung reading once needed do not outlast it.
class WorkerPool {
 public:
  WorkerPool();

  // Hands `job` to the waiting worker, or to a new thread while fewer than
  // WorkerCap workers are busy. False, and `job` untouched, when WorkerCap
  // are. Throws when no thread can be started (no thread left, no memory for
  // its state): then nothing runs `job` and nothing is counted. `job` must
  // not throw.
  bool run(std::function<void()>& job);

  // Workers running a job, late ones included.
  int busy() const { return busy_.load(); }

 private:
  struct Worker {
    std::condition_variable Wake;
    std::function<void()> Job;  // empty while the worker waits
  };

  void serve(Worker* worker);

  std::mutex mutex_;
  std::vector<Worker*> idle_;  // at most one
  std::atomic<int> busy_{0};
};

// The one-slot queue between a worker and its collection. Both hold it by
// shared_ptr: a worker that ends after its deadline puts its result here
// without waiting, and the result is freed with the last reference.
template <class T>
struct Mailbox {
  std::mutex Mutex;
  std::condition_variable Ready;
  std::optional<T> Value;
};

// What a collection of one kind hands back besides its reading's result,
// and the pool its readings run on.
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

// Hands `body` to a worker of `kind` and waits at most `deadline` for it.
// Result first: returned unchanged. Deadline first, or WorkerCap workers of
// the kind still busy: kind.Message is logged and kind.Fallback returned. A
// body that throws gives kind.Failed, as does a collection whose worker
// cannot be started (the kernel's refusal of a thread is logged once a
// run, after kind.StartFailure). A late worker's result is dropped; the
// worker never blocks on it. `body` is a std::function taking the
// collection's deadline (an absolute time), or taking nothing.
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


}  // namespace agent
