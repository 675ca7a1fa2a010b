#include "engine/io/asyncblockdev.h"

#include "engine/enginelog.h"

namespace Orvane14 {

namespace {
constexpr s32 kRequestNone = 0;
constexpr s32 kRequestRead = 1;
constexpr s32 kRequestWrite = 2;
constexpr s32 kRequestStop = 5;
}  // namespace

// What the thread touches: the inner device and the request slots, handed
// over through the semaphores. The owner fills a slot before it posts
// requestSem; the thread writes the slot's result and then its done flag
// (release) before it posts doneSem, so neither side reads a field the
// other is writing. The thread serves the slots in ring order.
class AsyncBlockDev::Worker : public Exec {
 public:
  struct Slot {
    s32 request = kRequestNone;
    u64 block = 0;
    u32 count = 0;
    u32 offset = 0;
    u32 result = 0;
    bool ran = false;
    bool sampled = true;
    std::atomic<bool> done{false};
    std::atomic<bool> wanted{false};  // the owner asked for notify at its completion
  };

  Worker(Ref<BlockDev> device, const Options& o)
      : inner(std::move(device)), requestSem(Sem::create(0)), doneSem(Sem::create(0)), notify(o.notify),
        slots(o.depth + 1), hold(o.holdAfterShort), sample(o.sample), whenAsked(o.notifyWhenAsked) {}

  u32 run() override {
    u32 next = 0;
    for (;;) {
      requestSem->wait();
      Slot& s = slots[next];
      next = (next + 1) % static_cast<u32>(slots.size());
      if (s.request == kRequestStop) return 0;
      if (held.load(std::memory_order_acquire)) {
        s.result = 0;
        s.ran = false;
      } else {
        s.result = s.request == kRequestRead ? inner->readDma(s.block, s.count, s.offset)
                                             : inner->writeDma(s.block, s.count, s.offset);
        s.ran = true;
        if (hold && s.result < s.count) held.store(true, std::memory_order_release);
      }
      s.sampled = !sample || sample->load(std::memory_order_acquire);
      // done before wanted here, wanted before done in notifyAt (both
      // sequentially consistent): one side always sees the other, so an
      // asked-for completion is never slept through.
      s.done.store(true);
      doneSem->post();
      if (notify && (!whenAsked || s.wanted.exchange(false))) notify->post();
    }
  }

  Ref<BlockDev> inner;
  Ref<Sem> requestSem;
  Ref<Sem> doneSem;
  Ref<Sem> notify;
  // One slot more than the depth: the stop request always finds one.
  std::vector<Slot> slots;
  const bool hold;
  const std::atomic<bool>* sample;
  const bool whenAsked;
  std::atomic<bool> held{false};
};

AsyncBlockDev::AsyncBlockDev(Ref<Worker> worker, Ref<Thd> thread, u32 depth)
    : worker_(std::move(worker)), thread_(std::move(thread)), depth_(depth) {}

Ref<AsyncBlockDev> AsyncBlockDev::create(Ref<BlockDev> inner) { return create(std::move(inner), Options{}); }

Ref<AsyncBlockDev> AsyncBlockDev::create(Ref<BlockDev> inner, const Options& options) {
  if (!inner) return nullptr;
  Options o = options;
  if (o.depth == 0) o.depth = 1;
  Ref<Worker> worker(new Worker(std::move(inner), o));
  Ref<Thd> thread = Thd::create(worker, 8, 0x10000, String::create("AsyncBlockDev::AsyncBlockDev"));
  if (!thread || !thread->start()) {
    elog(kLogError)->print("AsyncBlockDev: cannot start its thread").endl();
    return nullptr;
  }
  return Ref<AsyncBlockDev>(new AsyncBlockDev(std::move(worker), std::move(thread), o.depth));
}

AsyncBlockDev::~AsyncBlockDev() { stop(); }

bool AsyncBlockDev::start(s32 kind, u64 block, u32 count, u32 offset) {
  if (count_ >= depth_ || stopped_) return false;
  const u32 ring = static_cast<u32>(worker_->slots.size());
  Worker::Slot& s = worker_->slots[(head_ + count_) % ring];
  s.request = kind;
  s.block = block;
  s.count = count;
  s.offset = offset;
  s.result = 0;
  s.done.store(false, std::memory_order_relaxed);
  s.wanted.store(false, std::memory_order_relaxed);
  ++count_;
  worker_->requestSem->post();
  return true;
}

bool AsyncBlockDev::startRead(u64 block, u32 count, u32 offset) {
  return start(kRequestRead, block, count, offset);
}

bool AsyncBlockDev::startWrite(u64 block, u32 count, u32 offset) {
  return start(kRequestWrite, block, count, offset);
}

bool AsyncBlockDev::notifyAt(u32 k) {
  if (k >= count_) return false;
  Worker::Slot& s = worker_->slots[(head_ + k) % static_cast<u32>(worker_->slots.size())];
  s.wanted.store(true);
  return !s.done.load();
}

bool AsyncBlockDev::ready() const noexcept {
  return count_ != 0 && worker_->slots[head_].done.load(std::memory_order_acquire);
}

// doneSem is posted once per completion and serves as the wake-up: a wait
// that finds its slot done does not take a count, so a later wait may wake
// for a completion it already saw and simply looks again.
void AsyncBlockDev::waitDone(u32 slot) {
  const Worker::Slot& s = worker_->slots[slot];
  while (!s.done.load(std::memory_order_acquire)) worker_->doneSem->wait();
}

u32 AsyncBlockDev::collect(s32 kind) {
  if (count_ == 0) return 0;
  Worker::Slot& s = worker_->slots[head_];
  if (s.request != kind) return 0;
  waitDone(head_);
  s.request = kRequestNone;
  lastRan_ = s.ran;
  lastSampled_ = s.sampled;
  head_ = (head_ + 1) % static_cast<u32>(worker_->slots.size());
  --count_;
  return s.result;
}

u32 AsyncBlockDev::waitRead() { return collect(kRequestRead); }
u32 AsyncBlockDev::waitWrite() { return collect(kRequestWrite); }

void AsyncBlockDev::waitIdle() {
  if (count_ == 0) return;
  const u32 ring = static_cast<u32>(worker_->slots.size());
  waitDone((head_ + count_ - 1) % ring);
}

bool AsyncBlockDev::resume() {
  if (count_ != 0) return false;
  worker_->held.store(false, std::memory_order_release);
  return true;
}

void AsyncBlockDev::stop() {
  if (stopped_) return;
  waitIdle();
  const u32 ring = static_cast<u32>(worker_->slots.size());
  while (count_ != 0) {
    worker_->slots[head_].request = kRequestNone;
    head_ = (head_ + 1) % ring;
    --count_;
  }
  stopped_ = true;
  Worker::Slot& s = worker_->slots[head_];
  s.request = kRequestStop;
  worker_->requestSem->post();
  thread_->wait(Thd::kNoLimit);
  // The thread has returned from its body: release the device here, on the
  // owner's thread, rather than wherever the last reference to the body
  // happens to go.
  worker_->inner = nullptr;
}

}  // namespace Orvane14
