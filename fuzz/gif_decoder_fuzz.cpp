// GIF files as outside input: a picture from the host is decoded by the
// same code as the embedded ones. Beside memory errors, a finding is a
// decoder whose frames differ in size, exceed the largest screen taken,
// hold a pixel neither transparent nor opaque, or whose frame count and
// frames disagree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/gui/graphic.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ref<GifDecoder> d = GifFilterFactory::create()->decoderOf(
      std::string_view(reinterpret_cast<const char*>(data), size), RemoteBitmapFactory::create());
  if (!d) return 0;
  const u32 count = d->frameCount();
  if (count == 0) std::abort();
  Ref<Image> first = d->frame(0);
  if (!first || first->width() == 0 || first->height() == 0 || first->width() > 4096 || first->height() > 4096)
    std::abort();
  for (u32 i = 0; i < count; ++i) {
    Ref<Image> f = d->nextFrame();
    if (!f || f != d->frame(i) || f->width() != first->width() || f->height() != first->height()) std::abort();
    for (u32 y = 0; y < f->height(); ++y)
      for (u32 x = 0; x < f->width(); ++x) {
        const u32 alpha = f->pixel(x, y) >> 24;
        if (alpha != 0 && alpha != 0xFF) std::abort();
      }
  }
  if (d->nextFrame() || d->frame(count)) std::abort();
  return 0;
}
