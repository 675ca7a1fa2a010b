// The restore road: a mutated image directory opened and restored by the
// restore task, to its end, onto a bounded target drive that stops the run
// (abort) on any write past its end. The target is the size of the drive
// the image was made from, smaller or larger; the whole image or its first
// stream is restored, verified or not.
//
// The input is the image directory's files, each as (u8 name length, the
// name, u32 byte count, the bytes), at most eight; a name other than
// letters, digits, '.', '_' and '-' (or starting with '.') leaves its file
// out. The bytes after the last whole file choose the road: bits 0 to 2
// the target's size in eighths of the source drive's beyond a half, bit 3
// the first stream alone, bit 4 verification.
//
// Seeds: run with VORTALY_FUZZ_SEEDS=DIR and VORTALY_FUZZ_VOLUMES naming
// volume files (colon-separated), the target images each volume, as its
// drive's one partition, with the program's own image task and writes the
// image directory to DIR in the framing above, then exits.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/io/pmemslice.h"
#include "fuzz/fuzz_devices.h"
#include "fuzz/fuzz_workdir.h"
#include "imaging/places/fsaccessor.h"
#include "imaging/places/imagestore.h"
#include "imaging/tasks/backupsettings.h"
#include "imaging/tasks/restoretask.h"
#include "imaging/tests/hostfilesys_testutil.h"
#include "imaging/tests/imagetask_testutil.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/le.h"
#include "platform/core/thread.h"

using namespace Orvane14;

namespace {

constexpr u32 kBlock = 512;
constexpr u64 kStart = 63;       // the source partition's first sector
constexpr u64 kVolume = 8192;    // its sectors: 4 MiB
constexpr u64 kDrive = kStart + kVolume;
constexpr u32 kCache = 0x10000;
constexpr u32 kWaitMs = 15000;   // a run that takes longer is a hang
constexpr u32 kMaxFiles = 8;
const char* const kImage = "x.img";

std::string imageDir() { return std::string(fuzzing::workDir()) + "/imgs/" + kImage; }

bool goodName(const std::string& n) {
  if (n.empty() || n[0] == '.') return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

void clearDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") (void)::remove((dir + "/" + n).c_str());
  }
  if (d) closedir(d);
}

Ref<FileAccessorFactory> factory() {
  return FileSysFileAccessorFactory::create(imagingtest::HostFileSys::create(fuzzing::workDir()));
}

// The volume's drive: one partition at kStart.
Ref<MemBlockDev> driveOf(const std::vector<u8>& volume) {
  Ref<MemBlockDev> d = MemBlockDev::create(kBlock, kDrive);
  u8* b = d->bytes();
  std::memcpy(b + kStart * kBlock, volume.data(), std::min<size_t>(volume.size(), kVolume * kBlock));
  u8* entry = b + 446;
  entry[0] = 0x80;
  entry[4] = std::memcmp(b + kStart * kBlock + 3, "NTFS", 4) == 0 ? 0x07
             : std::memcmp(b + kStart * kBlock + 54, "FAT", 3) == 0 ? 0x06
                                                                     : 0x83;
  le::put32(entry + 8, static_cast<u32>(kStart));
  le::put32(entry + 12, static_cast<u32>(kVolume));
  le::put32(b + 440, 0x1F2E3D4C);
  b[510] = 0x55;
  b[511] = 0xAA;
  return d;
}

// Seed mode: each volume imaged, the directory written out framed.
void writeSeeds(const char* out, const char* volumes) {
  std::string list = volumes ? volumes : "";
  u32 n = 0;
  for (size_t i = 0; i <= list.size();) {
    const size_t j = std::min(list.find(':', i), list.size());
    const std::string path = list.substr(i, j - i);
    i = j + 1;
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (!f) continue;
    std::vector<u8> volume(kVolume * kBlock);
    const size_t got = fread(volume.data(), 1, volume.size(), f);
    fclose(f);
    volume.resize(got);
    clearDir(imageDir());
    Ref<TList<Ref<ImageStore>>> stores = TList<Ref<ImageStore>>::create();
    stores->append(ImageStore::create(factory(), String::create("imgs")));
    Ref<BackupSettings> s = BackupSettings::create();
    s->setName(String::create(kImage));
    s->setCompression(n != 0);  // the FAT image stored plain
    s->setCacheSize(kCache);
    Ref<imagingtest::AreaImageTask> task =
        imagingtest::AreaImageTask::create(driveOf(volume), s, stores, PMem::create(2 * kCache));
    task->start();
    for (u32 w = 0; w < kWaitMs && !task->isFinished(); ++w) Thd::sleep(1);
    std::vector<u8> framed;
    DIR* d = opendir(imageDir().c_str());
    std::vector<std::string> names;
    while (dirent* e = d ? readdir(d) : nullptr)
      if (goodName(e->d_name)) names.push_back(e->d_name);
    if (d) closedir(d);
    // The header first: the restore opens it before any stream.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return (a == kImage) != (b == kImage) ? a == kImage : a < b;
    });
    for (const std::string& name : names) {
      FILE* in = fopen((imageDir() + "/" + name).c_str(), "rb");
      if (!in) continue;
      std::vector<u8> bytes;
      u8 buf[4096];
      for (size_t k; (k = fread(buf, 1, sizeof buf, in)) > 0;) bytes.insert(bytes.end(), buf, buf + k);
      fclose(in);
      framed.push_back(static_cast<u8>(name.size()));
      framed.insert(framed.end(), name.begin(), name.end());
      u8 len[4];
      le::put32(len, static_cast<u32>(bytes.size()));
      framed.insert(framed.end(), len, len + 4);
      framed.insert(framed.end(), bytes.begin(), bytes.end());
    }
    // Roads: the drive's size whole and verified, larger, smaller, the
    // first stream alone.
    for (u8 road : {u8{0x14}, u8{0x07}, u8{0x02}, u8{0x0C}}) {
      const std::string name = std::string(out) + "/image" + std::to_string(n) + "-" + std::to_string(road);
      FILE* o = fopen(name.c_str(), "wb");
      if (!o) std::abort();
      fwrite(framed.data(), 1, framed.size(), o);
      fwrite(&road, 1, 1, o);
      fclose(o);
    }
    ++n;
  }
  std::exit(n > 0 ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::enterWorkDir(argc, argv);  // the task's log is written where it runs
  if (system(("mkdir -p '" + imageDir() + "'").c_str()) != 0) std::abort();
  EngineLog::instance()->setLevel(0);
  if (const char* out = std::getenv("VORTALY_FUZZ_SEEDS")) writeSeeds(out, std::getenv("VORTALY_FUZZ_VOLUMES"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = imageDir();
  clearDir(dir);
  size_t pos = 0;
  for (u32 files = 0; files < kMaxFiles && pos + 1 <= size; ++files) {
    const size_t nameLen = data[pos];
    if (pos + 1 + nameLen + 4 > size) break;
    const std::string name(reinterpret_cast<const char*>(data + pos + 1), nameLen);
    const size_t at = pos + 1 + nameLen + 4;
    const size_t len = std::min<size_t>(le::get32(data + pos + 1 + nameLen), size - at);
    pos = at + len;
    if (!goodName(name)) continue;
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) continue;
    if (len) fwrite(data + at, 1, len, f);
    fclose(f);
  }
  const u8 road = pos < size ? data[size - 1] : 0;

  Ref<ImageStore> store = ImageStore::create(factory(), String::create("imgs"));
  Ref<ImageFile> image = store->openImage(String::create(kImage));
  if (!image || !imageComplete(image)) return 0;
  const u64 targetBlocks = kDrive / 2 + kDrive * (road & 7) / 8;
  Ref<fuzzing::SparseDev> target = fuzzing::SparseDev::create(targetBlocks, kBlock);
  target->strict = true;
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::createWhole(target));
  Ref<RestoreSettings> settings = RestoreSettings::create();
  settings->setName(String::create(kImage));
  settings->setVerify(road & 0x10);
  settings->setCacheSize(kCache);
  // As the restore's back end lays out its memory: a slice per target,
  // from one block each target has registered.
  Ref<PMem> block = PMem::create(3 * kCache);
  target->setDmaMemory(block);
  std::vector<Ref<PMemSlice>> slices{PMemSlice::create(block, kCache, kCache)};
  Ref<ImageRestoreTask> task =
      ImageRestoreTask::create(settings, (road & 8) ? 0 : kAllOnes32, std::move(slices), targets, image);
  if (!task) return 0;
  task->start();
  u32 waited = 0;
  for (; waited < kWaitMs && !task->isFinished(); ++waited) Thd::sleep(1);
  if (!task->isFinished()) std::abort();
  target->setDmaMemory(nullptr);
  return 0;
}
