// Image directories as outside input: a header file and a data file are
// laid into an image directory on a place, then the image is opened, every
// stream opened, recognised and read. Names from the header must never
// reach a file outside the image's directory (the place between the
// program and the host's files aborts on any such path or name), and no
// figure may divide by zero. The image is also described, listed and read
// as a copy source. Input: u16 header length, the header, the stream's
// data.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz/fuzz_workdir.h"
#include "imaging/places/fsaccessor.h"
#include "imaging/places/imagedescriptor.h"
#include "imaging/places/imagestore.h"
#include "imaging/tasks/copysourceimage.h"
#include "imaging/tests/hostfilesys_testutil.h"

using namespace Orvane14;

namespace {

// The run's own folder, removed when the fuzzer exits.
const std::string& root() {
  static const std::string r = fuzzing::workDir();
  return r;
}

constexpr const char* kImageDir = "imgs/x.img";

// The path without leading separators, '\\' as '/'; empty when one of its
// parts is "." or "..", which no path the program hands over may hold.
bool normal(const std::string& path, std::string* out) {
  std::string p;
  for (char c : path) p += c == '\\' ? '/' : c;
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (size_t i = 0; i <= p.size();) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string part = p.substr(i, j - i);
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  *out = p;
  return true;
}

bool inImage(const std::string& p) { return p == kImageDir || p.rfind(std::string(kImageDir) + "/", 0) == 0; }

// Between the program and the host's files: any path outside the image's
// directory (other than the folders above it, opened to be listed), any
// name that would climb out of a directory, is a finding.
class GuardedFileSys : public FileSys {
 public:
  explicit GuardedFileSys(Ref<FileSys> inner) : inner_(std::move(inner)) {}
  u32 open(const Ref<String>& path, u32 type, bool write) override {
    if (type == fsTypeFileSystem) return inner_->open(path, type, write);
    std::string p;
    if (!normal(path ? path->str() : std::string(), &p)) std::abort();
    const bool above = p.empty() || p == "imgs";
    if (!inImage(p) && !(above && !write && type == fsTypeDirectory)) std::abort();
    const u32 h = inner_->open(path, type, write);
    if (h) paths_[h] = p;
    return h;
  }
  u32 type(u32 h) override { return inner_->type(h); }
  bool flush(u32 h) override { return inner_->flush(h); }
  void close(u32 h) override {
    paths_.erase(h);
    inner_->close(h);
  }
  u64 capacity(u32 h) override { return inner_->capacity(h); }
  u32 setAttribute(u32 h, const Ref<String>& n, const void* v, u32 s) override {
    checkHandle(h);
    return inner_->setAttribute(h, n, v, s);
  }
  u32 read(u32 h, MemAddr b, u64 pos, u32 len) override { return inner_->read(h, b, pos, len); }
  u32 write(u32 h, MemAddr b, u64 pos, u32 len) override {
    checkHandle(h);
    return inner_->write(h, b, pos, len);
  }
  u64 size(u32 h) override { return inner_->size(h); }
  u32 setSize(u32 h, u64 s) override {
    checkHandle(h);
    return inner_->setSize(h, s);
  }
  bool remove(u32 d, const Ref<String>& name) override {
    checkName(d, name);
    return inner_->remove(d, name);
  }
  u32 create(u32 d, const Ref<String>& name, u32 type) override {
    checkName(d, name);
    return inner_->create(d, name, type);
  }
  u32 rename(u32 d, const Ref<String>& name, u32 h) override {
    checkName(d, name);
    checkHandle(h);
    return inner_->rename(d, name, h);
  }
  u32 entryCount(u32 d) override { return inner_->entryCount(d); }
  Ref<FSEntryInfo> entryInfoAt(u32 d, u32 i) override { return inner_->entryInfoAt(d, i); }

 private:
  // A handle that changes something must be one inside the image.
  void checkHandle(u32 h) {
    auto it = paths_.find(h);
    if (it != paths_.end() && !inImage(it->second)) std::abort();
  }
  void checkName(u32 d, const Ref<String>& name) {
    checkHandle(d);
    const std::string n = name ? name->str() : std::string();
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos)
      std::abort();
  }
  Ref<FileSys> inner_;
  std::map<u32, std::string> paths_;
};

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
  Ref<FileAccessorFactory> f = FileSysFileAccessorFactory::create(
      Ref<FileSys>(new GuardedFileSys(imagingtest::HostFileSys::create(root()))));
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
