// A clone task whose passes are scripted by the test: each pass records
// that it ran and what the task reported, and can be held at a gate until
// the test lets it go, so that pause, resume and abort are exercised at a
// known point without sleeping.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "platform/blockdev/mem_blockdev.h"

namespace clonetest {

using namespace Orvane14;

constexpr u32 kBs = 512;
// Generous: only reached when something is broken.
constexpr u32 kLongWaitMs = 20000;

enum Pass { kPlan, kCopy, kRescue, kVerify, kPost, kPassCount };

// Stops a pass until the test posts `release`; `entered` tells the test
// that the worker arrived.
struct Gate {
  Ref<Sem> entered = Sem::create(0);
  Ref<Sem> release = Sem::create(0);
  std::atomic<bool> armed{false};
};

struct Options {
  u32 targets = 1;
  bool rescue = false;
  bool verify = false;
  u32 errorThreshold = 0;
  // What the scripted copy pass reports.
  bool postProcessNeeded = false;
  bool retryPending = false;
  bool failEveryTarget = false;  // sets every target's write errors to the threshold
};

class ScriptedTask : public MultiSparsaTaskImpl {
 public:
  static Ref<ScriptedTask> create(const Options& o) {
    Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
    std::vector<Ref<MemBlockDev>> mem;
    for (u32 i = 0; i < o.targets; ++i) {
      mem.push_back(MemBlockDev::create(kBs, 64));
      targets->append(Medium::create(mem.back(), kAllOnes64, nullptr));
    }
    Ref<Medium> source = Medium::create(MemBlockDev::create(kBs, 48), kAllOnes64, nullptr);
    Ref<ScriptedTask> t(new ScriptedTask(source, targets, o));
    t->targetMem = std::move(mem);
    return t;
  }

  // The target drives, in target order (set before the task runs).
  std::vector<Ref<MemBlockDev>> targetMem;

  Gate gates[kPassCount];
  std::atomic<u32> runs[kPassCount] = {};
  std::atomic<s32> statusAt[kPassCount] = {};
  std::atomic<bool> passAnswered[kPassCount] = {};
  std::atomic<s32> settingsCode{0};       // reported from planning when non-zero
  std::atomic<s32> settingsAnswer{-1};    // 0/1: what onSettingsError answered
  std::atomic<u32> progressSteps{0};      // copy-pass chunks to count (0: none)
  std::atomic<s32> workers{0};
  std::atomic<s32> mostWorkers{0};

  // The passes' record as a string such as "plan copy verify".
  std::string trace() {
    std::lock_guard<std::mutex> g(m_);
    return trace_;
  }

  // Field access for the single-threaded tests.
  TargetCounters& counter(u32 i) { return counters_[i]; }
  void step() { throttleStep(); }
  u32 throttleCount() const { return throttleCounter_; }
  bool wait() { return waitWhilePaused(); }

  u32 run() override {
    s32 now = ++workers;
    s32 seen = mostWorkers.load();
    while (now > seen && !mostWorkers.compare_exchange_weak(seen, now)) {
    }
    u32 r = MultiSparsaTaskImpl::run();
    --workers;
    return r;
  }

 protected:
  ScriptedTask(Ref<Medium> s, Ref<TList<Ref<Medium>>> t, const Options& o)
      : MultiSparsaTaskImpl(s, t, 0x80000, o.rescue, o.verify, false, nullptr, true, false,
                            o.errorThreshold, 0, false, nullptr),
        options_(o) {}

  bool planPass() override {
    bool ok = enter(kPlan);
    if (ok && settingsCode.load() != 0) settingsAnswer = onSettingsError(settingsCode.load()) ? 1 : 0;
    return answer(kPlan, ok);
  }
  bool copyPass() override {
    bool ok = enter(kCopy);
    // Progress as the real pass makes it, read meanwhile by the test thread.
    for (u32 i = 0; ok && i < progressSteps.load(); ++i) {
      ok = waitWhilePaused();
      throttleStep();
      sectorsDone_.fetch_add(1, std::memory_order_relaxed);
      counters_[0].sectorsWritten.fetch_add(1, std::memory_order_relaxed);
      counters_[0].position.store(i + 1, std::memory_order_relaxed);
    }
    if (ok && options_.failEveryTarget) {
      for (u32 i = 0; i < targetCount(); ++i) counters_[i].writeErrors.store(options_.errorThreshold);
    }
    if (ok) postProcessNeeded_.store(options_.postProcessNeeded);
    return answer(kCopy, ok);
  }
  bool retryPending() override { return options_.retryPending; }
  bool rescuePass() override { return answer(kRescue, enter(kRescue)); }
  bool verifyPass() override {
    bool ok = enter(kVerify);
    return answer(kVerify, ok);
  }
  void postProcess() override {
    enter(kPost);
    // Post-processing writes the targets; a test looks for this block.
    u8 block[kBs];
    Mem::fill8(block, 0xAB, sizeof block);
    for (const Ref<BlockDev>& d : targetDevices_) d->write(0, 1, block);
  }

 private:
  // Records the pass and, when its gate is armed, holds it there; then the
  // pass's own wait point, as every chunk of a real pass has one.
  bool enter(Pass p) {
    runs[p]++;
    statusAt[p] = static_cast<s32>(status());
    {
      static const char* names[] = {"plan", "copy", "rescue", "verify", "post"};
      std::lock_guard<std::mutex> g(m_);
      if (!trace_.empty()) trace_ += ' ';
      trace_ += names[p];
    }
    Gate& gate = gates[p];
    if (!gate.armed.load()) return true;
    gate.entered->post();
    EXPECT_TRUE(gate.release->wait(kLongWaitMs));
    return waitWhilePaused();
  }
  bool answer(Pass p, bool ok) {
    passAnswered[p] = ok;
    return ok;
  }

  Options options_;
  std::mutex m_;
  std::string trace_;
};

// Counts the completion calls and lets a test wait for the next one.
class Listener : public CompletionListener {
 public:
  static Ref<Listener> create() { return Ref<Listener>(new Listener()); }
  void copyFinished(Ref<CopyTask> task) override {
    finishedTask = task.get();
    sawFinished = task->isFinished();
    calls++;
    done->post();
  }
  bool waitDone() { return done->wait(kLongWaitMs); }

  std::atomic<u32> calls{0};
  std::atomic<CopyTask*> finishedTask{nullptr};
  std::atomic<bool> sawFinished{false};
  Ref<Sem> done = Sem::create(0);

 private:
  Listener() = default;
};

}  // namespace clonetest
