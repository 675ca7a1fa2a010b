// Image directories as outside input: a header file and a data file are
// laid into an image directory on a place, then the image is opened, every
// stream opened, recognised and read. Names from the header must never
// reach a file outside the image's directory, and no figure may divide by
// zero. The image is also described, listed and read as a copy source.
// Input: u16 header length, the header, the stream's data.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/copysourceimage.h"
#include "imaging/fsaccessor.h"
#include "imaging/imagedescriptor.h"
#include "imaging/imagestore.h"
#include "imaging/tests/hostfilesys_testutil.h"

using namespace Orvane14;

namespace {

std::string& root() {
  static std::string r = [] {
    char t[] = "/tmp/vortaly-imgfuzz-XXXXXX";
    const char* d = mkdtemp(t);
    return std::string(d ? d : "/tmp");
  }();
  return r;
}

void put(const std::string& path, const uint8_t* d, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (n) fwrite(d, 1, n, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t headerBytes = data[0] | (static_cast<size_t>(data[1]) << 8);
  if (headerBytes > size - 2) headerBytes = size - 2;
  const std::string dir = root() + "/imgs/x.img";
  static bool made = system(("mkdir -p '" + dir + "'").c_str()) == 0;
  if (!made) return 0;
  put(dir + "/x.img", data + 2, headerBytes);
  put(dir + "/1", data + 2 + headerBytes, size - 2 - headerBytes);
  Ref<FileAccessorFactory> f = FileSysFileAccessorFactory::create(imagingtest::HostFileSys::create(root()));
  Ref<ImageStore> store = ImageStore::create(f, String::create("imgs"));
  Ref<ImageFile> image = store->openImage(String::create("x.img"));
  if (!image) return 0;
  if (Ref<ImageDescriptorImpl> d = ImageDescriptorImpl::create(image->describe())) {
    u64 a = 0, b = 0, c = 0;
    DateTimeFields date;
    d->date(&date);
    (void)d->volumeFigures(&a, &b, &c);
    (void)d->kind();
    (void)d->sizeBlocks(1);
    (void)d->sizeBlocks(2);
    (void)d->hasAllBlocks();
  }
  Ref<ImageEnumeratorImpl> listing = ImageEnumeratorImpl::create(f);
  (void)listing->list(listing->rootPath()->append(String::create("imgs")));
  if (Ref<CopySourceImageImpl> src = CopySourceImageImpl::create(f, nullptr, 0, String::create("x.img"),
                                                                 String::create("imgs"))) {
    (void)src->analyzeAreas();
    (void)src->isAligned();
    (void)src->canDefrag();
    (void)src->diskSignature();
  }
  for (u32 i = 0; i < 64; ++i) {
    Ref<ImageStreamVolume> v = image->openStream(i);
    if (!v) break;
    (void)v->sizeInSectors();
    (void)v->label();
    (void)v->volumeId();
    char buf[4096];
    for (int k = 0; k < 64 && v->read(buf, sizeof buf) > 0; ++k) {
    }
  }
  return 0;
}
