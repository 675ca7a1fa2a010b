// Offset providers: where each sector of a source volume lands on a target.
//
// A copy asks its provider for the sector it is at and gets back a shift and
// how many sectors that shift holds for; it copies that run and asks again
// at the first sector after it. Providers are stored in image headers, so
// every provider is also a serializable object with a four-character tag.
#pragma once

#include "engine/fs/serializable.h"
#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

// A four-character tag with its first character in the most significant
// byte, the form in which tags are compared and stored ('OCOP' = 0x4F434F50).
constexpr u32 fourCharTag(const char (&t)[5]) noexcept {
  return (static_cast<u32>(static_cast<u8>(t[0])) << 24) | (static_cast<u32>(static_cast<u8>(t[1])) << 16) |
         (static_cast<u32>(static_cast<u8>(t[2])) << 8) | static_cast<u32>(static_cast<u8>(t[3]));
}

inline constexpr u32 kTagShiftProvider = fourCharTag("OCOP");
inline constexpr u32 kTagFatProvider = fourCharTag("OFOP");
inline constexpr u32 kTagNtfsDefragProvider = fourCharTag("ONDP");
inline constexpr u32 kTagCombinedAreaMap = fourCharTag("OOPC");

// One answer of a provider: target sector = source sector + delta for the
// `count` sectors from the sector asked.
struct OffsetMapping {
  s64 delta;
  u64 count;  // all ones: up to the end
};

class OffsetProvider : public Serializable {
 public:
  // The delta of sectors that are not copied (unused, or past the target).
  static constexpr s64 kNotCopied = 0x7FFFFFFFFFFFFFFF;

  // `sector` counts from the start of the source volume.
  virtual OffsetMapping map(u64 sector) = 0;
};

// The providers of the file-system engines that compact or defragment a
// volume while it is copied.
class DefragOffsetProvider : public OffsetProvider {
 public:
  // Sectors that the compacted volume needs.
  virtual u64 requiredSectors() = 0;
  // The largest target size the provider supports.
  virtual u64 sectorCeiling() = 0;
  // The size of the target the copy goes to.
  virtual void setSectorLimit(u64 sectors) = 0;
};

// Progress of a long step that runs on a task thread (resizing, fixing up a
// target) while the application polls the task.
class ProgressSink : public virtual Object {
 public:
  virtual void setTotal(u32 total) = 0;
  virtual u32 total() = 0;
  virtual void setDone(u32 done) = 0;
  virtual u32 done() = 0;
};

// The after-copy repair of a target that was written through a provider
// which moved file-system structures.
class TargetFixup : public virtual Object {
 public:
  // `target` shows the target volume with its first sector at block 0;
  // `progress` may be null.
  virtual bool fixupTarget(Ref<BlockDev> target, Ref<ProgressSink> progress) = 0;
};

// The whole volume shifted by a fixed number of sectors.
class ShiftOffsetProvider : public OffsetProvider {
 public:
  static Ref<OffsetProvider> create(s64 delta);

  // The 8 bytes of the delta, little-endian.
  bool save(Ref<OutStrm> out) override;
  bool load(Ref<InStrm> in) override;
  u32 typeTag() override { return kTagShiftProvider; }
  OffsetMapping map(u64 sector) override;

 private:
  explicit ShiftOffsetProvider(s64 delta) : delta_(delta) {}
  s64 delta_;
};

}  // namespace Orvane14
