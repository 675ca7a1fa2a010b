// Formats targets with FAT32 on a thread of its own while a status window
// polls it: one after another, each with its own outcome, never stopping
// early.
#pragma once

#include <atomic>
#include <vector>

#include "engine/io/medium.h"
#include "platform/core/thread.h"

namespace Orvane14 {

// Formats the medium (a whole device or one partition) with FAT32; the
// imaging functions' format unless a caller hands in another.
using FormatFunction = bool (*)(Ref<Medium> medium);

class FormatJob : public Exec {
 public:
  // A partition index of all ones formats the whole drive.
  static constexpr u32 kWholeDrive = kAllOnes32;

  // Creates the job over copies of both lists and starts its thread; null
  // when the lists differ in length or the host refuses a thread.
  static Ref<FormatJob> start(const std::vector<u32>& drives, const std::vector<u32>& partitions,
                              FormatFunction format = nullptr);

  // True once every target was handled; the per-target answers are final
  // from then on.
  bool isDone() const noexcept { return done_.load(std::memory_order_acquire); }
  u32 driveCount() const noexcept { return static_cast<u32>(drives_.size()); }
  // Both false for an index out of range.
  bool succeeded(u32 index) const noexcept { return index < succeeded_.size() && succeeded_[index] != 0; }
  bool lockFailed(u32 index) const noexcept { return index < lockFailed_.size() && lockFailed_[index] != 0; }
  std::vector<u32> driveIndices() const { return drives_; }
  std::vector<u32> partitionIndices() const { return partitions_; }

  // Waits up to `ms` for the thread to end (a status window only polls).
  bool wait(u32 ms) { return thread_ ? thread_->wait(ms) : true; }

  u32 run() override;

 private:
  FormatJob(const std::vector<u32>& drives, const std::vector<u32>& partitions, FormatFunction format);

  // Written only by the job's thread before `done_` is released, read by
  // others only after they acquired it.
  std::vector<u8> succeeded_;
  std::vector<u8> lockFailed_;
  const std::vector<u32> drives_;
  const std::vector<u32> partitions_;
  const FormatFunction format_;
  Ref<Thd> thread_;
  std::atomic<bool> done_{false};
};

}  // namespace Orvane14
