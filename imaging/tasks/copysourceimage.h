// An image as a copy source: its areas are the image's stored streams, its
// first sector is the one stored in its first stream, and it can be
// defragmented when a stream carries a defragmenting offset provider.
#pragma once

#include "engine/fs/copysource.h"
#include "imaging/places/fileaccessor.h"
#include "imaging/places/imagestore.h"

namespace Orvane14 {

inline constexpr char kDefaultImageFolder[] = "Vortaly Images";

class CopySourceImageImpl : public CopySourceImage {
 public:
  // Over an accessor that is already made (the creation functions make it
  // from a medium or a drive). Null when the image cannot be opened.
  static Ref<CopySourceImageImpl> create(Ref<FileAccessorFactory> factory, Ref<Medium> medium, u32 driveNumber,
                                         Ref<String> imageName, Ref<String> folder);

  Ref<TList<AreaInfo>> analyzeAreas() override;
  bool isAligned() override;
  bool canDefrag() override;
  void setElement(s32 element) override { element_ = static_cast<u32>(element); }
  Ref<Medium> medium() override { return medium_; }
  u32 driveNumber() override { return driveNumber_; }
  Ref<String> imageName() override { return imageName_; }
  Ref<String> folder() override { return folder_; }
  u32 element() override { return element_; }
  Ref<ImageFile> image() const { return image_; }

 private:
  CopySourceImageImpl() = default;
  void readFirstSector();

  Ref<Medium> medium_;
  u32 driveNumber_ = kAllOnes32;
  Ref<String> imageName_;
  Ref<ImageFile> image_;
  u32 element_ = kAllOnes32;
  Ref<String> folder_;
  Ref<FileAccessorFactory> factory_;
};

}  // namespace Orvane14
