// A used-areas clone of a FAT32 volume through MultiSparsaTask::create,
// timed beside partclone.fat32 -b copying the same volume on the same run,
// both ended by fdatasync of the target; then the same volume inside a
// drive of 2 GiB and inside a sparse drive of 1 TiB, cloned drive to drive,
// to show that the cost follows the used data and not the drive's size.
//
//   vortaly_fat_clone_bench [--size BYTES] [--fill PERCENT] [--drive BYTES] [--dir DIR] [--rounds N]
//
// The volume (default 2 GiB, 40 % full) is made with mkfs.fat -F 32 and
// filled with mtools with copies of one pseudo-random file of 64 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "engine/clone/multisparsatask.h"
#include "engine/fat/fatvolume.h"
#include "platform/blockdev/host_blockdev.h"

using namespace Orvane14;

namespace {

using namespace bench;

Ref<BlockDev> device(const std::string& path) {
  HostMedium m;
  m.path = path;
  return HostBlockDev::create(m);
}

// Seconds of a used-areas clone of `source` onto a fresh `target`, flush
// included; 0 when it fails.
double cloneOnce(const std::string& source, const std::string& target, u64 targetBytes, bool* clean) {
  if (!freshSparse(target, targetBytes)) return 0;
  Ref<BlockDev> src = device(source), dst = device(target);
  if (!src || !dst) return 0;
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::create(dst, kAllOnes64, String::create("target")));
  Ref<CopyTask> task = MultiSparsaTask::create(Medium::create(src, kAllOnes64, String::create("source")), targets,
                                               0x80000, false, false, true, nullptr, false, false, 0, 0, false);
  Ref<MultiSparsaTaskImpl> impl = refCast<MultiSparsaTaskImpl>(task);
  if (!impl) return 0;
  Ref<Done> done(new Done());
  impl->setCompletionListener(done);
  Clock::time_point t0 = Clock::now();
  task->start();
  done->sem->wait();
  bool synced = flushFile(target);
  double s = secondsSince(t0);
  *clean = *clean && synced && task->readErrors() == 0 && task->totalWriteErrors() == 0;
  return s;
}

double partcloneOnce(const std::string& source, const std::string& target, u64 bytes) {
  if (!freshSparse(target, bytes)) return 0;
  Clock::time_point t0 = Clock::now();
  int rc = shell("PATH=$PATH:/usr/sbin:/sbin partclone.fat32 -q -b -s " + quote(source) + " -O " + quote(target) +
                 " >/dev/null 2>&1");
  bool synced = flushFile(target);
  return rc == 0 && synced ? secondsSince(t0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  u64 bytes = u64{2} << 30, drive = u64{1} << 40;
  u32 fill = 40;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") bytes = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--fill") fill = static_cast<u32>(std::atoi(argv[i + 1]));
    else if (a == "--drive") drive = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  bytes -= bytes % (1u << 20);
  if (bytes < (u64{64} << 20) || fill == 0 || fill > 90 || rounds < 1 || drive < bytes + (u64{4} << 20)) {
    std::fprintf(stderr, "usage: %s [--size BYTES] [--fill PERCENT] [--drive BYTES] [--dir DIR] [--rounds N]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = enterWorkDir(base, "vortaly-fatbench");  // "sparsa.log" goes there
  if (dir.empty()) return 1;
  const std::string vol = dir + "/volume.img", out = dir + "/out.img", piece = dir + "/piece.bin";

  // The volume, filled to the share asked with copies of one random file.
  u64 copies = (bytes * fill / 100 + (u64{32} << 20)) / (u64{64} << 20);
  bool ok = shell("truncate -s " + std::to_string(bytes) + " " + quote(vol) +
                  " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 -n BENCH " + quote(vol) + " >/dev/null" +
                  " && head -c 67108864 /dev/urandom > " + quote(piece)) == 0;
  for (u64 i = 0; ok && i < copies; ++i)
    ok = shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + quote(vol) + " " + quote(piece) + " ::/file" + std::to_string(i) +
               ".bin") == 0;
  u64 usedBytes = 0;
  if (ok) {
    Ref<FATFileSystemBase> v = openFatFileSystem(device(vol));
    ok = v != nullptr;
    if (v) usedBytes = (v->sizeSectors() - v->freeSectors()) * 512;
  }
  if (!ok) {
    std::fprintf(stderr, "cannot build the volume\n");
    shell("rm -rf " + quote(dir));
    return 1;
  }
  std::printf("volume: %llu MiB FAT32, %llu MiB used\n", static_cast<unsigned long long>(bytes >> 20),
              static_cast<unsigned long long>(usedBytes >> 20));

  bool clean = true;
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    theirs.push_back(partcloneOnce(vol, out, bytes));
    ours.push_back(cloneOnce(vol, out, bytes, &clean));
    std::printf("round %d: partclone.fat32 -b %.2fs, clone %.2fs (flush included)\n", r + 1, theirs.back(), ours.back());
  }
  bool sound = shell("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n " + quote(out) + " >/dev/null 2>&1") == 0;
  const double mib = static_cast<double>(usedBytes) / (1 << 20);
  double o = best(ours), t = best(theirs);
  std::printf("used data per second: clone %.1f MiB/s, partclone.fat32 -b %.1f MiB/s, ratio %.2f (aim: 1.5)\n",
              o > 0 ? mib / o : 0, t > 0 ? mib / t : 0, o > 0 && t > 0 ? t / o : 0);

  // The volume inside a drive just large enough and inside a drive of
  // `drive` bytes, each cloned to a drive of its own size.
  std::vector<double> smallDrive, largeDrive;
  const u64 smallBytes = bytes + (u64{2} << 20);
  auto makeDrive = [&](const std::string& path, u64 size) {
    return shell("truncate -s " + std::to_string(size) + " " + quote(path) + " && printf 'label: dos\\n2048," +
                 std::to_string(bytes / 512) + ",c\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + quote(path) +
                 " >/dev/null 2>&1 && dd if=" + quote(vol) + " of=" + quote(path) +
                 " bs=4M seek=1M oflag=seek_bytes conv=sparse,notrunc status=none") == 0;
  };
  const std::string small = dir + "/small.img", large = dir + "/large.img";
  if (makeDrive(small, smallBytes) && makeDrive(large, drive)) {
    for (int r = 0; r < rounds; ++r) {
      smallDrive.push_back(cloneOnce(small, out, smallBytes, &clean));
      largeDrive.push_back(cloneOnce(large, out, drive, &clean));
      std::printf("round %d: drive of %llu MiB %.2fs, drive of %llu GiB %.2fs\n", r + 1,
                  static_cast<unsigned long long>(smallBytes >> 20), smallDrive.back(),
                  static_cast<unsigned long long>(drive >> 30), largeDrive.back());
    }
    double s = best(smallDrive), l = best(largeDrive);
    std::printf("large drive / small drive: %.2f (aim: at most 1.5)\n", s > 0 ? l / s : 0);
  } else {
    std::printf("cannot build the drives\n");
    clean = false;
  }
  std::printf("clones without errors: %s, last volume clone passes fsck.fat -n: %s\n", clean ? "yes" : "NO",
              sound ? "yes" : "NO");
  shell("rm -rf " + quote(dir));
  return clean && sound ? 0 : 1;
}
