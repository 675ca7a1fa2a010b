// Sector runs as a volume or an image gives them (file runs of swap files,
// offset mappings of a stored provider) as outside input: normalised into
// range vectors, cut out of each other by the minus enumerator, and used
// to map a block transfer onto a small device. Beside memory errors, a
// finding is a range vector that is not sorted and apart, a minus result
// that leaves its input or meets what it cuts out, or a transfer that
// reports more blocks than its run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/tasks/areaenumerators.h"
#include "imaging/tasks/blockjobs.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/le.h"
#include "platform/text/stdio.h"

using namespace Orvane14;

namespace {

class Discard : public OutStrm {
 public:
  u32 write(const void*, u32 len) override { return len; }
};

// Mappings taken in turn from the input, as a stored provider might answer.
class BytesProvider : public OffsetProvider {
 public:
  BytesProvider(const u8* data, size_t size) : data_(data), size_(size) {}
  OffsetMapping map(u64) override {
    if (size_ < 16) return {0, kAllOnes64};
    OffsetMapping m{static_cast<s64>(le::get64(data_ + pos_)), le::get64(data_ + pos_ + 8) % 70};
    pos_ = (pos_ + 16) % (size_ - 15);
    return m;
  }
  bool save(Ref<OutStrm>) override { return false; }
  bool load(Ref<InStrm>) override { return false; }
  u32 typeTag() override { return 0; }

 private:
  const u8* data_;
  size_t size_;
  size_t pos_ = 0;
};

void checkApart(const RangeVector& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].first > v[i].last) std::abort();
    if (i > 0 && (v[i - 1].last == kAllOnes64 || v[i - 1].last + 1 >= v[i].first)) std::abort();
  }
}

bool inside(const RangeVector& v, u64 s) {
  for (const BlockArea& r : v)
    if (s >= r.first && s <= r.last) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    StdIO::setStdOut(Ref<OutStrm>(new Discard()));
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const size_t half = (size - 1) / 2;
  // Two lists of runs; small numbers keep the sets comparable sector by sector.
  std::vector<FileRun> runsA, runsB;
  for (size_t i = 1; i + 4 <= 1 + half; i += 4) runsA.push_back({data[i] | (u64{data[i + 1]} << 8), u64{data[i + 2]}});
  for (size_t i = 1 + half; i + 4 <= size; i += 4) runsB.push_back({data[i] | (u64{data[i + 1]} << 8), u64{data[i + 2]}});
  if (data[0] & 1 && !runsA.empty()) runsA.push_back({kAllOnes64 - runsA[0].length, runsA[0].length});
  RangeVector a, b;
  appendFileRanges(a, &runsA);
  appendFileRanges(b, &runsB);
  checkApart(a);
  checkApart(b);
  Ref<MinusEnumerator> m = MinusEnumerator::create(VectorAreaEnumerator::create(a), VectorAreaEnumerator::create(b));
  RangeVector out;
  BlockArea r;
  for (int guard = 0; m->next(&r); ++guard) {
    if (guard > 100000) std::abort();
    out.push_back(r);
  }
  checkApart(out);
  for (const BlockArea& o : out)
    for (u64 s = o.first; s <= o.last && s - o.first < 4096; ++s)
      if (!inside(a, s) || inside(b, s)) std::abort();

  // A transfer through mappings read from the input.
  static Ref<MemBlockDev> dev = MemBlockDev::create(512, 64);
  static Ref<PMem> dma = [] {
    Ref<PMem> p = PMem::create(32 * 512);
    dev->setDmaMemory(p);
    return p;
  }();
  (void)dma;
  Ref<BlockTransferJob> job = BlockTransferJob::create(dev);
  static std::vector<u8> dst(32 * 512), src(32 * 512);
  const u32 count = data[0] % 33;
  Ref<OffsetProvider> provider(new BytesProvider(data, size));
  if (data[0] & 2)
    job->setUpWrite(data[size - 1], count, 0, provider);
  else
    job->setUpRead(data[size - 1], count, 0, provider, dst.data(), src.data());
  job->run();
  job->doneSignal()->wait();
  if (job->done() > count || job->errors() > count) std::abort();
  return 0;
}
