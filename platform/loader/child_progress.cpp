/*
 * Turns output arriving in chunks cut at any point into a percentage that never falls and a
 * bounded text tail. The parse state lives in the members between calls, and nothing here locks,
 * so callers must serialize access.
 */
#include "platform/loader/child_progress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Orvane14 {

void Resize2fsProgress::feed(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == '\n') {
      endLine();
      continue;
    }
    if (inBar_) {
      // The bar: its label, dashes, backspaces, then the marks.
      if (c == 'X') {
        marks_ = std::min(marks_ + 1, kBarWidth);
        const u32 pass = std::clamp<u32>(pass_, 1, kPasses);
        // Pass 2 with 20 marks gives (100 + 50) / 5 = 30.
        const u32 p = ((pass - 1) * 100 + marks_ * 100 / kBarWidth) / kPasses;
        percent_ = std::max(percent_, std::min(p, 99u));
      }
      continue;
    }
    if (c == '\b') continue;
    if (line_.size() < 512) line_ += c;
  }
}

void Resize2fsProgress::endLine() {
  if (inBar_) {
    // line_ was cleared after the pass header, so the bar adds nothing to the tail.
    inBar_ = false;
    return;
  }
  static const char kBegin[] = "Begin pass ";
  if (line_.compare(0, sizeof kBegin - 1, kBegin) == 0) {
    const char* digits = line_.c_str() + sizeof kBegin - 1;
    char* end = nullptr;
    unsigned long pass = std::strtoul(digits, &end, 10);
    // A number outside 1 to kPasses starts no bar; the line is kept as plain text.
    if (end != digits && pass >= 1 && pass <= kPasses) {
      pass_ = static_cast<u32>(pass);
      marks_ = 0;
      // The next line is the bar of this pass.
      inBar_ = true;
      // Pass 3 lifts the percentage to 40 even if earlier passes were skipped.
      percent_ = std::max(percent_, std::min((pass_ - 1) * 100 / kPasses, 99u));
    }
  }
  tail_ += line_;
  tail_ += '\n';
  line_.clear();
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

std::string Resize2fsProgress::tail() const {
  std::string t = tail_ + line_;
  if (t.size() > kTailBytes) t.erase(0, t.size() - kTailBytes);
  return t;
}

}  // namespace Orvane14
