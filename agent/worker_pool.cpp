// SPDX-License-Identifier: Apache-2.0
#include "agent/worker_pool.h"

#include <thread>

namespace agent {

WorkerPool::WorkerPool() { idle_.reserve(1); }

bool WorkerPool::run(std::function<void()>& job) {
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

void WorkerPool::serve(Worker* worker) {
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

}  // namespace agent
