// "imaging.log": the imaging code's engine log, a size-limited file behind
// a line collector that keeps the lines of threads writing at once whole.
#pragma once

#include <map>
#include <vector>

#include "platform/core/thread.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

// Passes whole lines on: what a thread writes after its last newline waits
// until the same thread ends the line.
class ThreadLineLog : public OutStrm {
 public:
  // Null for a null output.
  static Ref<ThreadLineLog> create(Ref<OutStrm> output);
  // Always answers length.
  u32 write(const void* data, u32 length) override;

 private:
  explicit ThreadLineLog(Ref<OutStrm> output) : output_(std::move(output)) {}
  Ref<OutStrm> output_;
  Ref<Mon> lock_ = Mon::create();
  std::map<u32, std::vector<u8>> pending_;  // by thread id: that thread's unfinished line
};

inline constexpr u32 kImagingLogLimit = 0x40000;

// Opens "imaging.log" in the current directory behind a new line collector,
// makes it the engine log's sink with warnings shown, and writes the
// banner. Calls from several threads at once are taken one after another.
void openImagingLog();

}  // namespace Orvane14
