// The GUI lock and the loop across threads: the loop runs App::run on a
// thread of its own over the headless back end, as the program's main
// thread does over SDL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/gui/backend/headless.h"
#include "platform/gui/win.h"

namespace Orvane14 {
namespace {

using namespace std::chrono_literals;

// Waits (generously) for `done`.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Painted : public Painter {
 public:
  explicit Painted(u32 c) : colour(c) {}
  void paint(Graphics& g) override { g.fillRect(g.localClip(), colour); }
  u32 colour;  // under the GUI lock
};

// A loop on its own thread over a fresh headless back end, with a
// full-screen frame whose one component paints `painter`'s colour at
// (100, 100)-(199, 199).
class LoopThread {
 public:
  LoopThread() : app(App::getApp()) {
    app->reset();
    auto b = std::make_unique<HeadlessBackend>();
    backend = b.get();
    app->setBackend(std::move(b));
    {
      App::Guard g;
      frame = Frame::create(String::create("Main"), Frame::kUndecorated);
      frame->setPosition(Point(0, 0));
      frame->setSize(Dim(640, 480));
      comp = Comp::create();
      comp->setBounds(Rect(100, 100, 199, 199));
      painter = Ref<Painted>(new Painted(0x0000FF));
      comp->setPainter(painter);
      frame->content()->add(comp);
      frame->show();
    }
    loop = std::thread([this] {
      loopId = std::this_thread::get_id();
      status = app->run();
    });
    // The first frame shows the component.
    EXPECT_TRUE(eventually([&] { return backend->frames() > 0; }));
  }
  ~LoopThread() {
    app->quit(0);
    if (loop.joinable()) loop.join();
    app->reset();
  }
  u32 pixel(Point p) {
    App::Guard g;
    return app->framebuffer()->pixel(p.x, p.y);
  }

  Ref<App> app;
  HeadlessBackend* backend = nullptr;
  Ref<Frame> frame;
  Ref<Comp> comp;
  Ref<Painted> painter;
  std::thread loop;
  std::thread::id loopId;
  std::atomic<int> status{-1};
};

TEST(WinLockMt, AnotherThreadsChangeIsDrawnAtItsUnlockWithNoOtherEvent) {
  LoopThread l;
  EXPECT_EQ(l.pixel(Point(150, 150)), 0x0000FFu);
  for (const u32 colour : {0xFF0000u, 0x00FF00u, 0x123456u}) {
    const u64 before = l.backend->frames();
    std::thread other([&] {
      l.app->lock();
      l.painter->colour = colour;
      l.comp->repaint();
      l.app->unlock();
    });
    other.join();
    // Only the other thread's unlock woke the loop: the loop waits a minute
    // for input otherwise, and nothing else was queued.
    ASSERT_TRUE(eventually([&] { return l.backend->frames() > before; }));
    EXPECT_EQ(l.pixel(Point(150, 150)), colour);
    EXPECT_EQ(l.backend->lastDirty().intersect(Rect(100, 100, 199, 199)), Rect(100, 100, 199, 199));
  }
}

TEST(WinLockMt, NestedLocksGoOnAndCallbacksRunOnTheLoopWithTheLock) {
  LoopThread l;
  // A background completion takes the lock and, inside, takes it again.
  std::atomic<bool> completed{false};
  std::thread worker([&] {
    l.app->lock();
    l.app->lock();
    EXPECT_TRUE(l.app->holdsLock());
    l.painter->colour = 0xABCDEF;
    l.comp->repaint();
    l.app->unlock();
    EXPECT_TRUE(l.app->holdsLock());
    l.app->unlock();
    EXPECT_FALSE(l.app->holdsLock());
    completed = true;
  });
  worker.join();
  EXPECT_TRUE(completed);
  EXPECT_TRUE(eventually([&] { return l.pixel(Point(150, 150)) == 0xABCDEFu; }));

  // A callback on the loop's thread that locks again (as a completion
  // running there would) goes on.
  std::atomic<bool> ran{false};
  std::atomic<bool> onLoop{false}, held{false};
  l.app->invokeLater([&] {
    held = l.app->holdsLock();
    onLoop = std::this_thread::get_id() == l.loopId;
    App::Guard g;
    App::Guard again;
    ran = true;
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(onLoop);
  EXPECT_TRUE(held);
}

TEST(WinLockMt, TimersTickOnTheLoopThread) {
  LoopThread l;
  std::atomic<int> ticks{0};
  std::atomic<bool> wrongThread{false};
  Ref<WinTimer> t = WinTimer::create(10);
  {
    App::Guard g;
    t->listeners()->add(EventListener::of([&](const Ref<Event>&) {
      if (std::this_thread::get_id() != l.loopId || !l.app->holdsLock()) wrongThread = true;
      ++ticks;
    }));
    t->start();
  }
  for (int i = 0; i < 3; ++i) l.backend->advance(10);
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 1; }));
  {
    App::Guard g;
    t->stop();
  }
  EXPECT_FALSE(wrongThread);
}

TEST(WinLockMt, AClickPostedByAnotherThreadUnderTheLockClicksWhatIsUnderIt) {
  LoopThread l;
  std::atomic<int> presses{0}, releases{0};
  {
    App::Guard g;
    l.comp->mouseListeners()->add(EventListener::of([&](const Ref<Event>& e) {
      Ref<MouseEv> m = MouseEv::cast(e);
      if (m->type() == MouseEv::kPress && m->pos() == Point(50, 60)) ++presses;
      if (m->type() == MouseEv::kRelease) ++releases;
    }));
  }
  std::thread poster([&] {
    App::Guard g;
    for (const u32 type : {MouseEv::kMove, MouseEv::kPress, MouseEv::kRelease})
      l.frame->post(0, MouseEv::create(type, Point(150, 160), Point(), 0, l.app->now()));
  });
  poster.join();
  ASSERT_TRUE(eventually([&] { return releases.load() == 1; }));
  EXPECT_EQ(presses.load(), 1);
}

TEST(WinLockMt, QuitFromAnotherThreadEndsTheLoopWithItsStatus) {
  LoopThread l;
  std::thread([&] { l.app->quit(42); }).join();
  ASSERT_TRUE(eventually([&] { return l.status.load() != -1; }));
  l.loop.join();
  EXPECT_EQ(l.status.load(), 42);
  EXPECT_FALSE(l.app->isRunning());
}

}  // namespace
}  // namespace Orvane14
