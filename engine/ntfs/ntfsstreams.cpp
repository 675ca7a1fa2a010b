/*
 * Moves bytes between a caller and an attribute's value at an advancing position, either through
 * the run list to clusters or out of a copy in memory, and searches and changes bits on top of
 * such a stream. A transfer that cannot go on ends early and returns the bytes done so far, so
 * callers must compare counts. The bitmap reads through one window, drops it before writing over
 * it, and seeks before each transfer, so it relies on no earlier stream position.
 */
#include "engine/ntfs/ntfsstreams.h"

#include <algorithm>
#include <cstring>

namespace Orvane14::ntfsmodel {

void NtfsStream::seek(u64 position) noexcept { position_ = std::min(position, size()); }

void NtfsStream::seekRelative(s64 delta) noexcept {
  if (delta < 0) {
    // Negating delta directly would overflow for the smallest s64. Adding 1 first avoids that: -5
    // becomes 4, then 5.
    const u64 back = static_cast<u64>(-(delta + 1)) + 1;
    position_ = back > position_ ? 0 : position_ - back;
  } else {
    const u64 ahead = static_cast<u64>(delta);
    position_ = ahead > size() - position_ ? size() : position_ + ahead;
  }
}

// ---- data stream ----

Ref<NtfsDataStream> NtfsDataStream::create(Ref<NtfsGeometry> geometry, NtfsRunVector runs, u64 dataSize) {
  if (!geometry) return nullptr;
  return Ref<NtfsDataStream>(new NtfsDataStream(std::move(geometry), std::move(runs), dataSize));
}

NtfsDataStream::NtfsDataStream(Ref<NtfsGeometry> g, NtfsRunVector runs, u64 size)
    : geometry_(std::move(g)), runs_(std::move(runs)), size_(size) {}

u32 NtfsDataStream::read(void* buffer, u32 length) {
  u8* out = static_cast<u8*>(buffer);
  const u32 cb = geometry_->clusterBytes();
  u32 done = 0;
  // Each pass handles one piece within one run. With 4096-byte clusters, 10000 bytes from position
  // 6144 go as 2048 bytes to the cluster's end, one whole cluster, then 3856 bytes through the
  // buffer.
  while (done < length && position_ < size_) {
    const u32 want = static_cast<u32>(std::min<u64>(length - done, size_ - position_));
    const u64 vcn = position_ / cb;
    const u32 offset = static_cast<u32>(position_ % cb);
    u32 index;
    u64 first;
    // A sparse run is not filled with zeros here; the caller gets a short count and the position
    // stays at the run's start.
    if (!runs_.find(vcn, &index, &first) || runs_.at(index).sparse) break;
    const ntfs::Run& run = runs_.at(index);
    const u64 lcn = run.lcn + (vcn - first);
    u32 n;
    if (offset == 0 && want >= cb) {
      // Whole clusters straight into the caller's buffer, as many as the run
      // holds contiguously, in pieces the device can take at once.
      const u64 inRun = run.length - (vcn - first);
      const u32 clusters = static_cast<u32>(std::min<u64>({want / cb, inRun, 0x10000000u / cb}));
      if (!geometry_->readClusters(lcn, clusters, out + done)) break;
      n = clusters * cb;
    } else {
      n = geometry_->readBytes(out + done, want, lcn, offset);
      if (n == 0) break;
    }
    done += n;
    position_ += n;
  }
  return done;
}

u32 NtfsDataStream::write(const void* buffer, u32 length) {
  const u8* in = static_cast<const u8*>(buffer);
  const u32 cb = geometry_->clusterBytes();
  u32 done = 0;
  while (done < length && position_ < size_) {
    const u32 want = static_cast<u32>(std::min<u64>(length - done, size_ - position_));
    const u64 vcn = position_ / cb;
    const u32 offset = static_cast<u32>(position_ % cb);
    const u64 lcn = runs_.vcnToLcn(vcn);
    if (lcn == kAllOnes64) break;
    // Moves at most one cluster per pass, even for aligned data, and reads that cluster before
    // writing it back unless it is already buffered.
    const u32 n = geometry_->writeBytes(in + done, want, lcn, offset);
    if (n == 0) break;
    done += n;
    position_ += n;
  }
  return done;
}

// ---- value stream ----

Ref<NtfsValueStream> NtfsValueStream::create(const u8* value, u32 length) {
  return Ref<NtfsValueStream>(new NtfsValueStream(std::vector<u8>(value, value + length)));
}

u32 NtfsValueStream::read(void* buffer, u32 length) {
  const u64 left = value_.size() - position_;
  const u32 n = static_cast<u32>(std::min<u64>(length, left));
  if (n) std::memcpy(buffer, value_.data() + position_, n);
  position_ += n;
  return n;
}

// ---- bitmap ----

Ref<NtfsBitmap> NtfsBitmap::create(Ref<NtfsStream> stream) {
  if (!stream) return nullptr;
  return Ref<NtfsBitmap>(new NtfsBitmap(std::move(stream)));
}

bool NtfsBitmap::load(u64 byte) {
  if (windowStart_ != kAllOnes64 && byte >= windowStart_ && byte - windowStart_ < windowBytes_) return true;
  // Cleared first, so that a failed load leaves no window that looks valid.
  windowStart_ = kAllOnes64;
  if (byte >= stream_->size()) return false;
  stream_->seek(byte);
  const u32 want = static_cast<u32>(std::min<u64>(kWindowBytes, stream_->size() - byte));
  const u32 got = stream_->read(window_.data(), want);
  if (got == 0) return false;
  // The window starts at the byte asked for, without alignment, and a short read only makes it
  // shorter; the next byte past it triggers another load.
  windowStart_ = byte;
  windowBytes_ = got;
  return true;
}

bool NtfsBitmap::byteAt(u64 index, u8* out) {
  if (!load(index)) return false;
  *out = window_[index - windowStart_];
  return true;
}

u64 NtfsBitmap::nextSet(u64 bit, u64 limit) {
  while (bit < limit) {
    if (!load(bit / 8)) return bit;
    const u8* w = window_.data();
    u64 at = bit / 8 - windowStart_;
    // The rest of the first byte, then whole words, then bytes, to the end
    // of the window or of the range.
    u8 b = static_cast<u8>(w[at] >> (bit % 8));
    // The shift drops the bits below the start. From bit 13 with only bit 14 set in byte 1, the
    // byte shifted by 5 is 2, and 13 + 1 gives 14.
    if (b != 0) {
      const u64 found = bit + static_cast<u64>(__builtin_ctz(b));
      return found < limit ? found : limit;
    }
    bit = (bit / 8 + 1) * 8;
    ++at;
    while (bit < limit && at < windowBytes_) {
      if (at + 8 <= windowBytes_) {
        u64 word;
        std::memcpy(&word, w + at, sizeof word);
        // Only a comparison with zero, so byte order does not matter; a word with a set bit is
        // left to the byte steps below, which find the first one.
        if (word == 0) {
          at += 8;
          bit += 64;
          continue;
        }
      }
      if (w[at] != 0) {
        const u64 found = bit + static_cast<u64>(__builtin_ctz(w[at]));
        return found < limit ? found : limit;
      }
      ++at;
      bit += 8;
    }
  }
  // Whole-byte and word steps can carry bit past the limit, so the limit itself is returned.
  return limit;
}

bool NtfsBitmap::test(u64 bit) {
  u8 b;
  if (!byteAt(bit / 8, &b)) return true;
  return (b >> (bit % 8)) & 1;
}

bool NtfsBitmap::writeAt(u64 byte, const u8* data, u32 length) {
  // The read window keeps what was written.
  if (windowStart_ != kAllOnes64 && byte < windowStart_ + windowBytes_ && byte + length > windowStart_) {
    windowStart_ = kAllOnes64;
  }
  // Checked before seeking, because seek clamps to the size and would otherwise move the write to
  // another byte.
  if (byte > stream_->size() || length > stream_->size() - byte) return false;
  stream_->seek(byte);
  return stream_->write(data, length) == length;
}

bool NtfsBitmap::setRange(u64 first, u64 count, bool value) {
  // Blocks of whole bytes, made once.
  static const std::vector<u8> ones(256, 0xFF);
  static const std::vector<u8> zeros(256, 0x00);
  if (count == 0) return true;
  // Keeps first + count from wrapping, which would end the loop below before it changed anything.
  if (first > kAllOnes64 - count) return false;
  u64 bit = first;
  const u64 end = first + count;
  while (bit < end) {
    // Bits 5 to 24 go as three bits of byte 0, then bytes 1 and 2 whole, then one bit of byte 3.
    // Neighbouring bits outside the range keep their values.
    if (bit % 8 != 0 || end - bit < 8) {
      // A partial byte: read, change, write back.
      const u64 byte = bit / 8;
      u8 b;
      if (!byteAt(byte, &b)) return false;
      while (bit < end && (bit / 8) == byte) {
        const u8 mask = static_cast<u8>(1u << (bit % 8));
        b = value ? static_cast<u8>(b | mask) : static_cast<u8>(b & ~mask);
        ++bit;
      }
      // A failure here or below returns at once and leaves the bytes already written changed, so
      // false does not mean that nothing happened.
      if (!writeAt(byte, &b, 1)) return false;
      continue;
    }
    // Limited to 256 because that is the length of the prepared blocks.
    const u32 bytes = static_cast<u32>(std::min<u64>((end - bit) / 8, 256));
    if (!writeAt(bit / 8, (value ? ones : zeros).data(), bytes)) return false;
    bit += u64{bytes} * 8;
  }
  return true;
}

}  // namespace Orvane14::ntfsmodel
