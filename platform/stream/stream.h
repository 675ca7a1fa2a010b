// Byte streams and their buffered forms.
#pragma once

#include <vector>

#include "platform/core/object.h"

namespace Orvane14 {

class InStrm : public virtual Object {
 public:
  // Reads up to len bytes; answers the bytes read, 0 at the end or on error.
  virtual u32 read(void* buffer, u32 len) = 0;
};

// Reads exactly `length` bytes, however the stream hands them out; false
// when it ends (a read of 0) or misbehaves first.
bool readFully(InStrm& in, void* buffer, u32 length);

class OutStrm : public virtual Object {
 public:
  // Answers the bytes written; fewer than len is a failure.
  virtual u32 write(const void* buffer, u32 len) = 0;
  virtual bool flush() { return true; }
};

// Writes to a file descriptor it does not own (standard output, standard error).
class FdOutStrm : public OutStrm {
 public:
  static Ref<OutStrm> create(int fd);
  u32 write(const void* buffer, u32 len) override;

 private:
  explicit FdOutStrm(int fd) : fd_(fd) {}
  int fd_;
};

// Accepts and forgets everything.
class NullOutStrm : public OutStrm {
 public:
  static Ref<OutStrm> create();
  u32 write(const void*, u32 len) override { return len; }
};

// Reads the inner stream in blocks of `size` bytes.
class InBuffer : public InStrm {
 public:
  static Ref<InBuffer> create(Ref<InStrm> inner, u32 size);
  u32 read(void* buffer, u32 len) override;

 private:
  InBuffer(Ref<InStrm> inner, u32 size);
  Ref<InStrm> inner_;
  std::vector<u8> buf_;
  u32 pos_ = 0;
  u32 fill_ = 0;
};

// Collects writes and passes them on in blocks of `size` bytes; what it still
// holds is written out when it is flushed or released.
class OutBuffer : public OutStrm {
 public:
  static Ref<OutBuffer> create(Ref<OutStrm> inner, u32 size);
  ~OutBuffer() override;
  u32 write(const void* buffer, u32 len) override;
  bool flush() override;

 private:
  OutBuffer(Ref<OutStrm> inner, u32 size);
  bool drain();
  Ref<OutStrm> inner_;
  std::vector<u8> buf_;
  u32 fill_ = 0;
  bool failed_ = false;
};

}  // namespace Orvane14
