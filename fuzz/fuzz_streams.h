// Streams over the fuzzer's bytes for the targets that load stored records.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/stream/stream.h"

namespace fuzzing {

using namespace Orvane14;

// The bytes, handed out at most `piece` at a time, as a file or a pipe may.
class BytesIn : public InStrm {
 public:
  BytesIn(const u8* data, size_t size, u32 piece) : data_(data), size_(size), piece_(piece ? piece : 1) {}
  u32 read(void* buffer, u32 len) override {
    const size_t n = std::min<size_t>({len, piece_, size_ - pos_});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<u32>(n);
  }

 private:
  const u8* data_;
  size_t size_;
  u32 piece_;
  size_t pos_ = 0;
};

// Collects what is written, up to a bound.
class BytesOut : public OutStrm {
 public:
  u32 write(const void* buffer, u32 len) override {
    if (bytes.size() + len > kLimit) return 0;
    const u8* p = static_cast<const u8*>(buffer);
    bytes.insert(bytes.end(), p, p + len);
    return len;
  }
  static constexpr size_t kLimit = 1 << 20;
  std::vector<u8> bytes;
};

}  // namespace fuzzing
