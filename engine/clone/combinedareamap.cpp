#include "engine/clone/combinedareamap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/fat/fatoffsetprovider.h"
#include "engine/fs/serializable.h"
#include "engine/ntfs/ntfsdefrag.h"

namespace Orvane14 {

namespace {

// Nested maps are only ever two deep in a clone (a shift over a scheme);
// the bound keeps a damaged record from recursing without end.
constexpr u32 kMaxNesting = 8;

}  // namespace

Ref<OffsetProvider> createStoredFileSystemProvider(u32 tag) {
  if (tag == kTagFatProvider) return FATOffsetProvider::createEmpty();
  if (tag == kTagNtfsDefragProvider) return ntfsmodel::NtfsDefragOffsetProvider::createEmpty();
  return nullptr;
}

namespace {

class BytesOut : public OutStrm {
 public:
  u32 write(const void* buffer, u32 len) override {
    const u8* p = static_cast<const u8*>(buffer);
    bytes.insert(bytes.end(), p, p + len);
    return len;
  }
  std::vector<u8> bytes;
};

class BytesIn : public InStrm {
 public:
  explicit BytesIn(const std::vector<u8>& bytes) : bytes_(bytes) {}
  u32 read(void* buffer, u32 len) override {
    const size_t n = std::min<size_t>(len, bytes_.size() - pos_);
    if (n != 0) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<u32>(n);
  }

 private:
  const std::vector<u8>& bytes_;
  size_t pos_ = 0;
};

}  // namespace

Ref<OffsetProvider> copyStoredFileSystemProvider(const Ref<OffsetProvider>& provider) {
  if (!provider) return nullptr;
  Ref<OffsetProvider> copy = createStoredFileSystemProvider(provider->typeTag());
  if (!copy) return nullptr;
  Ref<BytesOut> out(new BytesOut());
  if (!provider->save(Ref<OutStrm>(out))) return nullptr;
  if (!copy->load(Ref<InStrm>(new BytesIn(out->bytes)))) return nullptr;
  return copy;
}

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
  return writeObject(first_, out) && writeObject(second_, out);
}

bool CombinedAreaMap::load(Ref<InStrm> in) {
  if (!in) return false;
  return loadNested(*in, 0);
}

bool CombinedAreaMap::loadNested(InStrm& in, u32 depth) {
  Ref<InStrm> inner(&in);
  Ref<OffsetProvider> loaded[2];
  for (Ref<OffsetProvider>& slot : loaded) {
    RecordHeader header;
    if (!readRecordHeader(in, &header)) return false;
    const u32 tag = header.tag;
    Ref<RecordInStrm> record = RecordInStrm::create(inner, header.length);
    Ref<OffsetProvider> provider;
    bool ok = false;
    if (tag == kTagShiftProvider) {
      provider = ShiftOffsetProvider::create(0);
      ok = provider->load(record);
    } else if (tag == kTagCombinedAreaMap && depth + 1 < kMaxNesting) {
      Ref<CombinedAreaMap> nested(new CombinedAreaMap(nullptr, nullptr));
      ok = nested->loadNested(*record, depth + 1);
      provider = nested;
    } else {
      provider = createStoredFileSystemProvider(tag);
      ok = provider && provider->load(record);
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
