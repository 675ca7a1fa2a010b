/*
 * Moves image bytes through lend-and-return streams and through zlib. The public stream calls
 * check one lock flag and then pass the work to virtual inner methods: a lend sets the flag, its
 * return clears it, and the copying calls and eof are refused in between. The copying loops call
 * the inner methods directly, so they pair lend and return themselves and leave the flag alone.
 * The two compression filters each own a z_stream and translate between buffer positions and
 * zlib's pointers and counts. Their ended flag follows the last successful call, and reset must
 * come before the next stream.
 */
#include "imaging/streams/filters.h"

#include <zlib.h>

#include <algorithm>

#include "engine/enginelog.h"
#include "platform/core/memory.h"

namespace Orvane14 {

// ---- input ----

void InFilterBase::getData(Ref<InMemBuffer>& window, u32 maxBytes) {
  if (locked_) {
    elog(kLogWarning)->print("Call to InFilterBase::getData while locked!").endl();
    window = nullptr;
    return;
  }
  // The lock stays set even when the inner call yields a null or empty window, so every lend that
  // was not refused needs a consume, at end of input too.
  locked_ = true;
  getDataInner(window, maxBytes);
}

void InFilterBase::consume(u32 n) {
  if (!locked_) {
    elog(kLogWarning)->print("Call to InFilterBase::consume while not locked").endl();
    return;
  }
  consumeInner(n);
  locked_ = false;
}

u32 InFilterBase::read(void* dst, u32 len) {
  if (locked_) {
    elog(kLogWarning)->print("Call to InFilterBase::read while locked!").endl();
    return 0;
  }
  return readInner(dst, len);
}

// Loops because a window may be shorter than asked: for 10 bytes and a first window of 4, the
// second round asks for 6. A result below len means the input ended.
u32 InFilterBase::readInner(void* dst, u32 len) {
  auto* p = static_cast<u8*>(dst);
  u32 done = 0;
  while (done < len) {
    Ref<InMemBuffer> window;
    getDataInner(window, len - done);
    u32 n = window ? std::min(len - done, window->left()) : 0;
    if (n == 0) {
      // Gives the lend back before leaving, even for a null window, so that implementations see
      // each getDataInner matched by a consumeInner.
      consumeInner(0);
      break;
    }
    Mem::copy(p + done, window->current(), n);
    consumeInner(n);
    done += n;
  }
  return done;
}

// ---- output ----

void OutFilterBase::getBuffer(Ref<MemBuffer>& out) {
  if (locked_) {
    elog(kLogWarning)->print("Call to OutFilterBase::getBuffer while locked: ").hex().print(
        static_cast<u64>(reinterpret_cast<uintptr_t>(this))).endl();
    out = nullptr;
    return;
  }
  locked_ = true;
  getBufferInner(out);
}

u32 OutFilterBase::commit(u32 n) {
  if (!locked_) {
    elog(kLogWarning)->print("Call to OutFilterBase::commit while not locked").endl();
    return 0;
  }
  // The flag falls only after the inner call returns, so a public call made from within
  // commitInner is still refused.
  u32 r = commitInner(n);
  locked_ = false;
  return r;
}

void OutFilterBase::eof() {
  if (locked_) {
    elog(kLogWarning)->print("Call to eof OutFilterBase::eof while locked!").endl();
    return;
  }
  eofInner();
}

u32 OutFilterBase::write(const void* src, u32 len) {
  if (locked_) {
    elog(kLogWarning)->print("Call to OutFilterBase::write while locked!").endl();
    return 0;
  }
  return writeInner(src, len);
}

u32 OutFilterBase::writeInner(const void* src, u32 len) {
  if (len == 0) {
    // The answer 0 here is the same as for a failed write, so a caller cannot read success or
    // failure of the ending from it.
    eofInner();
    return 0;
  }
  const auto* p = static_cast<const u8*>(src);
  u32 done = 0;
  while (done < len) {
    Ref<MemBuffer> buf;
    getBufferInner(buf);
    if (!buf || buf->room() == 0) {
      // A full buffer was still lent and has to go back; a null one was never lent, so there is
      // nothing to commit.
      if (buf) commitInner(0);
      break;
    }
    u32 n = std::min(buf->room(), len - done);
    Mem::copy(buf->data() + buf->position(), p + done, n);
    u32 accepted = commitInner(n);
    if (accepted == 0) break;
    // Bytes not accepted are offered again in the next round. The cap keeps done from passing len
    // should commitInner answer more than n.
    done += std::min(accepted, n);
  }
  return done;
}

// ---- compression ----

namespace {

// Everything but Z_OK and Z_STREAM_END counts as failure, including Z_BUF_ERROR, zlib's answer
// when no progress is possible. It is -5 and is logged as the unsigned value fffffffb. On failure
// ended keeps its earlier value.
bool zResult(int rc, bool& ended, const char* what) {
  if (rc == Z_OK || rc == Z_STREAM_END) {
    ended = rc == Z_STREAM_END;
    return true;
  }
  elog(kLogError)->print(what).hex().print(static_cast<u32>(rc)).endl();
  return false;
}

}  // namespace

// The braces zero the structure, which makes zlib use its default allocators. The destructor ends
// the stream only if ok_ was set.
DeflateFilter::DeflateFilter() : z_(new z_stream{}) {
  ok_ = deflateInit2_(z_, 1, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof(z_stream)) == Z_OK;
}

DeflateFilter::~DeflateFilter() {
  if (ok_) deflateEnd(z_);
  delete z_;
}

Ref<DeflateFilter> DeflateFilter::create() {
  Ref<DeflateFilter> f(new DeflateFilter());
  if (!f->ok_) {
    elog(kLogError)->print("ZLib error: deflate cannot be set up").endl();
    return nullptr;
  }
  return f;
}

// All four arguments come back advanced, also after an error. When finishing, true with ended_
// still false means that the output filled up: call again with fresh room until ended_ is set. No
// room at all is an error.
bool DeflateFilter::run(const u8*& in, u32& inLen, u8*& out, u32& outLen, bool finishing) {
  z_->next_in = const_cast<Bytef*>(in);
  z_->avail_in = inLen;
  z_->next_out = out;
  z_->avail_out = outLen;
  int rc = deflate(z_, finishing ? Z_FINISH : Z_NO_FLUSH);
  in = z_->next_in;
  inLen = z_->avail_in;
  out = z_->next_out;
  outLen = z_->avail_out;
  return zResult(rc, ended_, "ZLib error ");
}

bool DeflateFilter::process(Ref<InMemBuffer> in, Ref<MemBuffer> out, u32 maxIn) {
  if (!out) return false;
  const u8* ip = in ? in->current() : nullptr;
  u32 inLen = in ? std::min(in->left(), maxIn) : 0;
  u32 offered = inLen;
  u8* op = out->data() + out->position();
  u32 room = out->room();
  bool ok = run(ip, inLen, op, room, false);
  if (in) in->skip(offered - inLen);
  // Room left over gives the new position: with capacity 100, position 40 and 25 bytes left by
  // zlib, it becomes 75, so 35 bytes were added.
  out->setPosition(out->capacity() - room);
  return ok;
}

bool DeflateFilter::finish(Ref<MemBuffer> out) {
  if (!out) return false;
  const u8* ip = nullptr;
  u32 inLen = 0;
  u8* op = out->data() + out->position();
  u32 room = out->room();
  bool ok = run(ip, inLen, op, room, true);
  out->setPosition(out->capacity() - room);
  return ok;
}

// Keeps zlib's memory and the parameters chosen at set-up, so reusing a filter costs no new
// allocation.
void DeflateFilter::reset() {
  deflateReset(z_);
  ended_ = false;
}

InflateFilter::InflateFilter() : z_(new z_stream{}) {
  ok_ = inflateInit_(z_, ZLIB_VERSION, sizeof(z_stream)) == Z_OK;
}

InflateFilter::~InflateFilter() {
  if (ok_) inflateEnd(z_);
  delete z_;
}

Ref<InflateFilter> InflateFilter::create() {
  Ref<InflateFilter> f(new InflateFilter());
  if (!f->ok_) {
    elog(kLogError)->print("Decompression error: inflate cannot be set up").endl();
    return nullptr;
  }
  return f;
}

bool InflateFilter::step(Ref<InMemBuffer>& in, Ref<MemBuffer>& out, u32 maxIn, int flush) {
  if (!out) return false;
  u32 inLen = in ? std::min(in->left(), maxIn) : 0;
  z_->next_in = in ? const_cast<Bytef*>(in->current()) : nullptr;
  z_->avail_in = inLen;
  z_->next_out = out->data() + out->position();
  z_->avail_out = out->room();
  int rc = inflate(z_, flush);
  // Input that zlib did not take stays unread in the window and can be offered again.
  if (in) in->skip(inLen - z_->avail_in);
  out->setPosition(out->capacity() - z_->avail_out);
  return zResult(rc, ended_, "Decompression error #");
}

bool InflateFilter::process(Ref<InMemBuffer> in, Ref<MemBuffer> out, u32 maxIn) {
  return step(in, out, maxIn, Z_NO_FLUSH);
}

bool InflateFilter::finish(Ref<MemBuffer> out) {
  Ref<InMemBuffer> none;
  // With nothing left to put out before the end of the stream, zlib reports Z_BUF_ERROR and this
  // answers false.
  return step(none, out, 0, Z_SYNC_FLUSH);
}

void InflateFilter::reset() {
  inflateReset(z_);
  ended_ = false;
}

}  // namespace Orvane14
