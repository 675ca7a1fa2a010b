// Threads, semaphores and monitors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/thread.h"

using namespace Orvane14;

namespace {

// Runs until cancelled, or until `gate` is posted when one is given.
struct Body : public Exec {
  explicit Body(Ref<Sem> gate = nullptr, std::atomic<int>* alive = nullptr) : gate_(gate), alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~Body() override {
    if (alive_) --*alive_;
  }
  u32 run() override {
    ran = true;
    for (;;) {
      if (gate_ && gate_->wait(5)) return 42;
      if (Thd::cancelled()) return 7;
      if (!gate_) Thd::sleep(1);
    }
  }
  Ref<Sem> gate_;
  std::atomic<int>* alive_;
  std::atomic<bool> ran{false};
};

struct Tracked : public virtual Object {
  explicit Tracked(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~Tracked() override { --*alive_; }
  std::atomic<int>* alive_;
};

}  // namespace


TEST(Thd, CancelIsSeenAtTheNextWaitPointAndWaitsRepeat) {
  Ref<Body> body(new Body());
  Ref<Thd> t = Thd::create(body, 12, 0x10000, String::create("MultiSparsaTaskImpl::start"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->wait(0));  // not started yet
  ASSERT_TRUE(t->start());
  EXPECT_FALSE(t->start());  // one body, one run
  EXPECT_FALSE(t->wait(20));
  EXPECT_FALSE(t->wait(20));  // a timed wait may be repeated
  EXPECT_FALSE(Thd::cancelled());  // the test's own thread was never asked
  t->cancel();
  EXPECT_TRUE(t->wait(Thd::kNoLimit));
  EXPECT_TRUE(t->wait(0));  // and still answers after the end
  EXPECT_EQ(t->result(), 7u);
  EXPECT_TRUE(body->ran);
  EXPECT_EQ(t->priority(), 12u);
  EXPECT_GE(t->stackSize(), Thd::kMinStack);
  EXPECT_EQ(t->name()->str(), "MultiSparsaTaskImpl::start");
}

TEST(Thd, AStartedThreadKeepsItselfAndItsBodyAlive) {
  std::atomic<int> alive{0};
  Ref<Sem> gate = Sem::create(0);
  WeakRef<Thd> weak;
  {
    Ref<Thd> t = Thd::create(Ref<Exec>(new Body(gate, &alive)));
    weak = t;
    ASSERT_TRUE(t->start());
  }  // the caller drops everything it held
  Ref<Thd> still = weak.lock();
  ASSERT_TRUE(still);
  EXPECT_EQ(alive.load(), 1);
  gate->post();
  EXPECT_TRUE(still->wait(Thd::kNoLimit));
  EXPECT_EQ(still->result(), 42u);
  still = nullptr;
  // The thread lets go of its body and then of itself right after it
  // signals its end; give it a moment to get there.
  for (int i = 0; i < 5000 && (alive.load() != 0 || weak.lock()); ++i) Thd::sleep(1);
  EXPECT_EQ(alive.load(), 0);
  EXPECT_FALSE(weak.lock());
}

TEST(Sem, CountsAndTimedWaits) {
  Ref<Sem> s = Sem::create(2);
  EXPECT_TRUE(s->wait(0));
  EXPECT_TRUE(s->wait(0));
  EXPECT_FALSE(s->wait(0));
  EXPECT_FALSE(s->wait(30));  // a real timed wait that runs out
  s->post();
  EXPECT_TRUE(s->wait(30));
  Ref<Sem> gate = Sem::create(0);
  Ref<Thd> t = Thd::create(Ref<Exec>(new Body(gate)));
  ASSERT_TRUE(t->start());
  gate->post();  // wakes the waiting body
  EXPECT_TRUE(t->wait(Thd::kNoLimit));
  EXPECT_EQ(t->result(), 42u);
}

TEST(Mon, IsReentrantAndExcludesOthers) {
  Ref<Mon> m = Mon::create();
  m->enter();
  m->enter();  // the holder may enter again
  std::atomic<bool> entered{false};
  struct Other : public Exec {
    Other(Ref<Mon> mon, std::atomic<bool>* flag) : mon_(mon), flag_(flag) {}
    u32 run() override {
      Mon::Guard g(mon_);
      *flag_ = true;
      return 0;
    }
    Ref<Mon> mon_;
    std::atomic<bool>* flag_;
  };
  Ref<Thd> t = Thd::create(Ref<Exec>(new Other(m, &entered)));
  ASSERT_TRUE(t->start());
  EXPECT_FALSE(t->wait(30));
  m->leave();
  EXPECT_FALSE(t->wait(30));  // still held once
  EXPECT_FALSE(entered);
  m->leave();
  EXPECT_TRUE(t->wait(Thd::kNoLimit));
  EXPECT_TRUE(entered);
}

TEST(WeakRef, RacingLocksNeverSeeADeadObject) {
  // One thread drops the last strong reference while others lock weakly;
  // each lock yields a live object or null, and the object dies exactly once.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> alive{0};
    Ref<Tracked> strong(new Tracked(&alive));
    WeakRef<Tracked> w(strong);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
      ts.emplace_back([&w] {
        for (int k = 0; k < 50; ++k)
          if (Ref<Tracked> r = w.lock()) {
          EXPECT_GT(r->counterRef(), 0u);
        }
      });
    strong = nullptr;
    for (auto& t : ts) t.join();
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(w.lock());
  }
}

