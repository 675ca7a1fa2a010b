// The header file of an image directory ("IMGC"): name, creator, comment,
// date of creation, one stream descriptor per stream and the sector size
// of the source. Layout in imaging/format/imageformat.h.
#pragma once

#include <vector>

#include "imaging/format/streamdescriptor.h"

namespace Orvane14 {

struct ImageDateFields {
  u8 day = 0;
  u8 month = 0;
  u16 year = 0;
  u8 hour = 0;
  u8 minute = 0;
  u8 second = 0;
  bool operator==(const ImageDateFields& o) const = default;
};

class ImageHeader : public Serializable {
 public:
  // Empty: no name, empty creator and comment, no streams, sector size 512.
  static Ref<ImageHeader> create();
  // Dated now, from the real-time clock.
  static Ref<ImageHeader> create(Ref<String> name, Ref<String> creator, Ref<String> comment,
                                 u32 originalSectorSize);

  bool save(Ref<OutStrm> out) override;
  // Replaces everything, or changes nothing and answers false: a header
  // that is cut short, has a record of the wrong size or a stream
  // descriptor that does not load is refused.
  bool load(Ref<InStrm> in) override;
  u32 typeTag() override { return kTagImageHeader; }

  void addStream(Ref<StreamDescriptor> stream);
  // Every stream of that name.
  void removeStream(const Ref<String>& name);
  u32 streamCount() const noexcept { return static_cast<u32>(streams_.size()); }
  // Null past the end.
  Ref<StreamDescriptor> stream(u32 i) const { return i < streams_.size() ? streams_[i] : nullptr; }

  Ref<String> name() const { return name_; }
  Ref<String> creator() const { return creator_; }
  Ref<String> comment() const { return comment_; }
  const ImageDateFields& date() const noexcept { return date_; }
  void setDate(const ImageDateFields& d) noexcept { date_ = d; }
  u32 originalSectorSize() const noexcept { return originalSectorSize_; }

 private:
  ImageHeader() = default;
  bool loadFrom(const Ref<InStrm>& in);

  Ref<String> creator_ = String::create();
  Ref<String> comment_ = String::create();
  Ref<String> name_;
  std::vector<Ref<StreamDescriptor>> streams_;
  ImageDateFields date_;
  u32 originalSectorSize_ = 512;
};

}  // namespace Orvane14
