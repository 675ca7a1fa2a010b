// The object-serialisation scheme of image headers: serializable objects
// stored as tagged records (engine/fs/serializable.h), collections of them
// (ObjectSet), and the process-wide registry that turns a tag read from a
// file back into a new object.
//
// Every record is read through a window of exactly its size: an object's
// load can never read into the next record, and whatever it leaves is
// skipped, so that the reader stays in step.
#pragma once

#include <map>
#include <vector>

#include "engine/fs/offsetprovider.h"
#include "imaging/format/imageformat.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

class ObjectEnumerator : public virtual Object {
 public:
  virtual Ref<Serializable> current() = 0;
  virtual void next() = 0;
  virtual bool hasMore() = 0;
};

class ObjectContainer : public Serializable {
 public:
  // The index-th object under `tag` (0: of any tag, in iteration order);
  // null when there is none.
  virtual Ref<Serializable> get(u32 tag, u32 index) = 0;
  // Files the object under its own tag, after those already there; answers
  // its index among them.
  virtual u32 add(Ref<Serializable> object) = 0;
  // Objects under `tag`, or all of them for 0.
  virtual u32 count(u32 tag) = 0;
  virtual Ref<ObjectEnumerator> createEnumerator() = 0;
};

// An ordered multimap from type tag to object: equal tags keep their order
// of addition, iteration runs by ascending tag.
class ObjectSet : public ObjectContainer {
 public:
  static Ref<ObjectSet> create();

  // u32 count, then one tagged record per object.
  bool save(Ref<OutStrm> out) override;
  // Replaces the content. Objects of unknown type, or whose content does
  // not load, are passed over; a count that the records do not fill (the
  // stream ends first) fails the load.
  bool load(Ref<InStrm> in) override;
  u32 typeTag() override { return kTagObjectSet; }

  Ref<Serializable> get(u32 tag, u32 index) override;
  u32 add(Ref<Serializable> object) override;
  u32 count(u32 tag) override;
  Ref<ObjectEnumerator> createEnumerator() override;

 private:
  ObjectSet() = default;
  std::multimap<u32, Ref<Serializable>> objects_;
};

u32 readU32(const Ref<InStrm>& s);
bool readU32(const Ref<InStrm>& s, u32* out);

// How reading a tagged record went.
enum class ObjectRead {
  kLoaded,   // a registered object, loaded from its record
  kSkipped,  // unknown type or content that did not load: the record was passed over whole
  kBroken,   // the record is cut short or nested too deep: nothing after it can be trusted
};
ObjectRead readObjectRecord(const Ref<InStrm>& s, Ref<Serializable>& out);
// True only for kLoaded; `out` is then the object, otherwise null.
bool readObject(const Ref<InStrm>& s, Ref<Serializable>& out);

// Type tag -> new empty object, for the types an image may store.
class StreamFilterRegistry : public virtual Object {
 public:
  using Factory = Ref<Serializable> (*)();
  static StreamFilterRegistry& instance();
  // A new object of that type; null for a tag that is not registered.
  Ref<Serializable> lookup(u32 tag) const;

 private:
  StreamFilterRegistry();
  std::vector<std::pair<u32, Factory>> entries_;
};

}  // namespace Orvane14
