// Helpers of the block-stream tests: an area list, a source device with
// recognisable contents, a writer pulled in chosen pieces and a reader
// that collects what it gets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "imaging/streams/blockstreamreader.h"
#include "imaging/streams/blockstreamwriter.h"
#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/listareas.h"

namespace imagingtest {

using namespace Orvane14;
using testsupport::ListAreas;

// Blocks that compress somewhat: runs of zeros, text-like bytes and noise.
inline Ref<MemBlockDev> makeSource(u32 bs, u64 blocks, u32 seed = 1) {
  Ref<MemBlockDev> dev = MemBlockDev::create(bs, blocks);
  std::mt19937 rng(seed);
  for (u64 b = 0; b < blocks; ++b) {
    u8* p = dev->bytes() + b * bs;
    switch (b % 4) {
      case 0: break;  // zeros
      case 1:
        for (u32 i = 0; i < bs; ++i) p[i] = static_cast<u8>('a' + (b + i / 7) % 26);
        break;
      default:
        for (u32 i = 0; i < bs; ++i) p[i] = static_cast<u8>(rng());
        break;
    }
    p[0] = static_cast<u8>(b);
    p[1] = static_cast<u8>(b >> 8);
  }
  return dev;
}

struct Report {
  u64 offset;
  u64 first;
  bool operator==(const Report& o) const = default;
};

class Reports : public BlockListListener {
 public:
  static Ref<Reports> create() { return Ref<Reports>(new Reports()); }
  void reportProgress(u64 streamOffset, u64 firstBlock) override { list.push_back({streamOffset, firstBlock}); }
  std::vector<Report> list;

 private:
  Reports() = default;
};

struct Written {
  std::string bytes;
  std::vector<Report> reports;
  bool complete = false;
};

// Pulls a whole stream; `piece` gives the room of each call.
template <class Piece>
Written pull(const Ref<BlockStreamProducer>& w, Ref<Reports> reports, Piece piece) {
  Written out;
  std::vector<u8> dst;
  for (int guard = 0; guard < 1000000; ++guard) {
    dst.resize(piece());
    u32 n = w->fill(dst.data(), static_cast<u32>(dst.size()));
    out.bytes.append(reinterpret_cast<const char*>(dst.data()), n);
    if (w->complete() || w->streamFailed()) break;
  }
  out.complete = w->complete();
  if (reports) out.reports = reports->list;
  return out;
}

struct WriterSetup {
  Ref<MemBlockDev> dev;
  Ref<PMem> buffer;
};

inline Written writeStream(Ref<MemBlockDev> dev, std::vector<BlockArea> areas, bool compressed, u32 bufferBytes,
                           u32 threads = 0, u32 piece = 0x40000) {
  Ref<PMem> buffer = PMem::create(bufferBytes);
  EXPECT_TRUE(dev->setDmaMemory(buffer));
  Ref<Reports> reports = Reports::create();
  Ref<BlockStreamProducer> w;
  if (compressed)
    w = CBlockStreamWriter::create(dev, ListAreas::create(std::move(areas)), 0, buffer, 0, reports, threads);
  else
    w = createBlockStreamWriter(dev, ListAreas::create(std::move(areas)), 0, buffer, 0, false, reports);
  EXPECT_TRUE(w);
  return pull(w, reports, [piece] { return piece; });
}

// Reads a stream through a cache of `cacheBlocks` slots, pushing the bytes
// in the pieces `split` chooses; every block lands in `blocks`.
struct ReadBack {
  std::map<u64, std::string> blocks;
  std::vector<u64> order;
  bool atEnd = false;
  bool failed = false;
  bool duplicate = false;
};

template <class Split>
ReadBack readStream(const std::string& bytes, u32 bs, u32 cacheBlocks, Split split, u64 limit = kAllOnes64) {
  ReadBack rb;
  Ref<StreamBlockCache> cache = StreamBlockCache::create(cacheBlocks * bs, bs);
  Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
  reader->setBlockLimit(limit);
  auto drain = [&] {
    u8* data;
    u64 first;
    u32 count;
    while (cache->nextRun(&data, &first, &count)) {
      for (u32 k = 0; k < count; ++k) {
        if (rb.blocks.count(first + k)) rb.duplicate = true;
        rb.blocks[first + k] = std::string(reinterpret_cast<const char*>(data) + size_t{k} * bs, bs);
        rb.order.push_back(first + k);
      }
    }
    cache->reset();
  };
  size_t pos = 0;
  while (pos < bytes.size() && !reader->failed() && !reader->atEnd()) {
    size_t n = std::min(bytes.size() - pos, static_cast<size_t>(split()));
    Ref<InMemBuffer> in = InMemBuffer::create(bytes.data() + pos, static_cast<u32>(n));
    // The cache may fill up: drain it and push the rest again.
    for (int guard = 0; guard < 100000 && in->left() > 0; ++guard) {
      u32 before = in->position();
      reader->push(in);
      drain();
      if (reader->failed() || reader->atEnd()) break;
      if (in->position() == before && cache->filled() == 0 && in->left() > 0) {
        // no progress although the cache is empty
        ADD_FAILURE() << "reader stuck at " << pos + in->position();
        break;
      }
    }
    pos += in->position();
    if (in->left() > 0 && !reader->failed() && !reader->atEnd()) break;
  }
  // Staged blocks may still be waiting for room after the last piece.
  reader->push(nullptr, 0);
  drain();
  rb.atEnd = reader->atEnd();
  rb.failed = reader->failed();
  return rb;
}

inline std::string blockOf(const Ref<MemBlockDev>& dev, u64 b) {
  u32 bs = dev->blockSize();
  return std::string(reinterpret_cast<const char*>(dev->bytes()) + b * bs, bs);
}

}  // namespace imagingtest
