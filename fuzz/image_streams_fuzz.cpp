// Block streams as outside input: plain and compressed records pushed into
// the reader in pieces, through a small cache that keeps filling up. The
// first input byte picks the block size, the cache size, the piece size
// and a block limit; the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "imaging/streams/blockstreamreader.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u8 mode = data[0];
  const u32 bs = (mode & 1) ? 4096 : 512;
  const u32 slots = 1 + ((mode >> 1) & 7);
  const u32 piece = (mode & 0x10) ? 1 + ((mode >> 5) * 37) : 0x10000;
  Ref<StreamBlockCache> cache = StreamBlockCache::create(slots * bs, bs);
  Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
  if (!cache || !reader) return 0;
  if (mode & 0x80) reader->setBlockLimit(64);
  size_t pos = 1;
  while (pos < size && !reader->failed() && !reader->atEnd()) {
    size_t n = size - pos < piece ? size - pos : piece;
    Ref<InMemBuffer> in = InMemBuffer::create(data + pos, static_cast<u32>(n));
    for (int guard = 0; guard < 1 << 20 && in->left() > 0 && !reader->failed() && !reader->atEnd(); ++guard) {
      u32 before = in->position();
      reader->push(in);
      u8* run;
      u64 first;
      u32 count;
      u32 drained = 0;
      while (cache->nextRun(&run, &first, &count)) {
        // Touch every byte handed out: a run must lie inside the cache.
        volatile u8 sink = run[0];
        sink = run[static_cast<size_t>(count) * bs - 1];
        (void)sink;
        drained += count;
      }
      cache->reset();
      if (in->position() == before && drained == 0) break;
    }
    if (in->left() > 0 && !reader->failed() && !reader->atEnd()) break;
    pos += n;
  }
  return 0;
}
