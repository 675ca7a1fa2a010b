// Creating and restoring an image of a FAT32 volume through the imaging
// functions (used areas, plain and compressed), beside `partclone.fat -c`
// and `partclone.restore` on the same volume, every copy timed as a whole
// job: a process of its own from its start to its end.
//
//   vortaly_restore_bench [--size BYTES] [--fill PERCENT] [--dir DIR] [--rounds N]
//
// The volume (default 1 GiB, 40 % full with the start of a tar stream of
// /usr cut into files of 16 MiB) is a bare file system without a partition
// table, the registry's drive 0; images go into a host directory taken as
// the Windows drive D:, restores onto drive 1, a file of the volume's size.
// The copies run interleaved, the order turning every round. Printed per
// copy: MB/s of the volume's used data (median), wall seconds as min /
// median / max, and processor seconds (user + system of the finished
// process) as min / median / max.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "engine/clone/copytask.h"
#include "engine/fs/copysource.h"
#include "engine/fs/filesystem.h"
#include "engine/io/medium.h"
#include "imaging/tasks/imagingcopytask.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/thread.h"

using namespace Orvane14;

namespace {

using namespace bench;


bool runTask(const Ref<CopyTask>& task) {
  if (!task || task->errorCode() != 0) return false;
  task->start();
  while (!task->isFinished()) Thd::sleep(5);
  return task->errorCode() == 0 && task->readErrors() == 0 && task->totalWriteErrors() == 0;
}

// The child: "create" writes image NAME of drive 0 into D:, "restore"
// restores it onto drive 1.
int child(const std::string& mode, const std::string& name, const std::string& volume, const std::string& target,
          const std::string& imageDir) {
  setenv("VORTALY_DRIVES", (volume + "," + target).c_str(), 1);
  setenv("VORTALY_VOLUMES", ("D=" + imageDir).c_str(), 1);
  DeviceRegistry::reload();
  Ref<BlockDev> source = BlockDev::create(String::create("W32_PHYS_BD0"));
  Ref<BlockDev> dest = BlockDev::create(String::create("W32_PHYS_BD1"));
  if (!source || !dest) return 3;
  if (mode == "create-plain" || mode == "create-comp") {
    Ref<BackupSettings> s = BackupSettings::create();
    s->setName(String::create(name));
    s->setCompression(mode == "create-plain" ? 0 : 1);
    s->setCacheSize(0x100000);
    Ref<TList<u32>> drives = TList<u32>::create();
    drives->append(3);
    return runTask(ImagingCopyTask::createImageW32(Medium::createWhole(source), drives, s)) ? 0 : 4;
  }
  Ref<CopySourceImage> src = CopySourceImage::create(3u, String::create(name));
  if (!src) return 5;
  Ref<RestoreSettings> s = RestoreSettings::create();
  s->setName(String::create(name));
  s->setCacheSize(0x100000);
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::createWhole(dest));
  return runTask(ImagingCopyTask::restoreImage(src, targets, s)) ? 0 : 4;
}

struct Row {
  std::string name;
  std::vector<Timing> runs;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4], argv[5], argv[6]);
  u64 size = 1ull << 30;
  int fill = 40, rounds = 5;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") size = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--fill") fill = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  size &= ~((1ull << 20) - 1);
  if (size < (64ull << 20) || rounds < 1 || fill < 1 || fill > 90) return 2;
  const bool havePartclone = shell("command -v partclone.fat >/dev/null 2>&1 || test -x /usr/sbin/partclone.fat") == 0;

  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/vortaly-restore-bench-XXXXXX", dir.c_str());
  if (!mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl, volume = tmp + "/vol.img", chunk = tmp + "/chunk", target = tmp + "/target.img";
  const std::string images = tmp + "/images";
  const u64 files = size / 100 * fill / (16ull << 20);
  const std::string make = fat32VolumeCommand(volume, tmp, size, files) + " && truncate -s " + std::to_string(size) +
                           " " + quote(target) + " && mkdir -p " + quote(images);
  if (shell(make) != 0) {
    std::fprintf(stderr, "cannot build the volume\n");
    return 1;
  }
  const u64 used = usedBytesOf(volume);
  std::printf("volume %llu MiB, %llu MiB used, %d rounds%s\n", static_cast<unsigned long long>(size >> 20),
              static_cast<unsigned long long>(used >> 20), rounds,
              havePartclone ? "" : "; partclone.fat not installed (apt-get install partclone)");

  const std::string self = argv[0];
  auto ours = [&](const char* mode, const char* name) {
    return [=, &self, &volume, &target, &images] {
      return std::vector<std::string>{self, "--child", mode, name, volume, target, images};
    };
  };
  const std::string pcImage = images + "/pc.img";
  struct Job {
    std::string name;
    std::function<std::vector<std::string>()> args;
  };
  // Every create is followed by the restore of what it made, so that each
  // restore reads an image of its own kind.
  std::vector<std::pair<Job, Job>> pairs{
      {{"create, plain", ours("create-plain", "plain.img")}, {"restore, plain", ours("restore", "plain.img")}},
      {{"create, compressed", ours("create-comp", "comp.img")}, {"restore, compressed", ours("restore", "comp.img")}},
  };
  if (havePartclone) {
    pairs.push_back({{"partclone.fat -c", [&] {
                        return std::vector<std::string>{"sh", "-c", "exec partclone.fat -c -q -s " + quote(volume) + " -o " +
                                                                        quote(pcImage) + " -L /dev/null >/dev/null 2>&1"};
                      }},
                     {"partclone.restore", [&] {
                        return std::vector<std::string>{"sh", "-c", "exec partclone.restore -q -s " + quote(pcImage) +
                                                                        " -O " + quote(target) + " -L /dev/null >/dev/null 2>&1"};
                      }}});
  }
  std::vector<Row> rows;
  for (const auto& p : pairs) {
    rows.push_back({p.first.name, {}});
    rows.push_back({p.second.name, {}});
  }
  shell("sync");
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < pairs.size(); ++k) {
      const size_t j = (k + r) % pairs.size();
      shell("rm -rf " + quote(images) + " && mkdir -p " + quote(images) + " && sync");
      Timing c = runJob(pairs[j].first.args());
      shell("sync");
      Timing t = runJob(pairs[j].second.args());
      if (!c.ok) std::fprintf(stderr, "%s: failed in round %d\n", pairs[j].first.name.c_str(), r + 1);
      if (!t.ok) std::fprintf(stderr, "%s: failed in round %d\n", pairs[j].second.name.c_str(), r + 1);
      if (shell("fsck.fat -n " + quote(target) + " >/dev/null 2>&1") != 0)
        std::fprintf(stderr, "%s: the restored volume is not clean in round %d\n", pairs[j].second.name.c_str(), r + 1);
      rows[2 * j].runs.push_back(c);
      rows[2 * j + 1].runs.push_back(t);
    }
  }
  std::printf("\n| copy | MB/s of used data | wall s min / median / max | CPU s min / median / max |\n");
  std::printf("|---|---|---|---|\n");
  int failed = 0;
  for (const Row& row : rows) {
    std::vector<double> wall, cpu;
    for (const Timing& t : row.runs) {
      if (!t.ok) ++failed;
      wall.push_back(t.wall);
      cpu.push_back(t.cpu);
    }
    const double w = median(wall);
    std::printf("| %s | %.0f | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f |\n", row.name.c_str(), used / w / 1e6,
                *std::min_element(wall.begin(), wall.end()), w, *std::max_element(wall.begin(), wall.end()),
                *std::min_element(cpu.begin(), cpu.end()), median(cpu), *std::max_element(cpu.begin(), cpu.end()));
  }
  shell("rm -rf " + quote(tmp));
  return failed ? 1 : 0;
}
