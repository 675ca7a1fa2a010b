// Pictures, bitmap fonts, GIF decoding and keyboard layouts of the windowed
// mode.
//
// These are stand-ins until the window toolkit exists: they load nothing,
// so every picture and font comes back null and the program's references
// stay empty, which the command line, the only mode served so far, never
// reads. Each file asked for is recorded, in order, so that the loading
// order can be checked.
#pragma once

#include <string>
#include <vector>

#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

class Image : public virtual Object {
 public:
  virtual u32 width() const = 0;
  virtual u32 height() const = 0;
};

class Font : public virtual Object {
 public:
  virtual u32 height() const = 0;
  virtual u32 textWidth(const Ref<String>& text) const = 0;
};

// Makes the bitmaps that a decoder fills.
class RemoteBitmapFactory : public virtual Object {
 public:
  static Ref<RemoteBitmapFactory> create();

 private:
  RemoteBitmapFactory() = default;
};

// Decodes the frames of one GIF file in order.
class GifDecoder : public virtual Object {
 public:
  // The next frame's image, null when there are no more.
  virtual Ref<Image> nextFrame() = 0;
};

class GifFilterFactory : public virtual Object {
 public:
  static Ref<GifFilterFactory> create();
  // A decoder of the named file whose frames are made by `bitmaps`; null
  // when the file cannot be read.
  Ref<GifDecoder> decoder(const Ref<String>& file, const Ref<RemoteBitmapFactory>& bitmaps);

 private:
  GifFilterFactory() = default;
};

struct WinFont {
  // The bitmap font of that file, null when it cannot be loaded.
  static Ref<Font> create(const Ref<String>& file);
};

struct Keyboard {
  // Loads a keyboard layout; false when there is none of that name.
  static bool loadMap(const Ref<String>& path);
};

// The files asked for so far (pictures, fonts, keyboard layouts), in order.
std::vector<std::string> graphicRequests();
void clearGraphicRequests();

}  // namespace Orvane14
