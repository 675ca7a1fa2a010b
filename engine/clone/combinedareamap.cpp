#include "engine/clone/combinedareamap.h"

#include <algorithm>

#include "engine/le.h"

namespace Orvane14 {

namespace {

// Nested maps are only ever two deep in a clone (a shift over a scheme);
// the bound keeps a damaged record from recursing without end.
constexpr u32 kMaxNesting = 8;
constexpr u32 kRecordHeaderBytes = 8;  // u32 tag, u32 size
constexpr u32 kSkipPiece = 512;

// Measures what a provider's save writes, so that the record's size can go
// in front of it.
class ByteCounter : public OutStrm {
 public:
  static Ref<ByteCounter> create() { return Ref<ByteCounter>(new ByteCounter()); }
  u32 write(const void*, u32 len) override {
    bytes_ += len;
    return len;
  }
  u64 bytes() const noexcept { return bytes_; }

 private:
  ByteCounter() = default;
  u64 bytes_ = 0;
};

// The `size` bytes of one record's content: a provider's load cannot read
// into the next record, and what it leaves is skipped afterwards.
class RecordInStrm : public InStrm {
 public:
  static Ref<RecordInStrm> create(Ref<InStrm> inner, u32 size) {
    return Ref<RecordInStrm>(new RecordInStrm(std::move(inner), size));
  }
  u32 read(void* buffer, u32 len) override {
    u32 n = inner_->read(buffer, std::min(len, left_));
    if (n > std::min(len, left_)) return 0;  // a stream that claims more than asked is broken
    left_ -= n;
    return n;
  }
  // Reads and drops the rest; false when the stream ends first.
  bool skipRest() {
    u8 scratch[kSkipPiece];
    while (left_ > 0) {
      if (read(scratch, std::min<u32>(left_, kSkipPiece)) == 0) return false;
    }
    return true;
  }

 private:
  RecordInStrm(Ref<InStrm> inner, u32 size) : inner_(std::move(inner)), left_(size) {}
  Ref<InStrm> inner_;
  u32 left_;
};

bool writeTagged(const Ref<OffsetProvider>& provider, const Ref<OutStrm>& out) {
  if (!provider) return false;
  Ref<ByteCounter> counter = ByteCounter::create();
  if (!provider->save(counter) || counter->bytes() > kAllOnes32) return false;
  u8 header[kRecordHeaderBytes];
  le::put32(header, provider->typeTag());
  le::put32(header + 4, static_cast<u32>(counter->bytes()));
  if (out->write(header, sizeof header) != sizeof header) return false;
  return provider->save(out);
}

}  // namespace

Ref<OffsetProvider> CombinedAreaMap::combine(Ref<OffsetProvider> first, Ref<OffsetProvider> second) {
  if (!first) return second;
  if (!second) return first;
  return Ref<OffsetProvider>(new CombinedAreaMap(std::move(first), std::move(second)));
}

OffsetMapping CombinedAreaMap::map(u64 sector) {
  // A side that is missing (only while a load is under way) moves nothing.
  OffsetMapping a = first_ ? first_->map(sector) : OffsetMapping{0, kAllOnes64};
  OffsetMapping b = second_ ? second_->map(sector) : OffsetMapping{0, kAllOnes64};
  u64 count = std::min(a.count, b.count);
  if (a.delta == kNotCopied || b.delta == kNotCopied) return {kNotCopied, count};
  // A sum past the 64-bit range is no sector of any device.
  s64 sum = 0;
  if (__builtin_add_overflow(a.delta, b.delta, &sum) || sum == kNotCopied) return {kNotCopied, count};
  return {sum, count};
}

bool CombinedAreaMap::save(Ref<OutStrm> out) {
  if (!out) return false;
  return writeTagged(first_, out) && writeTagged(second_, out);
}

bool CombinedAreaMap::load(Ref<InStrm> in) {
  if (!in) return false;
  return loadNested(*in, 0);
}

bool CombinedAreaMap::loadNested(InStrm& in, u32 depth) {
  Ref<InStrm> inner(&in);
  Ref<OffsetProvider> loaded[2];
  for (Ref<OffsetProvider>& slot : loaded) {
    u8 header[kRecordHeaderBytes];
    if (!readFully(in, header, sizeof header)) return false;
    u32 tag = le::get32(header);
    Ref<RecordInStrm> record = RecordInStrm::create(inner, le::get32(header + 4));
    Ref<OffsetProvider> provider;
    bool ok = false;
    if (tag == kTagShiftProvider) {
      provider = ShiftOffsetProvider::create(0);
      ok = provider->load(record);
    } else if (tag == kTagCombinedAreaMap && depth + 1 < kMaxNesting) {
      Ref<CombinedAreaMap> nested(new CombinedAreaMap(nullptr, nullptr));
      ok = nested->loadNested(*record, depth + 1);
      provider = nested;
    }
    // An unknown record is passed over whole, so that a caller reading
    // further records of the stream stays in step, and the load fails.
    if (!record->skipRest() || !ok) return false;
    slot = std::move(provider);
  }
  first_ = std::move(loaded[0]);
  second_ = std::move(loaded[1]);
  return true;
}

}  // namespace Orvane14
