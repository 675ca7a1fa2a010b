// The streams that carry all image data, with a lend-and-return protocol
// that spares copies: a reader borrows the stream's own window and gives it
// back with the number of bytes it used, a writer borrows the stream's
// buffer and commits what it filled. Also the deflate and inflate filters
// of the compressed block streams.
#pragma once

#include "imaging/streams/membuffer.h"
#include "platform/stream/stream.h"

struct z_stream_s;

namespace Orvane14 {

class InFilterBase : public InStrm {
 public:
  // Lends a window over the next input bytes (at most maxBytes; fewer is
  // allowed, a window of size 0 is the end of the input). A second lend
  // before consume is refused with a null window.
  void getData(Ref<InMemBuffer>& window, u32 maxBytes);
  // Takes n bytes of the lent window as read and ends the lend (0 gives it
  // back untouched). Refused when nothing is lent.
  void consume(u32 n);
  // Copies; refused (0) while a window is lent.
  u32 read(void* dst, u32 len) final;

 protected:
  InFilterBase() = default;
  virtual void getDataInner(Ref<InMemBuffer>& window, u32 maxBytes) = 0;
  virtual void consumeInner(u32 n) = 0;
  // By default built on the two above.
  virtual u32 readInner(void* dst, u32 len);

 private:
  bool locked_ = false;
};

class OutFilterBase : public OutStrm {
 public:
  // Lends a buffer over the free room (position 0). A second lend before
  // commit is refused with a null buffer.
  void getBuffer(Ref<MemBuffer>& out);
  // Stores the first n bytes of the lent buffer; answers how many were
  // accepted (0 = failure) and ends the lend.
  u32 commit(u32 n);
  // The output is complete: pending data goes out, the file is closed.
  void eof();
  // Copies; length 0 ends the output. Refused (0) while a buffer is lent.
  u32 write(const void* src, u32 len) final;

 protected:
  OutFilterBase() = default;
  virtual void getBufferInner(Ref<MemBuffer>& out) = 0;
  virtual u32 commitInner(u32 n) = 0;
  // By default built on getBufferInner and commitInner.
  virtual u32 writeInner(const void* src, u32 len);
  virtual void eofInner() = 0;

 private:
  bool locked_ = false;
};

class CompressionFilter : public virtual Object {
 public:
  // Runs zlib over in's unread bytes (at most maxIn; null: none) into out's
  // free room, advancing both positions; false on a zlib error.
  virtual bool process(Ref<InMemBuffer> in, Ref<MemBuffer> out, u32 maxIn) = 0;
  // The same without input, finishing the stream.
  virtual bool finish(Ref<MemBuffer> out) = 0;
  // The next process starts a new stream.
  virtual void reset() = 0;
  // Whether the last process or finish reached the end of the stream.
  virtual bool streamEnded() = 0;
};

// zlib deflate at level 1, 32 KiB window with zlib header and trailer,
// memory level 9, default strategy: the parameters every image was
// written with, so that the same input gives the same bytes.
class DeflateFilter : public CompressionFilter {
 public:
  // Null when zlib cannot be set up.
  static Ref<DeflateFilter> create();
  ~DeflateFilter() override;
  bool process(Ref<InMemBuffer> in, Ref<MemBuffer> out, u32 maxIn) override;
  bool finish(Ref<MemBuffer> out) override;
  void reset() override;
  bool streamEnded() override { return ended_; }
  // The raw form of process/finish, for callers that own plain pointers.
  bool run(const u8*& in, u32& inLen, u8*& out, u32& outLen, bool finishing);

 private:
  DeflateFilter();
  z_stream_s* z_;
  bool ok_ = false;
  bool ended_ = false;
};

class InflateFilter : public CompressionFilter {
 public:
  static Ref<InflateFilter> create();
  ~InflateFilter() override;
  bool process(Ref<InMemBuffer> in, Ref<MemBuffer> out, u32 maxIn) override;
  // Inflates what is buffered without new input (sync flush).
  bool finish(Ref<MemBuffer> out) override;
  void reset() override;
  bool streamEnded() override { return ended_; }

 private:
  InflateFilter();
  bool step(Ref<InMemBuffer>& in, Ref<MemBuffer>& out, u32 maxIn, int flush);
  z_stream_s* z_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace Orvane14
