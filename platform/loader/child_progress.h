// What a started program tells about itself: its progress as a percentage
// and the last lines of its text, read from its output as it arrives.
#pragma once

#include <string>

#include "platform/core/types.h"

namespace Orvane14 {

// Follows the output of `resize2fs -p` (in the C locale). The tool works in
// up to five numbered passes, each announced by a line "Begin pass N (max
// = M)" and followed by a bar of 40 'X' characters that fills as the pass
// goes on. The passes run in ascending order, so pass N at x of 40 is
// ((N - 1) + x / 40) fifths of the whole. The answer stays below 100 until
// the program has ended well (the caller decides that).
class Resize2fsProgress {
 public:
  static constexpr u32 kPasses = 5;
  static constexpr u32 kBarWidth = 40;
  static constexpr size_t kTailBytes = 4096;

  void feed(const char* data, size_t n);
  u32 percent() const noexcept { return percent_; }
  // The last complete and pending lines, without progress bars and
  // backspaces, at most kTailBytes.
  std::string tail() const;

 private:
  void endLine();

  std::string line_;
  std::string tail_;
  u32 pass_ = 0;   // 0 before the first pass
  u32 marks_ = 0;  // 'X' characters of the current pass
  bool inBar_ = false;
  u32 percent_ = 0;
};

}  // namespace Orvane14
