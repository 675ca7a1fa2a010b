// The description of one stream of an image inside its header: the
// stream's name (also its data file's name), where it starts on the
// source, its sizes, its type, whether it is finished, and the objects
// stored with it (the offset providers a restore needs).
#pragma once

#include <vector>

#include "imaging/format/objectstore.h"
#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

class ImageHeader;

// The blocks of a stream that its source could not give (stored as
// zeros): how many, and where, as inclusive ranges of the stream's block
// numbers in ascending order. The list may be shorter than the count says
// (only so many ranges are kept); the count is always whole.
struct UnreadableBlocks {
  u64 count = 0;
  std::vector<std::pair<u64, u64>> ranges;
  bool operator==(const UnreadableBlocks&) const = default;
};

class StreamDescriptor : public ObjectContainer {
 public:
  // All numbers 0, no name, incomplete.
  static Ref<StreamDescriptor> create();
  static Ref<StreamDescriptor> create(Ref<String> name);

  // The records of the descriptor, ending with the end record.
  bool save(Ref<OutStrm> out) override;
  // Reads records up to the end record. A stream that ends at a record
  // boundary before it loads with incomplete set (endSeen() false).
  bool load(Ref<InStrm> in) override;
  u32 typeTag() override { return kTagStreamDescriptor; }

  Ref<Serializable> get(u32 tag, u32 index) override { return objects_->get(tag, index); }
  u32 add(Ref<Serializable> object) override { return objects_->add(std::move(object)); }
  u32 count(u32 tag) override { return objects_->count(tag); }
  Ref<ObjectEnumerator> createEnumerator() override { return objects_->createEnumerator(); }

  // Stream filters are never stored by this system; always null.
  Ref<Serializable> filter(u32 i);
  // The original sector size of the header holding the descriptor, or 512.
  u32 originalSectorSize();

  Ref<String> name() const { return name_; }
  u64 length() const noexcept { return length_; }
  u64 start() const noexcept { return start_; }
  u64 blockCount() const noexcept { return blockCount_; }
  u32 streamType() const noexcept { return streamType_; }
  u64 highestBlock() const noexcept { return highestBlock_; }
  bool incomplete() const noexcept { return incomplete_; }
  const UnreadableBlocks& unreadable() const noexcept { return unreadable_; }
  // Whether the last load met the end record.
  bool endSeen() const noexcept { return endSeen_; }

  void setName(Ref<String> name) { name_ = std::move(name); }
  void setLength(u64 v) noexcept { length_ = v; }
  void setStart(u64 v) noexcept { start_ = v; }
  void setBlockCount(u64 v) noexcept { blockCount_ = v; }
  void setStreamType(u32 v) noexcept { streamType_ = v; }
  void setHighestBlock(u64 v) noexcept { highestBlock_ = v; }
  void setComplete() noexcept { incomplete_ = false; }
  // Keeps at most kMaxUnreadableRanges ranges.
  void setUnreadable(UnreadableBlocks u);
  void setIncomplete() noexcept { incomplete_ = true; }
  Ref<ObjectSet> objects() const { return objects_; }

 private:
  friend class ImageHeader;

  explicit StreamDescriptor(Ref<String> name) : name_(std::move(name)) {}
  void setHeader(const Ref<ImageHeader>& header);

  Ref<ObjectSet> objects_ = ObjectSet::create();
  u64 length_ = 0;
  Ref<String> name_;
  u64 start_ = 0;
  u64 blockCount_ = 0;
  u32 streamType_ = 0;
  u64 highestBlock_ = 0;
  UnreadableBlocks unreadable_;
  bool incomplete_ = true;
  bool endSeen_ = false;
  WeakRef<ImageHeader> header_;
};

}  // namespace Orvane14
