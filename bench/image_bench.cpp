// The compressed block-stream writer beside gzip -1 and pigz -1 (all
// cores) on the same data: throughput of compression and the ratio each
// reaches.
//
//   vortaly_image_bench [--size BYTES] [--dir DIR] [--rounds N] [--buffer BYTES] [--threads N]
//
// The data is the first BYTES (default 1 GiB, rounded down to 1 MiB) of a
// tar stream of /usr, repeated when /usr holds less: real files of every
// kind, as a used disk holds them. The writer reads it from a memory
// device (so that no disk is measured) and its output is counted, not
// stored; gzip and pigz read the same file from the page cache into a
// pipe that counts. The best of the rounds counts for each.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "imaging/streams/blockstreamreader.h"
#include "imaging/streams/blockstreamwriter.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

namespace {

using namespace bench;

class WholeDevice : public AreaEnumerator {
 public:
  explicit WholeDevice(u64 blocks) : blocks_(blocks) {}
  bool next(BlockArea* out) override {
    if (done_) return false;
    done_ = true;
    *out = BlockArea{0, blocks_ - 1};
    return true;
  }
  void reset(bool) override { done_ = false; }
  u32 maxGap() override { return 0; }
  void setMaxGap(u32) override {}

 private:
  u64 blocks_;
  bool done_ = false;
};

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Result {
  double seconds = 1e30;
  u64 bytes = 0;
};

// Runs a shell pipeline whose standard output is a byte count.
Result timeTool(const std::string& cmd, const std::string& countFile) {
  Result r;
  auto t0 = Clock::now();
  if (std::system((cmd + " | wc -c > " + quote(countFile)).c_str()) != 0) return r;
  r.seconds = secondsSince(t0);
  std::ifstream in(countFile);
  in >> r.bytes;
  return r;
}

Result runWriter(const Ref<MemBlockDev>& dev, u32 bufferBytes, u32 threads, std::string* keep) {
  Result r;
  Ref<PMem> buffer = PMem::create(bufferBytes);
  if (!buffer || !dev->setDmaMemory(buffer)) return r;
  Ref<AreaEnumerator> all(new WholeDevice(dev->blockCount()));
  Ref<CBlockStreamWriter> w = CBlockStreamWriter::create(dev, all, 0, buffer, 0, nullptr, threads);
  if (!w) return r;
  std::vector<u8> dst(4u << 20);
  auto t0 = Clock::now();
  while (!w->complete() && !w->streamFailed()) {
    u32 n = w->fill(dst.data(), static_cast<u32>(dst.size()));
    if (keep) keep->append(reinterpret_cast<char*>(dst.data()), n);
    r.bytes += n;
    if (n == 0 && !w->complete()) break;
  }
  r.seconds = secondsSince(t0);
  if (!w->complete()) r.bytes = 0;
  return r;
}

void print(const char* name, const Result& r, u64 input) {
  if (r.bytes == 0) {
    std::printf("%-34s failed\n", name);
    return;
  }
  std::printf("%-34s %8.1f MB/s   ratio %.3f   (%llu bytes, %.2f s)\n", name, input / r.seconds / 1e6,
              static_cast<double>(input) / r.bytes, static_cast<unsigned long long>(r.bytes), r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  u64 size = 1ull << 30;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int rounds = 3;
  u32 bufferBytes = 2u << 20;
  u32 threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") size = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--buffer") bufferBytes = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 0));
    else if (a == "--threads") threads = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 0));
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  size &= ~((1ull << 20) - 1);
  if (size == 0 || rounds < 1) return 2;
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/vortaly-image-bench-XXXXXX", dir.c_str());
  if (!mkdtemp(tmpl)) return 1;
  std::string tmp = tmpl;
  std::string data = tmp + "/data";
  std::string count = tmp + "/count";
  // Real files: a tar stream of /usr, cut (or repeated) to the size.
  std::string make = "(for i in 1 2 3 4 5 6 7 8; do tar cf - -C / usr 2>/dev/null; done) | head -c " +
                     std::to_string(size) + " > " + quote(data);
  if (std::system(make.c_str()) != 0) std::fprintf(stderr, "note: tar ended early\n");
  struct stat st {};
  if (::stat(data.c_str(), &st) != 0 || static_cast<u64>(st.st_size) != size) {
    std::fprintf(stderr, "cannot build %llu bytes of data\n", static_cast<unsigned long long>(size));
    std::system(("rm -rf " + quote(tmp)).c_str());
    return 1;
  }
  Ref<MemBlockDev> dev = MemBlockDev::create(512, size / 512);
  {
    std::ifstream in(data, std::ios::binary);
    in.read(reinterpret_cast<char*>(dev->bytes()), static_cast<std::streamsize>(size));
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("data: %llu bytes of a tar of /usr; %u cores; transfer buffer %u bytes (records of %u bytes)\n",
              static_cast<unsigned long long>(size), cores, bufferBytes, bufferBytes / 2);
  long rssBefore = maxRssKiB();

  Result all, one, gz, pz;
  for (int r = 0; r < rounds; ++r) {
    Result w = runWriter(dev, bufferBytes, threads, nullptr);
    if (w.bytes && w.seconds < all.seconds) all = w;
    Result g = timeTool("gzip -1 -c " + quote(data), count);
    if (g.bytes && g.seconds < gz.seconds) gz = g;
    Result p = timeTool("pigz -1 -c -p " + std::to_string(cores) + " " + quote(data), count);
    if (p.bytes && p.seconds < pz.seconds) pz = p;
  }
  long rssWriter = maxRssKiB();
  one = runWriter(dev, bufferBytes, 1, nullptr);

  std::printf("\n");
  print("vortaly CBLOCK writer, all cores", all, size);
  print("vortaly CBLOCK writer, 1 thread", one, size);
  print("gzip -1", gz, size);
  print(("pigz -1 -p " + std::to_string(cores)).c_str(), pz, size);
  if (pz.bytes && all.bytes)
    std::printf("\nwriter / pigz: throughput x%.2f, ratio x%.3f\n", pz.seconds / all.seconds,
                static_cast<double>(pz.bytes) / all.bytes);
  std::printf("peak memory of the writer runs: %ld KiB above the data (%ld KiB)\n", rssWriter - rssBefore,
              rssBefore);

  // The stream reads back to the same bytes.
  std::string stream;
  Result check = runWriter(dev, bufferBytes, threads, &stream);
  Ref<StreamBlockCache> cache = StreamBlockCache::create(1u << 20, 512);
  Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
  Ref<InMemBuffer> in = InMemBuffer::create(stream.data(), static_cast<u32>(std::min<size_t>(stream.size(), kAllOnes32)));
  u64 next = 0;
  bool same = check.bytes == stream.size() && stream.size() < kAllOnes32;
  while (same && !reader->atEnd() && !reader->failed()) {
    u32 before = in->position();
    reader->push(in);
    u8* run;
    u64 first;
    u32 n;
    while (same && cache->nextRun(&run, &first, &n)) {
      same = first == next && std::memcmp(run, dev->bytes() + first * 512, size_t{n} * 512) == 0;
      next += n;
    }
    cache->reset();
    if (in->position() == before && !reader->atEnd()) break;
  }
  same = same && reader->atEnd() && next == dev->blockCount();
  std::printf("read back: %s\n", same ? "identical" : "DIFFERENT");
  std::system(("rm -rf " + quote(tmp)).c_str());
  return same ? 0 : 1;
}
