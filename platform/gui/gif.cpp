#include "platform/gui/graphic.h"

namespace Orvane14 {

Ref<RemoteBitmapFactory> RemoteBitmapFactory::create() { return Ref<RemoteBitmapFactory>(new RemoteBitmapFactory()); }

Ref<GifFilterFactory> GifFilterFactory::create() { return Ref<GifFilterFactory>(new GifFilterFactory()); }

Ref<GifDecoder> GifFilterFactory::decoder(const Ref<String>& file, const Ref<RemoteBitmapFactory>&) {
  recordGraphicRequest(file);
  return nullptr;
}

Ref<GifDecoder> GifFilterFactory::decoderOf(std::string_view, const Ref<RemoteBitmapFactory>&) { return nullptr; }

}  // namespace Orvane14
