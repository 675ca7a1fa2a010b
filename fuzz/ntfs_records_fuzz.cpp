// NTFS structures as outside input, through the shared layouts and the
// engine's record model: the first byte picks what the rest is taken as:
// a boot sector, a FILE record (fix-ups, then its attributes and every
// non-resident attribute's run list, re-encoded and decoded again), a bare
// run list, or an LZNT1 compression unit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ntfs/mftrecord.h"
#include "ntfscore/format/ntfsformat.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;

namespace {

void runList(const u8* p, u32 n) {
  std::vector<ntfs::Run> runs;
  ntfs::RunDecodeOptions options;
  options.clusterLimit = 1u << 20;
  if (ntfs::decodeRunList(p, n, &runs, options) != ntfs::Fault::None) return;
  std::vector<u8> out(16 * runs.size() + 16);
  for (int form = 0; form < 3; ++form) {
    u32 len = form == 2 ? ntfs::encodeRunList(runs, out.data(), static_cast<u32>(out.size()))
                        : ntfs::encodeRunListEngine(runs, form == 1, out.data(), static_cast<u32>(out.size()));
    std::vector<ntfs::Run> back;
    if (len == 0 || ntfs::decodeRunList(out.data(), len, &back) != ntfs::Fault::None || back.size() != runs.size()) {
      __builtin_trap();
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      if (back[i].length != runs[i].length || back[i].sparse != runs[i].sparse ||
          (!runs[i].sparse && back[i].lcn != runs[i].lcn)) {
        __builtin_trap();
      }
    }
  }
  NtfsRunVector v(runs);
  (void)v.vcnToLcn(v.clusters() / 2);
  NtfsRunVector tail;
  v.splitAt(v.clusters() / 3, &tail);
  v.merge();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  const u8 kind = data[0] % 4;
  const u8* p = data + 1;
  const u32 n = static_cast<u32>(size - 1);
  switch (kind) {
    case 0: {
      ntfs::BootInfo info;
      if (ntfs::decodeBootSector(p, n, &info)) (void)ntfs::recordBytesOf(info.clustersPerRecord, info.clusterBytes());
      break;
    }
    case 1: {
      // A record of 1024 or 4096 bytes, with a geometry of 4 KiB clusters
      // over a small device.
      static Ref<MemBlockDev> dev = MemBlockDev::create(512, 4096);
      static Ref<NtfsGeometry> geometry = [] {
        u8 boot[512] = {};
        std::memcpy(boot + 3, "NTFS    ", 8);
        le::put16(boot + 11, 512);
        boot[13] = 8;
        le::put64(boot + 40, 4095);
        le::put64(boot + 48, 4);
        boot[64] = 0xF6;
        return NtfsGeometry::create(dev, boot, 512);
      }();
      std::vector<u8> image(n >= 4096 ? 4096 : 1024, 0);
      std::memcpy(image.data(), p, n < image.size() ? n : image.size());
      Ref<MftRecord> r = MftRecord::create(geometry, image.data(), static_cast<u32>(image.size()));
      if (!r) break;
      for (const Ref<NtfsAttribute>& a : r->attributes()) {
        (void)a->dataSize();
        (void)a->name();
        NtfsRunVector runs;
        if (a->decodeRuns(&runs)) {
          Ref<NtfsAttribute> copy = NtfsAttribute::create(geometry, a->bytes().data(), a->length());
          if (copy) (void)copy->encodeRuns(runs, false, a->length() + 64);
        }
        Ref<NtfsStream> s = a->openStream();
        if (s) {
          u8 buf[256];
          (void)s->read(buf, sizeof buf);
        }
      }
      std::vector<u8> out(image.size());
      (void)r->buildImage(out.data(), static_cast<u32>(out.size()));
      break;
    }
    case 2:
      runList(p, n);
      break;
    case 3: {
      std::vector<u8> out(65536);
      u32 produced = 0;
      (void)ntfs::lznt1Decompress(p, n, out.data(), static_cast<u32>(out.size()), &produced);
      break;
    }
  }
  return 0;
}
