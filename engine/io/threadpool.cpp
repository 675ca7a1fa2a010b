#include "engine/io/threadpool.h"

namespace Orvane14 {

// ---- ThreadPoolWorker ----

Ref<ThreadPoolWorker> ThreadPoolWorker::create(Ref<ThreadPool> pool) {
  if (!pool) return nullptr;
  Ref<ThreadPoolWorker> worker(new ThreadPoolWorker(std::move(pool)));
  worker->thread_ =
      Thd::create(worker, 8, 0x10000, String::create("ThreadPoolWorker::ThreadPoolWorker"));
  if (!worker->thread_ || !worker->thread_->start()) {
    worker->thread_ = nullptr;
    return nullptr;
  }
  return worker;
}

u32 ThreadPoolWorker::run() {
  while (!Thd::cancelled()) {
    Ref<Exec> job = pool_->take();
    if (job) job->run();
  }
  return 0;
}

// ---- ThreadPool ----

Ref<ThreadPool> ThreadPool::create(u32 workerCount) {
  if (workerCount == 0) return nullptr;
  Ref<ThreadPool> pool(new ThreadPool());
  // The workers are handed the pool only once it is held here, so none of
  // them can release it while it is being built.
  pool->workers_.reserve(workerCount);
  for (u32 i = 0; i < workerCount; ++i) {
    Ref<ThreadPoolWorker> worker = ThreadPoolWorker::create(pool);
    if (!worker) {
      elog(kLogError)->print("ThreadPool: cannot start worker ").print(i).endl();
      pool->shutdown();  // the started workers hold the pool; let them go
      return nullptr;
    }
    pool->workers_.push_back(std::move(worker));
  }
  return pool;
}

void ThreadPool::submit(Ref<Exec> job) {
  if (!job) return;
  {
    Mon::Guard g(lock_);
    queue_.push_front(std::move(job));
  }
  jobsAvailable_->post();
}

Ref<Exec> ThreadPool::take() {
  jobsAvailable_->wait();
  if (Thd::cancelled()) return nullptr;
  Mon::Guard g(lock_);
  // Every post but the shutdown ones stands for a queued job, and only
  // cancelled threads see those; an empty queue is still answered safely.
  if (queue_.empty()) return nullptr;
  Ref<Exec> job = std::move(queue_.back());
  queue_.pop_back();
  return job;
}

void ThreadPool::shutdown() {
  std::vector<Ref<ThreadPoolWorker>> workers;
  workers.swap(workers_);
  // Every worker is cancelled before any is woken, so a shutdown post is
  // only ever taken by a thread that will see its cancellation.
  for (Ref<ThreadPoolWorker>& w : workers) {
    Ref<Thd> thread = std::move(w->thread_);
    thread->cancel();
  }
  // A cancelled thread waiting on the semaphore is not woken by the
  // cancellation itself.
  for (size_t i = 0; i < workers.size(); ++i) jobsAvailable_->post();
}

}  // namespace Orvane14
