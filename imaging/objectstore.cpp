#include "imaging/objectstore.h"

#include <algorithm>

#include "engine/fat/fatoffsetprovider.h"
#include "platform/core/le.h"
#include "engine/ntfs/ntfsdefrag.h"
#include "imaging/imageheader.h"
#include "imaging/streamdescriptor.h"

namespace Orvane14 {

namespace {
constexpr u32 kSkipPiece = 512;
// Sets nest in sets and descriptors in headers; no image written by this
// system nests deeper than a few levels. The bound keeps a crafted file
// from recursing the stack away.
constexpr u32 kMaxNesting = 16;
thread_local u32 nesting = 0;

class SetEnumerator : public ObjectEnumerator {
 public:
  explicit SetEnumerator(std::vector<Ref<Serializable>> items) : items_(std::move(items)) {}
  Ref<Serializable> current() override { return i_ < items_.size() ? items_[i_] : nullptr; }
  void next() override {
    if (i_ < items_.size()) ++i_;
  }
  bool hasMore() override { return i_ < items_.size(); }

 private:
  std::vector<Ref<Serializable>> items_;
  size_t i_ = 0;
};
}  // namespace

// ---- records ----

bool writeTag(u32 tag, const void* data, u32 length, const Ref<OutStrm>& s) {
  if (!s) return false;
  u8 h[8];
  le::put32(h, tag);
  le::put32(h + 4, length);
  if (s->write(h, sizeof h) != sizeof h) return false;
  return length == 0 || (data && s->write(data, length) == length);
}

bool readU32(const Ref<InStrm>& s, u32* out) {
  u8 b[4];
  if (!s || !readFully(*s, b, sizeof b)) return false;
  *out = le::get32(b);
  return true;
}

u32 readU32(const Ref<InStrm>& s) {
  u32 v = 0;
  return readU32(s, &v) ? v : 0;
}

Ref<ByteCounter> ByteCounter::create() { return Ref<ByteCounter>(new ByteCounter()); }

u32 ByteCounter::write(const void*, u32 len) {
  count_ += len;
  return len;
}

Ref<RecordInStrm> RecordInStrm::create(Ref<InStrm> inner, u32 size) {
  return Ref<RecordInStrm>(new RecordInStrm(std::move(inner), size));
}

u32 RecordInStrm::read(void* buffer, u32 len) {
  u32 want = std::min(len, left_);
  if (want == 0) return 0;
  u32 n = inner_->read(buffer, want);
  if (n > want) return 0;  // a stream that claims more than asked is broken
  left_ -= n;
  return n;
}

bool RecordInStrm::skipRest() {
  u8 scratch[kSkipPiece];
  while (left_ > 0) {
    if (read(scratch, std::min<u32>(left_, kSkipPiece)) == 0) return false;
  }
  return true;
}

bool writeObject(const Ref<Serializable>& object, const Ref<OutStrm>& s) {
  if (!object || !s) return false;
  Ref<ByteCounter> counter = ByteCounter::create();
  if (!object->save(counter) || counter->bytes() >= kAllOnes32) return false;
  u8 h[kObjectRecordBytes];
  le::put32(h, object->typeTag());
  le::put32(h + 4, counter->count());
  if (s->write(h, sizeof h) != sizeof h) return false;
  return object->save(s);
}

ObjectRead readObjectRecord(const Ref<InStrm>& s, Ref<Serializable>& out) {
  out = nullptr;
  u8 h[kObjectRecordBytes];
  if (!s || !readFully(*s, h, sizeof h)) return ObjectRead::kBroken;
  u32 tag = le::get32(h);
  Ref<RecordInStrm> record = RecordInStrm::create(s, le::get32(h + 4));
  if (nesting >= kMaxNesting) return ObjectRead::kBroken;
  Ref<Serializable> object = StreamFilterRegistry::instance().lookup(tag);
  bool loaded = false;
  if (object) {
    ++nesting;
    loaded = object->load(record);
    --nesting;
  }
  if (!record->skipRest()) return ObjectRead::kBroken;
  if (!loaded) return ObjectRead::kSkipped;
  out = std::move(object);
  return ObjectRead::kLoaded;
}

bool readObject(const Ref<InStrm>& s, Ref<Serializable>& out) {
  return readObjectRecord(s, out) == ObjectRead::kLoaded;
}

// ---- sets ----

Ref<ObjectSet> ObjectSet::create() { return Ref<ObjectSet>(new ObjectSet()); }

bool ObjectSet::save(Ref<OutStrm> out) {
  if (!out) return false;
  u8 c[4];
  le::put32(c, static_cast<u32>(objects_.size()));
  if (out->write(c, sizeof c) != sizeof c) return false;
  for (auto& [tag, object] : objects_)
    if (!writeObject(object, out)) return false;
  return true;
}

bool ObjectSet::load(Ref<InStrm> in) {
  u32 n = 0;
  if (!readU32(in, &n)) return false;
  // Every record takes at least its 8 header bytes, so a count larger than
  // the stream ends at the first record that is not there.
  std::multimap<u32, Ref<Serializable>> loaded;
  for (u32 i = 0; i < n; ++i) {
    Ref<Serializable> object;
    ObjectRead r = readObjectRecord(in, object);
    if (r == ObjectRead::kBroken) return false;
    if (r == ObjectRead::kLoaded) loaded.emplace(object->typeTag(), object);
  }
  objects_ = std::move(loaded);
  return true;
}

Ref<Serializable> ObjectSet::get(u32 tag, u32 index) {
  if (tag == 0) {
    if (index >= objects_.size()) return nullptr;
    auto it = objects_.begin();
    std::advance(it, index);
    return it->second;
  }
  auto [lo, hi] = objects_.equal_range(tag);
  for (; lo != hi; ++lo, --index)
    if (index == 0) return lo->second;
  return nullptr;
}

u32 ObjectSet::add(Ref<Serializable> object) {
  if (!object) return kAllOnes32;
  u32 tag = object->typeTag();
  u32 index = static_cast<u32>(objects_.count(tag));
  objects_.emplace(tag, std::move(object));  // after the equal ones
  return index;
}

u32 ObjectSet::count(u32 tag) {
  return static_cast<u32>(tag == 0 ? objects_.size() : objects_.count(tag));
}

Ref<ObjectEnumerator> ObjectSet::createEnumerator() {
  std::vector<Ref<Serializable>> items;
  for (auto& [tag, object] : objects_) items.push_back(object);
  return Ref<ObjectEnumerator>(new SetEnumerator(std::move(items)));
}

// ---- registry ----

StreamFilterRegistry& StreamFilterRegistry::instance() {
  // Built on first use and kept for the life of the process.
  static StreamFilterRegistry* registry = new StreamFilterRegistry();
  return *registry;
}

StreamFilterRegistry::StreamFilterRegistry() {
  // The FAT ('OFOP') and NTFS ('ONDP') offset providers are stored objects
  // too and join this table with their engines. Shift providers ('OCOP')
  // and combined maps ('OOPC') are deliberately absent: an image reader
  // skips them, the restore builds its own.
  entries_.emplace_back(kTagObjectSet, [] { return Ref<Serializable>(ObjectSet::create()); });
  entries_.emplace_back(kTagImageHeader, [] { return Ref<Serializable>(ImageHeader::create()); });
  entries_.emplace_back(kTagStreamDescriptor, [] { return Ref<Serializable>(StreamDescriptor::create()); });
  entries_.emplace_back(kTagFatProvider, [] { return Ref<Serializable>(FATOffsetProvider::createEmpty()); });
  entries_.emplace_back(kTagNtfsDefragProvider, [] { return Ref<Serializable>(ntfsmodel::NtfsDefragOffsetProvider::createEmpty()); });
}

Ref<Serializable> StreamFilterRegistry::lookup(u32 tag) const {
  for (const auto& [t, factory] : entries_)
    if (t == tag) return factory();
  return nullptr;
}

}  // namespace Orvane14
