// The thread pool and one-shot jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/io/threadpool.h"

using namespace Orvane14;

namespace {

constexpr u32 kGenerousMs = 20000;

// Counts live instances, so tests can tell when a job or a target is freed.
// Counted itself: the last instance may go on another thread after the
// test has stopped looking.
struct Alive : public virtual Object {
  std::atomic<int> count{0};
};

// Waits (generously) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, u32 ms) {
  for (u32 waited = 0; waited < ms; waited += 5) {
    if (pred()) return true;
    Thd::sleep(5);
  }
  return pred();
}

// A job that records its id, optionally waits for `gate` first, and posts
// `done` at the end.
class Job : public Exec {
 public:
  Job(int id, std::vector<int>* order, std::mutex* m, Ref<Sem> done, Ref<Sem> gate = nullptr,
      Ref<Alive> alive = nullptr)
      : id_(id),
        order_(order),
        m_(m),
        done_(std::move(done)),
        gate_(std::move(gate)),
        alive_(std::move(alive)) {
    if (alive_) ++alive_->count;
  }
  ~Job() override {
    if (alive_) --alive_->count;
  }
  u32 run() override {
    if (gate_) gate_->wait();
    if (order_) {
      std::lock_guard<std::mutex> g(*m_);
      order_->push_back(id_);
    }
    if (done_) done_->post();
    return 0;
  }

 private:
  int id_;
  std::vector<int>* order_;
  std::mutex* m_;
  Ref<Sem> done_;
  Ref<Sem> gate_;
  Ref<Alive> alive_;
};

// The target of one-shot jobs.
class Prober : public virtual Object {
 public:
  explicit Prober(Ref<Alive> alive = nullptr) : alive_(std::move(alive)) {
    if (alive_) ++alive_->count;
  }
  ~Prober() override {
    if (alive_) --alive_->count;
  }
  bool isOdd(u32 n) { return n % 2 == 1; }
  Ref<String> describe(Ref<String> s) { return s ? s->concat(" probed") : nullptr; }
  // Blocks until `gate` is posted, like a device that does not answer.
  bool hang(u32 n) {
    gate->wait();
    return n != 0;
  }
  Ref<Sem> gate = Sem::create(0);

 private:
  Ref<Alive> alive_;
};

}  // namespace

// ---- ThreadPool ----

TEST(ThreadPool, OneWorkerRunsJobsInSubmissionOrder) {
  Ref<ThreadPool> pool = ThreadPool::create(1);
  ASSERT_TRUE(pool);
  std::vector<int> order;
  std::mutex m;
  Ref<Sem> done = Sem::create(0);
  constexpr int kJobs = 50;
  for (int i = 0; i < kJobs; ++i) pool->submit(Ref<Exec>(new Job(i, &order, &m, done)));
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(done->wait(kGenerousMs));
  pool->shutdown();
  std::vector<int> expected;
  for (int i = 0; i < kJobs; ++i) expected.push_back(i);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(order, expected);
}

TEST(ThreadPool, WorkersRunJobsInParallel) {
  // Each of four jobs waits until all four have started, which only
  // happens when four workers run them at once.
  constexpr int kWorkers = 4;
  Ref<ThreadPool> pool = ThreadPool::create(kWorkers);
  ASSERT_TRUE(pool);
  struct Meet : public Exec {
    Meet(Ref<Sem> arrived, Ref<Sem> go, Ref<Sem> done) : arrived_(arrived), go_(go), done_(done) {}
    u32 run() override {
      arrived_->post();
      go_->wait();
      done_->post();
      return 0;
    }
    Ref<Sem> arrived_, go_, done_;
  };
  Ref<Sem> arrived = Sem::create(0), go = Sem::create(0), done = Sem::create(0);
  for (int i = 0; i < kWorkers; ++i) pool->submit(Ref<Exec>(new Meet(arrived, go, done)));
  for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(arrived->wait(kGenerousMs));
  for (int i = 0; i < kWorkers; ++i) go->post();
  for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(done->wait(kGenerousMs));
  pool->shutdown();
}

TEST(ThreadPool, ManyJobsFromManySubmittersRunOnceEach) {
  Ref<ThreadPool> pool = ThreadPool::create(3);
  ASSERT_TRUE(pool);
  std::vector<int> order;
  std::mutex m;
  Ref<Sem> done = Sem::create(0);
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        pool->submit(Ref<Exec>(new Job(t * kEach + i, &order, &m, done)));
    });
  for (auto& t : submitters) t.join();
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_TRUE(done->wait(kGenerousMs));
  pool->shutdown();
  std::lock_guard<std::mutex> g(m);
  std::sort(order.begin(), order.end());
  ASSERT_EQ(order.size(), size_t{kThreads * kEach});
  for (int i = 0; i < kThreads * kEach; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, ShutdownEndsEveryWorkerAndFreesThePool) {
  struct Case {
    const char* name;
    u32 workers;
    bool busyJob;  // one job is running at shutdown
    int queued;    // jobs still waiting at shutdown
  } cases[] = {{"idle", 3, false, 0}, {"running job", 1, true, 0}, {"queued jobs", 1, true, 5}};
  for (const Case& c : cases) {
    Ref<Alive> alive(new Alive());
    Ref<ThreadPool> pool = ThreadPool::create(c.workers);
    ASSERT_TRUE(pool) << c.name;
    WeakRef<ThreadPool> weak(pool);
    Ref<Sem> gate = Sem::create(0), started = Sem::create(0), done = Sem::create(0);
    if (c.busyJob) {
      struct Busy : public Exec {
        Busy(Ref<Sem> s, Ref<Sem> g, Ref<Sem> d) : started_(s), gate_(g), done_(d) {}
        u32 run() override {
          started_->post();
          gate_->wait();
          done_->post();
          return 0;
        }
        Ref<Sem> started_, gate_, done_;
      };
      pool->submit(Ref<Exec>(new Busy(started, gate, done)));
      ASSERT_TRUE(started->wait(kGenerousMs)) << c.name;
    }
    for (int i = 0; i < c.queued; ++i)
      pool->submit(Ref<Exec>(new Job(i, nullptr, nullptr, nullptr, nullptr, alive)));
    pool->shutdown();
    pool = nullptr;
    if (c.busyJob) {
      EXPECT_TRUE(weak.lock()) << c.name;  // the running job's worker still holds it
      gate->post();
      EXPECT_TRUE(done->wait(kGenerousMs)) << c.name;  // a running job is finished
    }
    // Every worker thread ends and lets go of the pool, which drops the
    // jobs that never ran.
    EXPECT_TRUE(eventually([&] { return !weak.lock(); }, kGenerousMs)) << c.name;
    EXPECT_TRUE(eventually([&] { return alive->count.load() == 0; }, kGenerousMs)) << c.name;
  }
}

TEST(ThreadPool, RefusesAnEmptyPool) { EXPECT_FALSE(ThreadPool::create(0)); }

// ---- RunOnce ----

TEST(RunOnce, RunsTheBoundCallOnItsThread) {
  struct Case {
    u32 arg;
    bool expected;
  } cases[] = {{1, true}, {2, false}, {0xFFFFFFFF, true}};
  Ref<Prober> p(new Prober());
  for (const Case& c : cases) {
    Ref<RunOnce<bool, u32>> job = RunOnce<bool, u32>::create(p, &Prober::isOdd, c.arg);
    ASSERT_TRUE(job);
    Ref<Thd> t = job->thread();
    EXPECT_TRUE(t->wait(Thd::kNoLimit));
    EXPECT_TRUE(t->wait(0));  // the owner may wait again
    EXPECT_EQ(job->result(), c.expected) << c.arg;
    EXPECT_EQ(t->name()->str(), "RunOnce::RunOnce");
    EXPECT_EQ(t->priority(), 8u);
  }
  Ref<RunOnce<Ref<String>, Ref<String>>> job =
      RunOnce<Ref<String>, Ref<String>>::create(p, &Prober::describe, String::create("disk"));
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->thread()->wait(kGenerousMs));
  ASSERT_TRUE(job->result());
  EXPECT_EQ(job->result()->str(), "disk probed");
  EXPECT_FALSE((RunOnce<bool, u32>::create(Ref<Prober>(), &Prober::isOdd, 1)));
}

TEST(RunOnce, TimeLimitLeavesTheResultUnsetUntilTheCallEnds) {
  Ref<Prober> p(new Prober());
  Ref<RunOnce<bool, u32>> job = RunOnce<bool, u32>::create(p, &Prober::hang, 1);
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->thread()->wait(30));
  EXPECT_FALSE(job->result());
  EXPECT_FALSE(job->thread()->wait(30));
  p->gate->post();
  EXPECT_TRUE(job->thread()->wait(kGenerousMs));
  EXPECT_TRUE(job->result());
}

TEST(RunOnce, WhoeverLetsGoLastFreesTheJob) {
  struct Case {
    const char* name;
    bool ownerGivesUpFirst;
  } cases[] = {{"owner gives up while the call hangs", true}, {"call ends first", false}};
  for (const Case& c : cases) {
    Ref<Alive> alive(new Alive());
    Ref<Thd> thread;
    Ref<Sem> gate;
    {
      Ref<Prober> p(new Prober(alive));
      gate = p->gate;
      Ref<RunOnce<bool, u32>> job = RunOnce<bool, u32>::create(p, &Prober::hang, 1);
      ASSERT_TRUE(job) << c.name;
      thread = job->thread();
      if (c.ownerGivesUpFirst) {
        EXPECT_FALSE(thread->wait(20)) << c.name;
      } else {
        gate->post();
        EXPECT_TRUE(thread->wait(kGenerousMs)) << c.name;
      }
    }  // the owner drops the job and the target
    if (c.ownerGivesUpFirst) {
      EXPECT_EQ(alive->count.load(), 1) << c.name;  // the running call still holds its target
      gate->post();
      EXPECT_TRUE(thread->wait(kGenerousMs)) << c.name;
    }
    // The thread lets go of the job before it reports its end.
    EXPECT_EQ(alive->count.load(), 0) << c.name;
  }
}
