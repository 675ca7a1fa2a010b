#include "platform/core/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace Orvane14 {

namespace {

thread_local Thd* tlsCurrent = nullptr;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds use several times the stack of a plain build.
constexpr size_t kStackFloor = 4u * 1024 * 1024;
#else
constexpr size_t kStackFloor = Thd::kMinStack;
#endif

}  // namespace

Thd::Thd(Ref<Exec> body, u32 priority, u32 stack, Ref<String> name)
    : body_(std::move(body)), priority_(priority), stack_(std::max(stack, kMinStack)),
      name_(std::move(name)) {}

Ref<Thd> Thd::create(Ref<Exec> body, u32 priority, u32 stackBytes, Ref<String> name) {
  if (!body) return nullptr;
  return Ref<Thd>(new Thd(std::move(body), priority, stackBytes, std::move(name)));
}

bool Thd::start() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (started_) return false;
    started_ = true;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_, kStackFloor));
  // The running thread owns one reference to itself (and so to its body).
  incRef();
  pthread_t t;
  int rc = pthread_create(&t, &attr, &Thd::entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> g(m_);
      ended_ = true;
    }
    ended_cv_.notify_all();
    decRef();
    return false;
  }
  if (name_) {
    char shortName[16] = {};
    name_->view().copy(shortName, sizeof shortName - 1);
    pthread_setname_np(t, shortName);
  }
  return true;
}

void* Thd::entry(void* p) {
  Ref<Thd> self(static_cast<Thd*>(p));
  self->decRef();  // the reference taken in start(); `self` holds it now
  tlsCurrent = self.get();
  u32 r = self->body_->run();
  tlsCurrent = nullptr;
  // Let go of the body as soon as it is done: a body that refers back to
  // whoever keeps the thread would otherwise keep both alive for good.
  self->body_ = nullptr;
  {
    std::lock_guard<std::mutex> g(self->m_);
    self->result_ = r;
    self->ended_ = true;
  }
  self->ended_cv_.notify_all();
  return nullptr;
}

void Thd::cancel() noexcept { cancel_.store(true, std::memory_order_release); }
bool Thd::isCancelRequested() const noexcept { return cancel_.load(std::memory_order_acquire); }

bool Thd::wait(u32 ms) {
  std::unique_lock<std::mutex> g(m_);
  if (!started_) return false;
  if (ms == kNoLimit) {
    ended_cv_.wait(g, [&] { return ended_; });
    return true;
  }
  return ended_cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return ended_; });
}

bool Thd::hasEnded() const {
  std::lock_guard<std::mutex> g(m_);
  return ended_;
}

bool Thd::isStarted() const {
  std::lock_guard<std::mutex> g(m_);
  return started_;
}

u32 Thd::result() const {
  std::lock_guard<std::mutex> g(m_);
  return result_;
}

bool Thd::cancelled() noexcept { return tlsCurrent && tlsCurrent->isCancelRequested(); }

u32 Thd::current() noexcept { return static_cast<u32>(::syscall(SYS_gettid)); }

void Thd::sleep(u32 ms) noexcept {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

Ref<Sem> Sem::create(u32 initial) { return Ref<Sem>(new Sem(initial)); }

bool Sem::tryTake() noexcept {
  s64 c = count_.load();
  while (c > 0)
    if (count_.compare_exchange_weak(c, c - 1)) return true;
  return false;
}

// A waiter reads the futex word, counts itself as a sleeper and looks at
// the count once more before it sleeps; post() adds to the count before it
// looks for sleepers (both sequentially consistent). Either the waiter sees
// the count, or post() sees the sleeper and bumps the word, which either
// keeps the waiter from falling asleep on the value it read or wakes it.
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

void Sem::sleep(u32 seen, s64 ns) noexcept {
  timespec ts{};
  timespec* limit = nullptr;
  if (ns >= 0) {
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    limit = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<u32*>(&wake_), FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0);
}

void Sem::wait() {
  while (!tryTake()) {
    const u32 seen = wake_.load();
    sleepers_.fetch_add(1);
    if (!tryTake()) {
      sleep(seen, -1);
      sleepers_.fetch_sub(1);
      continue;
    }
    sleepers_.fetch_sub(1);
    return;
  }
}

bool Sem::wait(u32 ms) {
  if (ms == kAllOnes32) {
    wait();
    return true;
  }
  if (tryTake()) return true;
  if (ms == 0) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const u32 seen = wake_.load();
    sleepers_.fetch_add(1);
    if (tryTake()) {
      sleepers_.fetch_sub(1);
      return true;
    }
    const s64 left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()).count();
    if (left > 0) sleep(seen, left);
    sleepers_.fetch_sub(1);
    if (tryTake()) return true;
    if (left <= 0) return false;
  }
}

void Sem::post() {
  count_.fetch_add(1);
  if (sleepers_.load() > 0) {
    wake_.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<u32*>(&wake_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

Ref<Mon> Mon::create() { return Ref<Mon>(new Mon()); }

}  // namespace Orvane14
