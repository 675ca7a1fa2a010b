// Files compiled into the program from resources/ at build time.
#pragma once

#include "platform/core/string.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

class EmbFile : public InStrm {
 public:
  // An embedded file by name (a leading "/emb/" is ignored), or null.
  static Ref<EmbFile> open(const Ref<String>& name);
  u32 size() const noexcept { return size_; }
  const u8* data() const noexcept { return data_; }
  u32 read(void* buffer, u32 len) override;

 private:
  EmbFile(const u8* data, u32 size) : data_(data), size_(size) {}
  const u8* data_;
  u32 size_;
  u32 pos_ = 0;
};

struct EmbFileInfo {
  Ref<String> name;
  u32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  u64 size = 0;
};

struct EmbFS {
  // The embedded files, then the program ("vortaly.exe") and the engine
  // library ("sparsalib.dll") as found on disk, with their dates and sizes.
  static u32 count();
  static bool info(u32 index, EmbFileInfo* out);
};

}  // namespace Orvane14
