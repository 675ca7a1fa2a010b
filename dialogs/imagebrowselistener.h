// How the image directory browser hands its result back to the page that
// opened it: the directory chosen, the file name typed or picked, and the
// enumerator and entries it was looking at.
#pragma once

#include "imaging/places/imagedescriptor.h"

namespace Orvane14 {

class ImageBrowseListener : public virtual Object {
 public:
  // The browser passes 1 and 0 as the first two values.
  virtual void browseEvent(u32 first, u32 second, Ref<FileNameSet> path, Ref<String> fileName,
                           Ref<ImageEnumerator> enumerator, Ref<ImageDescriptorList> entries) = 0;
};

}  // namespace Orvane14
