// GIF files decoded with giflib, every frame composed onto the file's
// logical screen as its disposal rules say, so that frame i is the picture
// a viewer shows at that point of the animation.
//
// A GIF may come from the host, so it is outside input: every size, count
// and colour index read from it is bounded before use, and a file that
// breaks off or goes wrong keeps only the frames decoded whole before that
// point (none at all gives a null decoder).
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/filesys/file.h"
#include "platform/gui/graphic.h"
#include "platform/stream/emb.h"

namespace Orvane14 {

namespace {

// The largest logical screen taken, per side: the program's pictures are a
// few hundred pixels, and a bigger declared size is either a fault or an
// attempt to make the decoder allocate.
constexpr u32 kMaxScreenSide = 4096;
// Frames taken from one file; the rest are left unread.
constexpr u32 kMaxFrames = 1024;
// Composed pixels held for one file (128 MiB at 4 bytes each), and pixels
// decoded from one file's image data: the second bounds the work that a
// small file of highly compressed frames can ask for.
constexpr u64 kMaxComposedPixels = u64{1} << 25;
constexpr u64 kMaxDecodedPixels = u64{1} << 26;
// A host file larger than this is no picture of the program's.
constexpr u64 kMaxFileBytes = u64{32} << 20;

constexpr u32 kTransparent = 0;

// The disposal of a frame, from its graphic control extension: what
// becomes of its area before the next frame is drawn. Values 0, 1 and the
// undefined 4 to 7 all leave the frame in place.
enum class Disposal { keep, background, previous };

struct FrameControl {
  Disposal disposal = Disposal::keep;
  int transparent = -1;  // the colour index shown as transparent, or none
};

struct MemoryReader {
  const u8* data;
  size_t size;
  size_t pos = 0;
};

int readFromMemory(GifFileType* gif, GifByteType* out, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (len <= 0) return 0;
  size_t n = std::min(static_cast<size_t>(len), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

class GifFile {
 public:
  explicit GifFile(MemoryReader* reader) {
    int error = 0;
    gif_ = DGifOpen(reader, readFromMemory, &error);
  }
  ~GifFile() {
    if (gif_) {
      int error = 0;
      DGifCloseFile(gif_, &error);
    }
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;
  GifFileType* get() const { return gif_; }

 private:
  GifFileType* gif_ = nullptr;
};

class ComposedGif : public GifDecoder {
 public:
  static Ref<GifDecoder> create(std::vector<Ref<Image>>&& frames) {
    if (frames.empty()) return nullptr;
    return Ref<GifDecoder>(new ComposedGif(std::move(frames)));
  }
  u32 frameCount() const override { return static_cast<u32>(frames_.size()); }
  Ref<Image> frame(u32 i) override { return i < frames_.size() ? frames_[i] : nullptr; }
  Ref<Image> nextFrame() override { return next_ < frames_.size() ? frames_[next_++] : nullptr; }

 private:
  explicit ComposedGif(std::vector<Ref<Image>>&& frames) : frames_(std::move(frames)) {}
  std::vector<Ref<Image>> frames_;
  size_t next_ = 0;
};

// The frame's area on the screen: the part of its rectangle inside the
// screen, empty when it lies wholly outside.
struct Area {
  u32 left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool empty() const { return left >= right || top >= bottom; }
};

Area clipToScreen(const GifImageDesc& d, u32 screenW, u32 screenH) {
  Area a;
  a.left = std::min(static_cast<u32>(d.Left), screenW);
  a.top = std::min(static_cast<u32>(d.Top), screenH);
  a.right = static_cast<u32>(std::min<u64>(u64(d.Left) + u64(d.Width), screenW));
  a.bottom = static_cast<u32>(std::min<u64>(u64(d.Top) + u64(d.Height), screenH));
  return a;
}

void copyPixels(const Image& from, Image& to) {
  for (u32 y = 0; y < from.height(); ++y) std::memcpy(to.row(y), from.row(y), size_t{from.width()} * 4);
}

Ref<Image> copyOf(const Image& canvas) {
  Ref<Image> image = Image::create(canvas.width(), canvas.height());
  copyPixels(canvas, *image);
  return image;
}

void clearArea(Image& canvas, const Area& a) {
  if (a.empty()) return;
  for (u32 y = a.top; y < a.bottom; ++y) std::fill(canvas.row(y) + a.left, canvas.row(y) + a.right, kTransparent);
}

// The row of the image data's n-th line: interlaced images store every
// 8th row from 0, then every 8th from 4, every 4th from 2, every 2nd from 1.
u32 interlacedRow(u32 n, u32 height) {
  static constexpr u32 kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    u32 rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (n < rows) return kStart[pass] + n * kStep[pass];
    n -= rows;
  }
  return height;  // past the last line: never reached for n < height
}

// Reads the extension at the reader's position; the graphic control
// extension sets `control`, every other one is skipped.
bool readExtension(GifFileType* gif, FrameControl* control) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    GraphicsControlBlock gcb;
    if (DGifExtensionToGCB(4, block + 1, &gcb) == GIF_OK) {
      control->disposal = gcb.DisposalMode == DISPOSE_BACKGROUND ? Disposal::background
                          : gcb.DisposalMode == DISPOSE_PREVIOUS ? Disposal::previous
                                                                 : Disposal::keep;
      control->transparent = gcb.TransparentColor;
    }
  }
  while (block) {
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

std::vector<Ref<Image>> decodeFrames(std::string_view bytes) {
  std::vector<Ref<Image>> frames;
  MemoryReader reader{reinterpret_cast<const u8*>(bytes.data()), bytes.size()};
  GifFile file(&reader);
  GifFileType* gif = file.get();
  if (!gif) return frames;
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return frames;
  const u32 screenW = static_cast<u32>(gif->SWidth), screenH = static_cast<u32>(gif->SHeight);
  if (screenW > kMaxScreenSide || screenH > kMaxScreenSide) return frames;
  const u64 screenPixels = u64{screenW} * screenH;

  Ref<Image> canvas = Image::create(screenW, screenH);  // all transparent
  Ref<Image> beforeFrame;  // the canvas before a frame that is restored afterwards
  FrameControl control;
  // What the last frame asks to be done with its area before the next one.
  Disposal pending = Disposal::keep;
  Area pendingArea;
  u64 decoded = 0;
  std::vector<GifPixelType> line;

  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) break;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      if (!readExtension(gif, &control)) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) break;
    if (frames.size() >= kMaxFrames || u64(frames.size() + 1) * screenPixels > kMaxComposedPixels) break;
    if (DGifGetImageHeader(gif) != GIF_OK) break;

    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) break;
    const u32 w = static_cast<u32>(desc.Width), h = static_cast<u32>(desc.Height);
    decoded += u64{w} * h;
    if (decoded > kMaxDecodedPixels) break;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0 || map->ColorCount > 256) break;

    // Bring the canvas to what this frame is drawn over.
    if (pending == Disposal::background) {
      clearArea(*canvas, pendingArea);
    } else if (pending == Disposal::previous && beforeFrame) {
      copyPixels(*beforeFrame, *canvas);
    }
    if (control.disposal == Disposal::previous) {
      if (!beforeFrame) beforeFrame = Image::create(screenW, screenH);
      copyPixels(*canvas, *beforeFrame);
    }

    const Area area = clipToScreen(desc, screenW, screenH);
    u32 palette[256];
    for (int i = 0; i < 256; ++i) {
      const GifColorType c = i < map->ColorCount ? map->Colors[i] : GifColorType{0, 0, 0};
      palette[i] = 0xFF000000u | Color::rgb(c.Red, c.Green, c.Blue);
    }
    line.assign(w, 0);
    bool whole = true;
    for (u32 n = 0; n < h; ++n) {
      if (DGifGetLine(gif, line.data(), static_cast<int>(w)) != GIF_OK) {
        whole = false;
        break;
      }
      const u32 y = u32(desc.Top) + (desc.Interlace ? interlacedRow(n, h) : n);
      if (y < area.top || y >= area.bottom) continue;
      u32* row = canvas->row(y);
      for (u32 x = area.left; x < area.right; ++x) {
        const GifPixelType index = line[x - u32(desc.Left)];
        if (int{index} == control.transparent) continue;
        row[x] = palette[index];
      }
    }
    // A frame that breaks off is not shown half drawn; the ones before stand.
    if (!whole) break;
    frames.push_back(copyOf(*canvas));
    pending = control.disposal;
    pendingArea = area;
    control = FrameControl();
  }
  return frames;
}

bool readHostFile(const Ref<String>& name, std::string* out) {
  Ref<File> f = File::open(name, false);
  if (!f) return false;
  const u64 size = f->size();
  if (size == 0 || size > kMaxFileBytes) return false;
  out->resize(static_cast<size_t>(size));
  u64 done = 0;
  while (done < size) {
    u32 got = f->read(out->data() + done, static_cast<u32>(std::min<u64>(size - done, u64{1} << 20)));
    if (got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

Ref<RemoteBitmapFactory> RemoteBitmapFactory::create() { return Ref<RemoteBitmapFactory>(new RemoteBitmapFactory()); }

Ref<GifFilterFactory> GifFilterFactory::create() { return Ref<GifFilterFactory>(new GifFilterFactory()); }

Ref<GifDecoder> GifFilterFactory::decoder(const Ref<String>& file, const Ref<RemoteBitmapFactory>& bitmaps) {
  recordGraphicRequest(file);
  if (!file) return nullptr;
  if (Ref<EmbFile> emb = EmbFile::open(file))
    return decoderOf(std::string_view(reinterpret_cast<const char*>(emb->data()), emb->size()), bitmaps);
  std::string bytes;
  if (!readHostFile(file, &bytes)) return nullptr;
  return decoderOf(bytes, bitmaps);
}

Ref<GifDecoder> GifFilterFactory::decoderOf(std::string_view bytes, const Ref<RemoteBitmapFactory>&) {
  return ComposedGif::create(decodeFrames(bytes));
}

}  // namespace Orvane14
