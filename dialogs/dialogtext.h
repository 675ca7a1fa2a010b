// The two fonts the copy dialogs write with: the resources' bold and normal
// seven-pixel fonts, or the toolkit's own while those are not loaded.
#pragma once

#include "app/resources.h"
#include "platform/gui/graphic.h"

namespace Orvane14 {

inline Ref<Font> boldFont() { return Res::fontB7 ? Res::fontB7 : WinFont::standardBold(); }
inline Ref<Font> normalFont() { return Res::fontN7 ? Res::fontN7 : WinFont::standard(); }

}  // namespace Orvane14
