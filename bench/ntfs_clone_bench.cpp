// A used-areas clone of an NTFS volume through MultiSparsaTask::create, set
// beside `ntfsclone --overwrite` and, when installed, `partclone.ntfs -b`,
// copying the same volume on the same run; every copy starts with the source
// out of the page cache and is timed up to the flush of its target
// (fdatasync).
//
//   vortaly_ntfs_clone_bench [--size BYTES] [--fill PERCENT] [--dir DIR] [--rounds N]
//
// The volume (default 2 GiB, 4 KiB clusters) is made with mkntfs and filled
// with ntfscp to PERCENT (default 40) with files of pseudo-random bytes, so
// nothing compresses and every used cluster is real data.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "engine/clone/multisparsatask.h"
#include "platform/blockdev/device_registry.h"

using namespace Orvane14;

namespace {

using namespace bench;

// Every copy starts with the source out of the page cache: the clone reads
// the medium directly, so the tools must not be served from memory.
void dropCache(const std::string& path) {
  ::sync();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Seconds of one used-areas clone, flush included; 0 on any error.
double cloneOnce(const std::string& source, const std::string& target, u64 bytes) {
  if (!freshSparse(target, bytes)) return 0;
  std::string drives = source + "," + target;
  ::setenv("VORTALY_DRIVES", drives.c_str(), 1);
  ::unsetenv("VORTALY_VOLUMES");
  DeviceRegistry::reload();
  Ref<BlockDev> src = BlockDev::create(String::create("W32_PHYS_BD0"));
  Ref<BlockDev> dst = BlockDev::create(String::create("W32_PHYS_BD1"));
  if (!src || !dst) return 0;
  // Volumes from sector 0 of devices without a table: the NTFS engine's
  // used walk decides what is copied.
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::create(dst, 0, String::create("W32_PHYS_BD1")));
  Ref<CopyTask> task = MultiSparsaTask::create(Medium::create(src, 0, String::create("W32_PHYS_BD0")), targets,
                                               0x80000, false, false, true, nullptr, false, false, 0, 0, false);
  Ref<MultiSparsaTaskImpl> impl = refCast<MultiSparsaTaskImpl>(task);
  if (!impl) return 0;
  dropCache(source);
  Ref<Done> done(new Done());
  impl->setCompletionListener(done);
  Clock::time_point t0 = Clock::now();
  task->start();
  done->sem->wait();
  if (!flushFile(target) || task->readErrors() != 0 || task->totalWriteErrors() != 0) return 0;
  return secondsSince(t0);
}

// Seconds of a tool's copy, flush included; 0 when it fails.
double toolOnce(const std::string& command, const std::string& source, const std::string& target, u64 bytes) {
  if (!freshSparse(target, bytes)) return 0;
  dropCache(source);
  Clock::time_point t0 = Clock::now();
  if (shell(command + " >/dev/null 2>&1") != 0 || !flushFile(target)) return 0;
  return secondsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  u64 bytes = u64{2} << 30;
  u32 fill = 40;
  int rounds = 3;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") bytes = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--fill") fill = static_cast<u32>(std::atoi(argv[i + 1]));
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  bytes -= bytes % (4u << 20);
  if (bytes < (64u << 20) || fill == 0 || fill > 80 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [--size BYTES] [--fill PERCENT] [--dir DIR] [--rounds N]\n", argv[0]);
    return 2;
  }
  ::setenv("PATH", (std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin:/sbin").c_str(), 1);
  const std::string dir = enterWorkDir(base, "vortaly-ntfs-bench");
  if (dir.empty()) return 1;
  std::string source = dir + "/source.img", cloned = dir + "/clone.img", other = dir + "/other.img";

  // The volume, filled with files of 64 MiB up to the share asked.
  if (!freshSparse(source, bytes) ||
      shell("mkntfs -Q -F -q -c 4096 -L BENCH " + quote(source) + " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "mkntfs failed\n");
    return 1;
  }
  const u64 piece = 64u << 20;
  const u64 files = bytes * fill / 100 / piece;
  for (u64 i = 0; i < files; ++i) {
    std::string f = dir + "/fill.bin";
    if (!writeRandom(f, piece, 0x9E3779B97F4A7C15ull ^ i) ||
        shell("ntfscp -q " + quote(source) + " " + quote(f) + " f" + std::to_string(i) + ".bin") != 0) {
      std::fprintf(stderr, "filling the volume failed\n");
      return 1;
    }
  }
  ::unlink((dir + "/fill.bin").c_str());
  const double usedMiB = static_cast<double>(files * piece) / (1 << 20);
  std::printf("volume: %llu MiB, %.0f MiB of files in use\n", static_cast<unsigned long long>(bytes >> 20), usedMiB);

  const bool partclone = shell("command -v partclone.ntfs >/dev/null 2>&1") == 0;
  std::vector<double> ours, ntfsclone, pc;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(cloneOnce(source, cloned, bytes));
    ntfsclone.push_back(toolOnce("ntfsclone --overwrite " + quote(other) + " " + quote(source), source, other, bytes));
    if (partclone) {
      pc.push_back(toolOnce("partclone.ntfs -q -b -s " + quote(source) + " -O " + quote(other), source, other, bytes));
    }
    std::printf("round %d: clone %.2fs, ntfsclone %.2fs%s\n", r + 1, ours.back(), ntfsclone.back(),
                partclone ? (", partclone.ntfs " + std::to_string(pc.back()) + "s").c_str() : "");
  }
  const bool sound = shell("ntfsfix -n " + quote(cloned) + " >/dev/null 2>&1") == 0;
  auto rate = [&](double s) { return s > 0 ? usedMiB / s : 0.0; };
  const double fastest = std::max(rate(best(ntfsclone)), rate(best(pc)));
  std::printf("best of %d rounds, MiB of files per second, flush included:\n", rounds);
  std::printf("  clone task         %8.1f\n", rate(best(ours)));
  std::printf("  ntfsclone          %8.1f\n", rate(best(ntfsclone)));
  if (partclone) std::printf("  partclone.ntfs -b  %8.1f\n", rate(best(pc)));
  else std::printf("  partclone.ntfs -b  not installed\n");
  std::printf("clone / fastest other: %.2fx; clone passes ntfsfix -n: %s\n",
              fastest > 0 ? rate(best(ours)) / fastest : 0.0, sound ? "yes" : "NO");
  shell("rm -rf " + quote(dir));
  return best(ours) > 0 && sound ? 0 : 1;
}
