#include "engine/io/asyncblockdev.h"

#include "engine/enginelog.h"

namespace Orvane14 {

namespace {
constexpr s32 kRequestNone = 0;
constexpr s32 kRequestRead = 1;
constexpr s32 kRequestWrite = 2;
constexpr s32 kRequestStop = 5;
}  // namespace

// What the thread touches: the inner device and the request, handed over
// through the two semaphores. The owner writes the request before it posts
// requestSem; the thread writes result before it posts doneSem, so neither
// side reads a field the other is writing.
class AsyncBlockDev::Worker : public Exec {
 public:
  explicit Worker(Ref<BlockDev> device)
      : inner(std::move(device)), requestSem(Sem::create(0)), doneSem(Sem::create(0)) {}

  u32 run() override {
    for (;;) {
      requestSem->wait();
      switch (request) {
        case kRequestRead:
          result = inner->readDma(block, count, offset);
          doneSem->post();
          break;
        case kRequestWrite:
          result = inner->writeDma(block, count, offset);
          doneSem->post();
          break;
        case kRequestStop:
          return 0;
        default:
          break;
      }
    }
  }

  Ref<BlockDev> inner;
  Ref<Sem> requestSem;
  Ref<Sem> doneSem;
  s32 request = kRequestNone;
  u64 block = 0;
  u32 count = 0;
  u32 offset = 0;
  u32 result = 0;
};

AsyncBlockDev::AsyncBlockDev(Ref<Worker> worker, Ref<Thd> thread)
    : worker_(std::move(worker)), thread_(std::move(thread)) {}

Ref<AsyncBlockDev> AsyncBlockDev::create(Ref<BlockDev> inner) {
  if (!inner) return nullptr;
  Ref<Worker> worker(new Worker(std::move(inner)));
  Ref<Thd> thread = Thd::create(worker, 8, 0x10000, String::create("AsyncBlockDev::AsyncBlockDev"));
  if (!thread || !thread->start()) {
    elog(kLogError)->print("AsyncBlockDev: cannot start its thread").endl();
    return nullptr;
  }
  return Ref<AsyncBlockDev>(new AsyncBlockDev(std::move(worker), std::move(thread)));
}

AsyncBlockDev::~AsyncBlockDev() { stop(); }

bool AsyncBlockDev::start(s32 kind, u64 block, u32 count, u32 offset) {
  if (pending_ != kRequestNone || stopped_) return false;
  Worker& w = *worker_;
  w.request = kind;
  w.block = block;
  w.count = count;
  w.offset = offset;
  pending_ = kind;
  w.requestSem->post();
  return true;
}

bool AsyncBlockDev::startRead(u64 block, u32 count, u32 offset) {
  return start(kRequestRead, block, count, offset);
}

bool AsyncBlockDev::startWrite(u64 block, u32 count, u32 offset) {
  return start(kRequestWrite, block, count, offset);
}

u32 AsyncBlockDev::collect(s32 kind) {
  if (pending_ != kind) return 0;
  worker_->doneSem->wait();
  pending_ = kRequestNone;
  return worker_->result;
}

u32 AsyncBlockDev::waitRead() { return collect(kRequestRead); }
u32 AsyncBlockDev::waitWrite() { return collect(kRequestWrite); }

void AsyncBlockDev::waitIdle() {
  if (pending_ == kRequestNone) return;
  // Put the completion back so that waitRead/waitWrite still find it.
  worker_->doneSem->wait();
  worker_->doneSem->post();
}

void AsyncBlockDev::stop() {
  if (stopped_) return;
  if (pending_ != kRequestNone) {
    worker_->doneSem->wait();
    pending_ = kRequestNone;
  }
  stopped_ = true;
  worker_->request = kRequestStop;
  worker_->requestSem->post();
  thread_->wait(Thd::kNoLimit);
  // The thread has returned from its body: release the device here, on the
  // owner's thread, rather than wherever the last reference to the body
  // happens to go.
  worker_->inner = nullptr;
}

}  // namespace Orvane14
