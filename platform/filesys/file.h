// Files of the host file system, with a position.
#pragma once

#include "platform/core/string.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

class File : public InStrm, public OutStrm {
 public:
  // Opens an existing file; with `write` it is opened for reading and
  // writing. Null when it cannot be opened.
  static Ref<File> open(const Ref<String>& name, bool write);
  // Creates (or empties) a file for reading and writing.
  static Ref<File> create(const Ref<String>& name);
  ~File() override;

  u64 position() const noexcept { return pos_; }
  void setPosition(u64 pos) noexcept { pos_ = pos; }
  u64 size() const;
  bool setSize(u64 size);
  // Transfers at the position and moves it on by what was transferred.
  u32 read(void* buffer, u32 len) override;
  u32 write(const void* buffer, u32 len) override;
  bool flush() override;

 private:
  File(int fd, bool writable) : fd_(fd), writable_(writable) {}
  int fd_;
  bool writable_;
  u64 pos_ = 0;
};

}  // namespace Orvane14
