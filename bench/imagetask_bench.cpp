// Images of a FAT32 volume through an image task and the write plan (used
// areas only, plain and compressed, one and two targets) beside
// `partclone.fat -c` and `pigz -1` on the same volume, every copy timed as
// a whole job: a process of its own from its start to its end.
//
//   vortaly_imagetask_bench [--size BYTES] [--fill PERCENT] [--dir DIR] [--rounds N] [--buffer BYTES]
//
// The volume (default 1 GiB, 40 % full with the start of a tar stream of
// /usr cut into files of 16 MiB) is a bare file system without a
// partition table; the image task stores it as one area through the
// registry's drive 0, into an image directory on a host directory taken
// as a Windows drive. The copies run interleaved, the order turning every
// round; each writes into a fresh directory. Printed per copy: images per
// second and MB/s of the volume's used data (median), wall seconds as min
// / median / max, and processor seconds (user + system of the finished
// process) as min / median / max.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "engine/fs/filesystem.h"
#include "imaging/places/w32accessor.h"
#include "imaging/tests/imagetask_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/win32/w32filesys.h"

using namespace Orvane14;

namespace {

using namespace bench;


// The child: one image of the volume into each target directory.
int child(const std::string& mode, const std::string& volume, const std::vector<std::string>& targetDirs, u32 buffer) {
  std::string drives = volume;
  setenv("VORTALY_DRIVES", drives.c_str(), 1);
  std::string volumes;
  for (size_t i = 0; i < targetDirs.size(); ++i) {
    if (i) volumes.push_back(',');
    volumes.push_back(static_cast<char>('D' + i));
    volumes.push_back('=');
    volumes.append(targetDirs[i]);
  }
  setenv("VORTALY_VOLUMES", volumes.c_str(), 1);
  DeviceRegistry::reload();
  Ref<BlockDev> source = BlockDev::create(String::create("W32_PHYS_BD0"));
  if (!source) return 3;
  auto stores = TList<Ref<ImageStore>>::create();
  for (size_t i = 0; i < targetDirs.size(); ++i)
    stores->append(ImageStore::create(W32FileAccessorFactory::create(W32FileSys::create(), static_cast<u32>(3 + i)),
                                      String::create("imgs")));
  Ref<BackupSettings> s = BackupSettings::create();
  s->setName(String::create("bench.img"));
  s->setCompression(mode == "plain" ? 0 : 1);
  s->setCacheSize(buffer);
  Ref<imagingtest::AreaImageTask> task =
      imagingtest::AreaImageTask::create(source, s, stores, PMem::create(2 * buffer));
  task->start();
  while (!task->isFinished()) Thd::sleep(5);
  return task->errorCode() == 0 && task->readErrors() == 0 ? 0 : 4;
}

struct Row {
  std::string name;
  std::vector<Timing> runs;
  u64 outputBytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

u64 duBytes(const std::string& path) {
  std::string cmd = "du -sb " + quote(path) + " | cut -f1";
  FILE* p = popen(cmd.c_str(), "r");
  unsigned long long n = 0;
  if (p) {
    if (std::fscanf(p, "%llu", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--child") {
    std::vector<std::string> dirs(argv + 5, argv + argc);
    return child(argv[2], argv[3], dirs, static_cast<u32>(std::strtoul(argv[4], nullptr, 0)));
  }
  u64 size = 1ull << 30;
  int fill = 40, rounds = 5;
  u32 buffer = 0x100000;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") size = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--fill") fill = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--buffer") buffer = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 0));
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  size &= ~((1ull << 20) - 1);
  if (size < (64ull << 20) || rounds < 1 || fill < 1 || fill > 90) return 2;
  const bool havePartclone = shell("command -v partclone.fat >/dev/null 2>&1 || test -x /usr/sbin/partclone.fat") == 0;
  const bool havePigz = shell("command -v pigz >/dev/null 2>&1") == 0;

  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/vortaly-imagetask-bench-XXXXXX", dir.c_str());
  if (!mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl, volume = tmp + "/vol.img", chunk = tmp + "/chunk";
  // The volume and its files.
  const u64 files = size / 100 * fill / (16ull << 20);
  const std::string make = fat32VolumeCommand(volume, tmp, size, files);
  if (shell(make) != 0) {
    std::fprintf(stderr, "cannot build the volume\n");
    return 1;
  }
  const u64 used = usedBytesOf(volume);
  std::printf("volume %llu MiB, %llu MiB used, %d rounds, buffer %u KiB%s%s\n",
              static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(used >> 20), rounds,
              buffer >> 10, havePartclone ? "" : "; partclone.fat not installed (apt-get install partclone)",
              havePigz ? "" : "; pigz not installed (apt-get install pigz)");

  const std::string self = argv[0];
  const std::string buf = std::to_string(buffer);
  struct Job {
    std::string name;
    std::function<std::vector<std::string>(const std::string& out)> args;
    u32 targets;
  };
  std::vector<Job> jobs{
      {"image task, plain, 1 target", [&](const std::string& o) { return std::vector<std::string>{self, "--child", "plain", volume, buf, o + "/t0"}; }, 1},
      {"image task, compressed, 1 target", [&](const std::string& o) { return std::vector<std::string>{self, "--child", "comp", volume, buf, o + "/t0"}; }, 1},
      {"image task, compressed, 2 targets", [&](const std::string& o) { return std::vector<std::string>{self, "--child", "comp", volume, buf, o + "/t0", o + "/t1"}; }, 2},
  };
  if (havePartclone)
    jobs.push_back({"partclone.fat -c", [&](const std::string& o) {
                      return std::vector<std::string>{"sh", "-c", "exec partclone.fat -c -q -s " + quote(volume) + " -o " + quote(o + "/t0/pc.img") + " >/dev/null 2>&1"};
                    }, 1});
  if (havePigz)
    jobs.push_back({"pigz -1", [&](const std::string& o) {
                      return std::vector<std::string>{"sh", "-c", "exec pigz -1 -c " + quote(volume) + " > " + quote(o + "/t0/vol.gz")};
                    }, 1});
  std::vector<Row> rows(jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) rows[j].name = jobs[j].name;
  shell("sync");
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < jobs.size(); ++k) {
      const size_t j = (k + r) % jobs.size();
      const std::string out = tmp + "/out";
      shell("rm -rf " + quote(out) + " && mkdir -p " + quote(out + "/t0") + " " + quote(out + "/t1"));
      Timing t = runJob(jobs[j].args(out));
      if (!t.ok) std::fprintf(stderr, "%s: failed in round %d\n", jobs[j].name.c_str(), r + 1);
      rows[j].runs.push_back(t);
      rows[j].outputBytes = duBytes(out + "/t0");
      shell("rm -rf " + quote(out) + " && sync");
    }
  }
  std::printf("\n| copy | images/s | MB/s of used data | wall s min / median / max | CPU s min / median / max | image MiB |\n");
  std::printf("|---|---|---|---|---|---|\n");
  int failed = 0;
  for (const Row& row : rows) {
    std::vector<double> wall, cpu;
    for (const Timing& t : row.runs) {
      if (!t.ok) ++failed;
      wall.push_back(t.wall);
      cpu.push_back(t.cpu);
    }
    const double w = median(wall);
    std::printf("| %s | %.2f | %.0f | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %.0f |\n", row.name.c_str(), 1.0 / w,
                used / w / 1e6, *std::min_element(wall.begin(), wall.end()), w,
                *std::max_element(wall.begin(), wall.end()), *std::min_element(cpu.begin(), cpu.end()), median(cpu),
                *std::max_element(cpu.begin(), cpu.end()), row.outputBytes / 1048576.0);
  }
  shell("rm -rf " + quote(tmp));
  return failed ? 1 : 0;
}
