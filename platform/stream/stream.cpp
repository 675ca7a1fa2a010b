/*
 * Moves bytes through streams that may take or give less than asked, and batches small transfers.
 * readFully and FdOutStrm::write loop over short counts, while InBuffer and OutBuffer hold small
 * requests in memory and pass those of at least the buffer's size straight to the inner stream.
 * OutBuffer drains before such a direct write, which keeps the bytes in order.
 */
#include "platform/stream/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Orvane14 {

bool readFully(InStrm& in, void* buffer, u32 length) {
  auto* p = static_cast<u8*>(buffer);
  u32 got = 0;
  while (got < length) {
    u32 n = in.read(p + got, length - got);
    // A count above what was asked would carry `got` past `length`, so it is refused.
    if (n == 0 || n > length - got) return false;
    got += n;
  }
  return true;
}

Ref<OutStrm> FdOutStrm::create(int fd) { return Ref<OutStrm>(new FdOutStrm(fd)); }

u32 FdOutStrm::write(const void* buffer, u32 len) {
  auto p = static_cast<const char*>(buffer);
  u32 done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, p + done, len - done);
    if (n < 0) {
      // A signal before any byte was written is no failure; the same range is tried again.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<u32>(n);
  }
  return done;
}

Ref<OutStrm> NullOutStrm::create() { return Ref<OutStrm>(new NullOutStrm()); }

InBuffer::InBuffer(Ref<InStrm> inner, u32 size) : inner_(std::move(inner)), buf_(size ? size : 1) {}

Ref<InBuffer> InBuffer::create(Ref<InStrm> inner, u32 size) {
  if (!inner) return nullptr;
  return Ref<InBuffer>(new InBuffer(std::move(inner), size));
}

u32 InBuffer::read(void* buffer, u32 len) {
  auto out = static_cast<u8*>(buffer);
  u32 done = 0;
  while (done < len) {
    if (pos_ == fill_) {
      // Large reads bypass the buffer once it is empty.
      if (len - done >= buf_.size()) {
        // One direct read ends the call, even if short. With a 4096-byte buffer holding 100 bytes,
        // a read of 10000 copies 100 and asks the inner stream for 9900.
        u32 n = inner_->read(out + done, len - done);
        done += n;
        break;
      }
      fill_ = inner_->read(buf_.data(), static_cast<u32>(buf_.size()));
      pos_ = 0;
      if (fill_ == 0) break;
    }
    u32 n = std::min(len - done, fill_ - pos_);
    std::memcpy(out + done, buf_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
  return done;
}

OutBuffer::OutBuffer(Ref<OutStrm> inner, u32 size) : inner_(std::move(inner)), buf_(size ? size : 1) {}

Ref<OutBuffer> OutBuffer::create(Ref<OutStrm> inner, u32 size) {
  if (!inner) return nullptr;
  return Ref<OutBuffer>(new OutBuffer(std::move(inner), size));
}

OutBuffer::~OutBuffer() { drain(); }

// The buffer is emptied even after a short write. failed_ then stays set, so later writes answer 0
// and flush() answers false.
bool OutBuffer::drain() {
  if (fill_ == 0) return !failed_;
  u32 n = inner_->write(buf_.data(), fill_);
  if (n != fill_) failed_ = true;
  fill_ = 0;
  return !failed_;
}

u32 OutBuffer::write(const void* buffer, u32 len) {
  if (failed_) return 0;
  auto in = static_cast<const u8*>(buffer);
  if (len >= buf_.size()) {
    if (!drain()) return 0;
    return inner_->write(in, len);
  }
  // With 5 of 8 bytes held, a write of 4 drains first and then starts at the front of the buffer.
  if (fill_ + len > buf_.size() && !drain()) return 0;
  std::memcpy(buf_.data() + fill_, in, len);
  fill_ += len;
  return len;
}

bool OutBuffer::flush() { return drain() && inner_->flush(); }

}  // namespace Orvane14
