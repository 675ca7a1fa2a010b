// Two small threading tools: a pool of worker threads that take jobs from
// one first-in-first-out queue, and a one-shot thread that runs one bound
// call and can be waited for with a time limit.
#pragma once

#include <deque>
#include <functional>
#include <type_traits>
#include <vector>

#include "engine/enginelog.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class ThreadPool;

// One thread of a pool: runs jobs until its thread is cancelled.
class ThreadPoolWorker : public Exec {
 public:
  // Starts the thread "ThreadPoolWorker::ThreadPoolWorker"; null when it
  // cannot be started.
  static Ref<ThreadPoolWorker> create(Ref<ThreadPool> pool);
  u32 run() override;

 private:
  friend class ThreadPool;
  explicit ThreadPoolWorker(Ref<ThreadPool> pool) : pool_(std::move(pool)) {}

  // Kept for the pool's shutdown, which takes it back: the running thread
  // holds this worker as its body, so a worker that kept its thread after
  // shutdown would never be freed.
  Ref<Thd> thread_;
  Ref<ThreadPool> pool_;
};

class ThreadPool : public virtual Object {
 public:
  // A pool of `workerCount` running workers, each holding the pool; null for
  // no workers or when a thread cannot be started. The owner ends the pool
  // with shutdown(); until then the workers keep it alive.
  static Ref<ThreadPool> create(u32 workerCount);

  // Queues a job; one of the workers runs it. Jobs run in parallel, with no
  // order between them beyond being taken in the order submitted.
  void submit(Ref<Exec> job);
  // Waits for a job; null when the calling thread has been cancelled.
  Ref<Exec> take();
  // Cancels every worker and wakes each one so that it sees it. Does not
  // wait: a running job is finished first, queued jobs are dropped with the
  // pool, which goes when the last worker thread has ended.
  void shutdown();

 private:
  ThreadPool() : lock_(Mon::create()), jobsAvailable_(Sem::create(0)) {}

  std::vector<Ref<ThreadPoolWorker>> workers_;
  std::deque<Ref<Exec>> queue_;  // submit at the front, take from the back
  Ref<Mon> lock_;
  Ref<Sem> jobsAvailable_;  // one post per job, one per worker at shutdown
};

// Runs `target->operation(argument)` once on the thread "RunOnce::RunOnce".
// The owner waits on thread() (with a time limit, or Thd::kNoLimit) and then
// reads result(). The job and its thread each hold a counted reference, so
// an owner that gives up waiting may drop the job at once: the call finishes
// on its thread, and whichever lets go last frees the job, the target, the
// argument and the result.
template <class R, class A>
class RunOnce : public virtual Object {
 public:
  template <class T, class Owner>
  static Ref<RunOnce> create(Ref<T> target, R (Owner::*operation)(A), A argument) {
    static_assert(std::is_base_of_v<Owner, T>, "the operation must be the target's");
    if (!target || !operation) return nullptr;
    Ref<RunOnce> job(new RunOnce([target = std::move(target), operation](
                                     const A& arg) -> R { return ((*target).*operation)(arg); },
                                 std::move(argument)));
    if (!job->begin()) return nullptr;
    return job;
  }

  Ref<Thd> thread() const { return thread_; }
  // The call's result once the thread has ended; the initial value (false,
  // 0 or null) before, so an owner that gave up waiting reads no half-made
  // value.
  R result() const { return thread_->hasEnded() ? result_ : R{}; }

 private:
  // The thread's body. It holds the job while the call runs and lets go of
  // it before the thread ends; the job in turn holds the thread, so neither
  // keeps the other alive once both the call and the owner are done.
  class Runner : public Exec {
   public:
    explicit Runner(Ref<RunOnce> job) : job_(std::move(job)) {}
    u32 run() override {
      job_->result_ = job_->call_(job_->argument_);
      job_ = nullptr;
      return 0;
    }

   private:
    Ref<RunOnce> job_;
  };

  RunOnce(std::function<R(const A&)> call, A argument)
      : call_(std::move(call)), argument_(std::move(argument)), result_{} {}

  bool begin() {
    thread_ = Thd::create(Ref<Exec>(new Runner(Ref<RunOnce>(this))), 8, 0x10000,
                          String::create("RunOnce::RunOnce"));
    if (thread_ && thread_->start()) return true;
    elog(kLogError)->print("RunOnce: cannot start its thread").endl();
    thread_ = nullptr;  // lets go of the body, which holds this job
    return false;
  }

  std::function<R(const A&)> call_;  // the target and its bound operation
  A argument_;
  R result_;
  Ref<Thd> thread_;
};

}  // namespace Orvane14
