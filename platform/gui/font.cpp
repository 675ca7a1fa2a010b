#include "platform/gui/graphic.h"

namespace Orvane14 {

Ref<Font> WinFont::create(const Ref<String>& file) {
  recordGraphicRequest(file);
  return nullptr;
}

Ref<Font> WinFont::standard() { return nullptr; }
Ref<Font> WinFont::standardBold() { return nullptr; }

}  // namespace Orvane14
