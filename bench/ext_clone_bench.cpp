// A used-areas clone of an ext4 volume through MultiSparsaTask::create set
// beside `e2image -ra`, which copies the same used blocks, on the same run:
// the two copies alternate round by round, each onto a fresh sparse file
// and ended by fdatasync of it. Wall time and CPU time (this process's for
// the clone, the child's for e2image) are printed as min / median / max.
//
//   vortaly_ext_clone_bench [--size BYTES] [--fill PERCENT] [--dir DIR] [--rounds N]
//
// The source is a disk image with one partition at 1 MiB holding an ext4
// volume of BYTES (default 2 GiB, without the 64-bit feature, so that the
// engine reads it) filled to PERCENT (default 40) with files of
// pseudo-random data by mke2fs -d.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "engine/clone/multisparsatask.h"
#include "platform/blockdev/device_registry.h"

using namespace Orvane14;

namespace {

using namespace bench;
constexpr u64 kOffset = 1 << 20;

double cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall = 0, cpu = 0;
  bool ok = false;
};

Run cloneOnce(const std::string& source, const std::string& target, u64 bytes) {
  Run r;
  if (!freshSparse(target, bytes)) return r;
  std::string drives = source + "," + target;
  ::setenv("VORTALY_DRIVES", drives.c_str(), 1);
  ::unsetenv("VORTALY_VOLUMES");
  DeviceRegistry::reload();
  Ref<BlockDev> src = BlockDev::create(String::create("W32_PHYS_BD0"));
  Ref<BlockDev> dst = BlockDev::create(String::create("W32_PHYS_BD1"));
  if (!src || !dst) return r;
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::create(dst, kAllOnes64, String::create("W32_PHYS_BD1")));
  const double c0 = cpu(RUSAGE_SELF);
  Clock::time_point t0 = Clock::now();
  // Used areas only (skipUnused), no gaps between partitions, no verify.
  Ref<CopyTask> task = MultiSparsaTask::create(Medium::create(src, kAllOnes64, String::create("W32_PHYS_BD0")),
                                               targets, 0x80000, false, false, true, nullptr, true, false, 0, 0, false);
  Ref<MultiSparsaTaskImpl> impl = refCast<MultiSparsaTaskImpl>(task);
  if (!impl) return r;
  Ref<Done> done(new Done());
  impl->setCompletionListener(done);
  task->start();
  done->sem->wait();
  bool synced = flushFile(target);
  r.wall = secondsSince(t0);
  r.cpu = cpu(RUSAGE_SELF) - c0;
  r.ok = synced && task->readErrors() == 0 && task->totalWriteErrors() == 0;
  return r;
}

Run e2imageOnce(const std::string& source, const std::string& target, u64 bytes) {
  Run r;
  if (!freshSparse(target, bytes)) return r;
  const double c0 = cpu(RUSAGE_CHILDREN);
  Clock::time_point t0 = Clock::now();
  int rc = shell("PATH=\"$PATH:/usr/sbin:/sbin\" e2image -ra -o " + std::to_string(kOffset) + " -O " +
                 std::to_string(kOffset) + " " + quote(source) + " " + quote(target) + " 2>/dev/null");
  bool synced = flushFile(target);
  r.wall = secondsSince(t0);
  r.cpu = cpu(RUSAGE_CHILDREN) - c0;
  r.ok = rc == 0 && synced;
  return r;
}

struct Stats {
  double min, median, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  u64 bytes = u64{2} << 30;
  u32 fill = 40;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") bytes = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--fill") fill = static_cast<u32>(std::atoi(argv[i + 1]));
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  bytes -= bytes % (4u << 20);
  if (bytes == 0 || rounds < 1 || fill > 90) {
    std::fprintf(stderr, "usage: %s [--size BYTES] [--fill PERCENT] [--dir DIR] [--rounds N]\n", argv[0]);
    return 2;
  }
  const std::string dir = enterWorkDir(base, "vortaly-extbench");  // "sparsa.log" goes there
  if (dir.empty()) return 1;
  const std::string source = dir + "/source.img", cloned = dir + "/clone.img", imaged = dir + "/e2image.img";
  const u64 disk = bytes + kOffset;

  // The files: 16 MiB each, up to the fill.
  shell("mkdir -p " + quote(dir + "/tree"));
  const u64 data = bytes / 100 * fill;
  u64 n = 0;
  for (u64 at = 0; at < data; at += 16u << 20, ++n) {
    if (!writeRandom(dir + "/tree/f" + std::to_string(n), std::min<u64>(16u << 20, data - at),
                     0x9E3779B97F4A7C15ull ^ (n * 0xBF58476D1CE4E5B9ull))) return 1;
  }
  std::string make = "truncate -s " + std::to_string(disk) + " " + quote(source) + " && echo 'start=2048, type=83' | " +
                     "PATH=\"$PATH:/usr/sbin:/sbin\" sfdisk -q " + quote(source) + " >/dev/null && " +
                     "PATH=\"$PATH:/usr/sbin:/sbin\" mke2fs -q -F -t ext4 -O ^64bit -E offset=" + std::to_string(kOffset) +
                     " -d " + quote(dir + "/tree") + " " + quote(source) + " " + std::to_string(bytes / 1024) + "k";
  if (shell(make) != 0) {
    std::fprintf(stderr, "cannot make the source volume\n");
    return 1;
  }
  shell("rm -rf " + quote(dir + "/tree"));
  std::printf("source: ext4 volume of %llu MiB, %u%% full (%llu MiB of files)\n",
              static_cast<unsigned long long>(bytes >> 20), fill, static_cast<unsigned long long>(data >> 20));

  std::vector<double> cw, cc, ew, ec;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which goes first, so that neither always meets a warm cache.
    Run a, b;
    if (r % 2 == 0) {
      a = cloneOnce(source, cloned, disk);
      b = e2imageOnce(source, imaged, disk);
    } else {
      b = e2imageOnce(source, imaged, disk);
      a = cloneOnce(source, cloned, disk);
    }
    ok = ok && a.ok && b.ok;
    cw.push_back(a.wall);
    cc.push_back(a.cpu);
    ew.push_back(b.wall);
    ec.push_back(b.cpu);
    std::printf("round %d: clone %.2fs wall %.2fs cpu, e2image -ra %.2fs wall %.2fs cpu\n", r + 1, a.wall, a.cpu,
                b.wall, b.cpu);
  }
  const double used = static_cast<double>(data) / (1 << 20);
  auto row = [&](const char* what, const std::vector<double>& wall, const std::vector<double>& c) {
    Stats w = stats(wall), s = stats(c);
    std::printf("%-12s wall %6.2f / %6.2f / %6.2f s (%7.1f MiB/s of files at the median)   cpu %6.2f / %6.2f / %6.2f s\n",
                what, w.min, w.median, w.max, used / w.median, s.min, s.median, s.max);
  };
  std::printf("min / median / max of %d rounds:\n", rounds);
  row("clone", cw, cc);
  row("e2image -ra", ew, ec);
  std::printf("e2image median / clone median (wall): %.2fx\n", stats(ew).median / stats(cw).median);
  bool fsck = shell("PATH=\"$PATH:/usr/sbin:/sbin\" e2fsck -fn " + quote(cloned + "?offset=" + std::to_string(kOffset)) +
                    " >/dev/null 2>&1") == 0;
  std::printf("runs without errors: %s, clone passes e2fsck -fn: %s\n", ok ? "yes" : "NO", fsck ? "yes" : "NO");
  shell("rm -rf " + quote(dir));
  return ok && fsck ? 0 : 1;
}
