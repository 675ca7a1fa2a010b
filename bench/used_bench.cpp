// The program's drive-to-drive copy of used areas, whole process against
// whole process, beside the tools that copy a file system's used blocks:
//
//   FAT32: partclone.fat32 -b
//   NTFS:  partclone.ntfs -b, ntfsclone --overwrite
//   ext4:  partclone.ext4 -b, e2image -ra -p
//
//   vortaly_used_bench [--dir DIR] [--rounds N] [--size BYTES] [--fill PERCENT] [--program PATH] [--only fat32,ntfs,ext4]
//   vortaly_used_bench --sparse-pair [--dir DIR] [--rounds N] [--program PATH]
//
// Each drive is a sparse image file with an MBR and one partition at 1 MiB
// holding a volume of BYTES (default 4 GiB), filled to about PERCENT
// (default 50) with one tree of files of pseudo-random bytes (many small
// files in folders, some large ones), made once and put into every volume.
// The program copies the drive onto a blank sparse drive of the same size
// (VORTALY_DRIVES=source,target, -MODE:D2D -SRCDRV:0 -DSTDRV:1); each tool
// copies the partition onto the partition of such a drive, through loop
// devices over the partitions (e2image through its offset options). Every
// copy is a process of its own, started with the source out of the page
// cache, timed from its start to the flush of its target (fdatasync of the
// target, after the process ended), processor time from the kernel's
// accounting of the finished process. The copies run interleaved, the order
// turning every round.
//
// --sparse-pair: one NTFS volume holding the same 1 GiB of files on a sparse
// drive of 1 TiB and on a drive of 2 GiB; the program's copy of each onto a
// blank drive of its size, with -VERIFY:OFF and -VERIFY:ON, and the ratio of
// the times.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bench/benchutil.h"

using namespace Orvane14;

namespace {

using namespace bench;

constexpr u64 kStart = 1 << 20;  // the partition's first byte on every drive
constexpr u64 kMiB = 1 << 20;

std::string shellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Run {
  double wall = 0, cpu = 0;
  bool ok = false;
  std::string out;  // stdout and stderr
};

// Runs argv as a process of its own with `env` added, then flushes every
// file of `flush`; the wall time covers both, the processor time is the
// process's own (user + system).
Run runProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::vector<std::string>& flush) {
  Run r;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return r;
  Clock::time_point t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    if (r.out.size() < (1u << 20)) r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return r;
  bool flushed = true;
  for (const std::string& f : flush) flushed = flushFile(f) && flushed;
  r.wall = secondsSince(t0);
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.ok = flushed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// A loop device over `bytes` of `file` from `offset`; empty when none.
std::string attach(const std::string& file, u64 offset, u64 bytes, bool readOnly) {
  return shellOut("losetup -f --show" + std::string(readOnly ? " -r" : "") + " -o " + std::to_string(offset) +
                  " --sizelimit " + std::to_string(bytes) + " " + quote(file) + " 2>/dev/null");
}

void detach(const std::string& dev) {
  if (!dev.empty()) shell("losetup -d " + dev);
}

// Written pages sent, cached ones dropped: no copy starts from memory.
void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

u64 allocatedBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_blocks) * 512 : 0;
}

// ---------------------------------------------------------------- the files

// A stream of pseudo-random words (xorshift64*), so that no two files and
// no two blocks are alike and nothing compresses.
struct Random {
  u64 state;
  u64 next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  u64 below(u64 n) { return next() % n; }
};

bool writeFile(const std::string& path, u64 bytes, Random& rng, std::vector<u64>& buf) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (u64 at = 0; ok && at < bytes;) {
    const size_t n = static_cast<size_t>(std::min<u64>(buf.size() * 8, bytes - at));
    for (size_t i = 0; i < (n + 7) / 8; ++i) buf[i] = rng.next();
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
    at += n;
  }
  return ::close(fd) == 0 && ok;
}

struct Tree {
  u64 bytes = 0, files = 0, dirs = 0;
};

// About `total` bytes: a sixth in small files (512 B to 64 KiB, 200 to a
// folder), a quarter in middle ones (256 KiB to 8 MiB, in folders of their
// own), the rest in large files of 64 to 256 MiB at the top.
bool makeTree(const std::string& root, u64 total, Tree* t) {
  Random rng{0x9E3779B97F4A7C15ull};
  std::vector<u64> buf((4u << 20) / 8);
  if (::mkdir(root.c_str(), 0755) != 0) return false;
  auto dir = [&](const std::string& d) {
    ++t->dirs;
    return ::mkdir(d.c_str(), 0755) == 0;
  };
  auto file = [&](const std::string& f, u64 n) {
    ++t->files;
    t->bytes += n;
    return writeFile(f, n, rng, buf);
  };
  const u64 small = total / 6, middle = total / 4;
  for (u64 d = 0; t->bytes < small; ++d) {
    const std::string sub = root + "/docs" + std::to_string(d);
    if (!dir(sub)) return false;
    for (int k = 0; k < 200 && t->bytes < small; ++k) {
      if (!file(sub + "/note" + std::to_string(k) + ".dat", 512 + rng.below(64 * 1024 - 512))) return false;
    }
  }
  for (u64 d = 0; t->bytes < small + middle; ++d) {
    const std::string sub = root + "/media" + std::to_string(d);
    if (!dir(sub)) return false;
    for (int k = 0; k < 20 && t->bytes < small + middle; ++k) {
      if (!file(sub + "/clip" + std::to_string(k) + ".bin", (256u << 10) + rng.below((8u << 20) - (256u << 10)))) return false;
    }
  }
  for (int k = 0; t->bytes < total; ++k) {
    const u64 n = std::min<u64>((64u << 20) + rng.below(192u << 20), total - t->bytes);
    if (!file(root + "/large" + std::to_string(k) + ".bin", std::max<u64>(n, 4096))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- the volumes

const char* kSbin = "export PATH=\"$PATH:/usr/sbin:/sbin\" LC_ALL=C; ";

// A drive of `drive` bytes with one partition of `part` bytes at 1 MiB.
bool makeDrive(const std::string& path, u64 drive, u64 part, const char* type) {
  return freshSparse(path, drive) &&
         shell(std::string(kSbin) + "echo 'start=2048, size=" + std::to_string(part / 512) + ", type=" + type +
               "' | sfdisk -q " + quote(path) + " >/dev/null") == 0;
}

// An NTFS volume on the partition, the tree copied in through an ntfs-3g
// mount (or, when FUSE does not work, its large files by ntfscp).
bool makeNtfs(const std::string& drive, u64 part, const std::string& tree, const std::string& mnt, bool* mounted) {
  const std::string dev = attach(drive, kStart, part, false);
  if (dev.empty()) return false;
  bool ok = shell(std::string(kSbin) + "mkntfs -Q -F -q -c 4096 -p 2048 -H 255 -S 63 -L USED " + dev +
                  " >/dev/null 2>&1") == 0;
  *mounted = ok && shell("mkdir -p " + quote(mnt) + " && ntfs-3g " + dev + " " + quote(mnt) + " 2>/dev/null") == 0;
  if (*mounted) {
    ok = shell("cp -r " + quote(tree) + "/. " + quote(mnt) + "/") == 0;
    ok = shell("umount " + quote(mnt)) == 0 && ok;
  } else if (ok) {
    ok = shell(std::string(kSbin) + "for f in " + quote(tree) + "/*.bin; do ntfscp -q " + dev +
               " \"$f\" \"$(basename \"$f\")\" || exit 1; done") == 0;
  }
  detach(dev);
  return ok;
}

bool makeVolume(const std::string& fs, const std::string& drive, u64 size, const std::string& tree,
                const std::string& mnt, std::string* how) {
  const u64 disk = size + kStart;
  if (fs == "fat32") {
    *how = "mkfs.fat -F 32, mcopy -s";
    return makeDrive(drive, disk, size, "c") &&
           shell(std::string(kSbin) + "mkfs.fat -F 32 -h 2048 --offset 2048 " + quote(drive) + " " +
                 std::to_string(size / 1024) + " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " +
                 quote(drive + "@@" + std::to_string(kStart)) + " " + quote(tree) + "/* ::/") == 0;
  }
  if (fs == "ntfs") {
    bool mounted = false;
    const bool ok = makeDrive(drive, disk, size, "7") && makeNtfs(drive, size, tree, mnt, &mounted);
    *how = mounted ? "mkntfs -Q, ntfs-3g mount, cp -r" : "mkntfs -Q, ntfscp of the large files (no FUSE)";
    return ok;
  }
  *how = "mke2fs -t ext4 -d";
  return makeDrive(drive, disk, size, "83") &&
         shell(std::string(kSbin) + "mke2fs -q -F -t ext4 -E offset=" + std::to_string(kStart) + " -d " + quote(tree) +
               " " + quote(drive) + " " + std::to_string(size / 1024) + "k") == 0;
}

// The bytes the volume on `dev` counts in use, from its own counts: FAT's
// clusters in use (fsck.fat) and the area before the first cluster, NTFS's
// and ext4's total less free.
u64 usedBytes(const std::string& fs, const std::string& dev) {
  std::string script;
  if (fs == "fat32") {
    script = "v=$(fsck.fat -n -v " + dev +
             " 2>/dev/null); cl=$(echo \"$v\" | sed -n 's/^ *\\([0-9]*\\) bytes per cluster.*/\\1/p'); "
             "data=$(echo \"$v\" | sed -n 's/^Data area starts at byte \\([0-9]*\\).*/\\1/p'); "
             "used=$(echo \"$v\" | sed -n 's/.* files, \\([0-9]*\\)\\/[0-9]* clusters$/\\1/p'); "
             "echo $(( data + used * cl ))";
  } else if (fs == "ntfs") {
    script = "v=$(ntfsinfo -m " + dev +
             " 2>/dev/null); cl=$(echo \"$v\" | sed -n 's/^\\s*Cluster Size: \\([0-9]*\\).*/\\1/p'); "
             "total=$(echo \"$v\" | sed -n 's/^\\s*Volume Size in Clusters: \\([0-9]*\\).*/\\1/p'); "
             "free=$(echo \"$v\" | sed -n 's/^\\s*Free Clusters: \\([0-9]*\\).*/\\1/p'); "
             "echo $(( (total - free) * cl ))";
  } else {
    script = "v=$(dumpe2fs -h " + dev +
             " 2>/dev/null); bs=$(echo \"$v\" | sed -n 's/^Block size: *\\([0-9]*\\)/\\1/p'); "
             "total=$(echo \"$v\" | sed -n 's/^Block count: *\\([0-9]*\\)/\\1/p'); "
             "free=$(echo \"$v\" | sed -n 's/^Free blocks: *\\([0-9]*\\)/\\1/p'); "
             "echo $(( (total - free) * bs ))";
  }
  return std::strtoull(shellOut(std::string(kSbin) + script).c_str(), nullptr, 10);
}

// The file system checker's verdict on the partition of a drive image.
bool clean(const std::string& fs, const std::string& drive, u64 size, std::string* said) {
  const std::string dev = attach(drive, kStart, size, true);
  if (dev.empty()) return false;
  const std::string check = fs == "fat32" ? "fsck.fat -n " : fs == "ntfs" ? "ntfsfix -n " : "e2fsck -fn ";
  const std::string out = shellOut(std::string(kSbin) + check + dev + " 2>&1; echo \"rc=$?\"");
  detach(dev);
  *said = out;
  return out.size() >= 4 && out.compare(out.size() - 4, 4, "rc=0") == 0;
}

// The checker's first line that names a fault.
std::string firstComplaint(const std::string& said) {
  for (size_t at = 0; at < said.size();) {
    const size_t end = std::min(said.find('\n', at), said.size());
    const std::string line = said.substr(at, end - at);
    if (line.find("BAD") != std::string::npos || line.find("rror") != std::string::npos ||
        line.find("orrupt") != std::string::npos || line.find("differ") != std::string::npos)
      return line;
    at = end + 1;
  }
  return said.substr(0, 80);
}

// ---------------------------------------------------------------- reporting

struct Stats {
  double min = 0, median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

u64 sectorsWritten(const std::string& out) {
  static const std::regex line("Sectors written: ([0-9]+)");
  std::smatch m;
  return std::regex_search(out, m, line) ? std::strtoull(m[1].str().c_str(), nullptr, 10) : 0;
}

struct Contender {
  std::string name;
  bool program = false;
  std::vector<Run> runs;
  u64 sectors = 0;    // the program's count, from its last run
  u64 allocated = 0;  // the target's bytes on the disk after its first run
  std::string verdict = "-";
};

std::string programPath;

Run programCopy(const std::string& source, const std::string& target, const std::vector<std::string>& extra) {
  std::vector<std::string> args{programPath, "-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runProcess(args, {"VORTALY_DRIVES=" + source + "," + target}, {target});
}

// A tool's copy of the partition at 1 MiB of `source` onto that of
// `target`, through loop devices; the table is put on the target first,
// outside the clock (the program copies drives, the tools partitions).
Run partitionCopy(const std::string& tool, const std::string& source, const std::string& target, u64 part) {
  shell(std::string(kSbin) + "sfdisk -d " + quote(source) + " | sfdisk -q " + quote(target) + " >/dev/null 2>&1");
  const std::string from = attach(source, kStart, part, true), to = attach(target, kStart, part, false);
  Run run;
  if (from.empty() || to.empty()) {
    run.out = "no loop devices";
  } else {
    dropCache(from);
    std::vector<std::string> args;
    if (tool == "ntfsclone") args = {"ntfsclone", "--overwrite", to, from};
    else args = {tool, "-q", "-b", "-s", from, "-o", to, "-L", "/dev/null"};
    run = runProcess(args, {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin:/sbin"},
                     {to, target});
  }
  detach(from);
  detach(to);
  return run;
}

bool enoughRoom(const std::string& dir, u64 bytes) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return false;
  const u64 avail = static_cast<u64>(v.f_bavail) * v.f_frsize;
  std::printf("%s: %llu MiB free (df), the run needs up to about %llu MiB\n", dir.c_str(),
              static_cast<unsigned long long>(avail / kMiB), static_cast<unsigned long long>(bytes / kMiB));
  return avail > bytes;
}

bool have(const char* tool) {
  return shell(std::string(kSbin) + "command -v " + tool + " >/dev/null 2>&1") == 0;
}

// ---------------------------------------------------------------- the modes

int usedAreas(const std::string& dir, int rounds, u64 size, u32 fill, const std::vector<std::string>& only) {
  const u64 data = size / 100 * fill / 100 * 95;  // the rest goes to the file systems' own structures
  if (!enoughRoom(dir, data * 3 + (1ull << 30))) {
    std::fprintf(stderr, "not enough free disk in %s\n", dir.c_str());
    return 1;
  }
  const std::string tree = dir + "/tree", source = dir + "/source.img", target = dir + "/target.img",
                    mnt = dir + "/mnt";
  Tree t;
  Clock::time_point t0 = Clock::now();
  if (!makeTree(tree, data, &t)) {
    std::fprintf(stderr, "cannot write the file tree\n");
    return 1;
  }
  std::printf("tree: %llu files in %llu folders, %llu MiB of pseudo-random bytes (%.0f s)\n",
              static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.dirs),
              static_cast<unsigned long long>(t.bytes / kMiB), secondsSince(t0));
  const u64 disk = size + kStart;
  int faults = 0;
  std::string tables;
  for (const std::string& fs : only) {
    std::string how;
    t0 = Clock::now();
    if (!makeVolume(fs, source, size, tree, mnt, &how)) {
      std::fprintf(stderr, "%s: cannot make the source volume\n", fs.c_str());
      ++faults;
      continue;
    }
    std::string said;
    const u64 used = [&] {
      const std::string dev = attach(source, kStart, size, true);
      const u64 u = dev.empty() ? 0 : usedBytes(fs, dev);
      detach(dev);
      return u;
    }();
    const bool sourceClean = clean(fs, source, size, &said);
    std::printf("\n%s: %llu MiB volume (%s, %.0f s), %llu MiB used, source on disk %llu MiB, source clean: %s\n",
                fs.c_str(), static_cast<unsigned long long>(size / kMiB), how.c_str(), secondsSince(t0),
                static_cast<unsigned long long>(used / kMiB),
                static_cast<unsigned long long>(allocatedBytes(source) / kMiB), sourceClean ? "yes" : "NO");
    std::vector<Contender> cs;
    cs.push_back({"vortaly-cl -MODE:D2D", true, {}, 0, 0, "-"});
    std::vector<std::string> peerTools;
    if (fs == "fat32") peerTools = {"partclone.fat32"};
    if (fs == "ntfs") peerTools = {"partclone.ntfs", "ntfsclone"};
    if (fs == "ext4") peerTools = {"partclone.ext4", "e2image"};
    for (const std::string& p : peerTools) {
      if (!have(p.c_str())) {
        std::printf("%s not installed: left out (apt-get install -y partclone)\n", p.c_str());
        continue;
      }
      cs.push_back({p == "ntfsclone" ? "ntfsclone --overwrite"
                    : p == "e2image"  ? "e2image -ra -p"
                                      : p + " -b",
                    false, {}, 0, 0, "-"});
    }
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < cs.size(); ++k) {
        Contender& c = cs[(k + static_cast<size_t>(r)) % cs.size()];
        if (!freshSparse(target, disk)) return 1;
        dropCache(source);
        Run run;
        if (c.program) {
          run = programCopy(source, target, {});
          c.sectors = sectorsWritten(run.out);
        } else if (c.name.rfind("e2image", 0) == 0) {
          // On the drive images themselves, through its offsets.
          run = runProcess({"/usr/sbin/e2image", "-ra", "-p", "-o", std::to_string(kStart), "-O",
                            std::to_string(kStart), source, target},
                           {}, {target});
        } else {
          run = partitionCopy(c.name.substr(0, c.name.find(' ')), source, target, size);
        }
        if (!run.ok) {
          ++faults;
          std::fprintf(stderr, "%s round %d FAILED:\n%s\n", c.name.c_str(), r + 1,
                       run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0).c_str());
        }
        if (r == 0) {
          c.allocated = allocatedBytes(target);
          const bool ok = clean(fs, target, size, &said);
          c.verdict = ok ? "clean" : "NOT CLEAN: " + firstComplaint(said);
          if (!ok) {
            if (c.program) ++faults;
            std::fprintf(stderr, "%s: target not clean:\n%s\n", c.name.c_str(), said.c_str());
          }
        }
        c.runs.push_back(run);
        std::printf("round %d: %s %.2f s wall, %.2f s CPU\n", r + 1, c.name.c_str(), run.wall, run.cpu);
      }
    }
    ::unlink(target.c_str());
    ::unlink(source.c_str());
    // The table of this file system.
    char line[1024];
    std::string table = "\n" + fs + ": " + std::to_string(used / kMiB) + " MiB used of " + std::to_string(size / kMiB) +
                        " MiB (" + how + "), " + std::to_string(rounds) + " rounds\n\n" +
                        "| copy | wall s min / median / max | CPU s min / median / max | MB/s of used data | "
                        "target on disk MiB | checker (round 1) |\n|---|---|---|---|---|---|\n";
    double programMedian = 0, bestPeer = 0;
    std::string bestName;
    for (const Contender& c : cs) {
      std::vector<double> w, u;
      for (const Run& run : c.runs) {
        w.push_back(run.wall);
        u.push_back(run.cpu);
      }
      const Stats sw = stats(w), su = stats(u);
      std::snprintf(line, sizeof line, "| %s | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %.0f | %.0f | %s |\n",
                    c.name.c_str(), sw.min, sw.median, sw.max, su.min, su.median, su.max,
                    sw.median > 0 ? static_cast<double>(used) / sw.median / 1e6 : 0.0,
                    static_cast<double>(c.allocated) / kMiB, c.verdict.c_str());
      table += line;
      if (c.program) programMedian = sw.median;
      else if (bestPeer == 0 || sw.median < bestPeer) {
        bestPeer = sw.median;
        bestName = c.name;
      }
    }
    const Contender& p = cs.front();
    std::snprintf(line, sizeof line,
                  "\nprogram: %llu sectors written (%.0f MiB, %.2f x the used size)\n"
                  "best peer / program (median wall): %.2f (%s)\n",
                  static_cast<unsigned long long>(p.sectors), static_cast<double>(p.sectors) * 512 / kMiB,
                  used ? static_cast<double>(p.sectors) * 512 / static_cast<double>(used) : 0.0,
                  programMedian > 0 ? bestPeer / programMedian : 0.0, bestName.c_str());
    table += line;
    std::fputs(table.c_str(), stdout);
    std::fflush(stdout);
    tables += table;
  }
  shell("rm -rf " + quote(tree));
  std::printf("\n=== all file systems ===\n%s\nload average at the end: %s\n", tables.c_str(),
              shellOut("cat /proc/loadavg").c_str());
  return faults ? 1 : 0;
}

int sparsePair(const std::string& dir, int rounds) {
  const u64 big = 1ull << 40, small = 2ull << 30, data = 1ull << 30;
  if (!enoughRoom(dir, 6ull << 30)) {
    std::fprintf(stderr, "not enough free disk in %s\n", dir.c_str());
    return 1;
  }
  const std::string tree = dir + "/tree", mnt = dir + "/mnt";
  Tree t;
  if (!makeTree(tree, data, &t)) return 1;
  std::printf("tree: %llu files in %llu folders, %llu MiB\n", static_cast<unsigned long long>(t.files),
              static_cast<unsigned long long>(t.dirs), static_cast<unsigned long long>(t.bytes / kMiB));
  struct Drive {
    std::string name, path, target;
    u64 bytes;
    u64 used = 0;
  };
  Drive drives[2] = {{"1 TiB", dir + "/big.img", dir + "/big-target.img", big},
                     {"2 GiB", dir + "/small.img", dir + "/small-target.img", small}};
  for (Drive& d : drives) {
    bool mounted = false;
    const u64 part = d.bytes - kStart;
    Clock::time_point t0 = Clock::now();
    if (!makeDrive(d.path, d.bytes, part, "7") || !makeNtfs(d.path, part, tree, mnt, &mounted)) {
      std::fprintf(stderr, "%s: cannot make the drive\n", d.name.c_str());
      return 1;
    }
    const std::string dev = attach(d.path, kStart, part, true);
    d.used = dev.empty() ? 0 : usedBytes("ntfs", dev);
    detach(dev);
    std::printf("%s drive: NTFS %llu MiB used, %s, made in %.0f s, %llu MiB on the disk\n", d.name.c_str(),
                static_cast<unsigned long long>(d.used / kMiB), mounted ? "files by ntfs-3g" : "large files by ntfscp",
                secondsSince(t0), static_cast<unsigned long long>(allocatedBytes(d.path) / kMiB));
  }
  shell("rm -rf " + quote(tree));
  int faults = 0;
  // The program without and with its verify pass, and for reference
  // ntfsclone, which also copies only the used clusters, on the same drives.
  const bool reference = have("ntfsclone");
  const int kinds = reference ? 3 : 2;
  const char* names[3] = {"vortaly-cl -VERIFY:OFF", "vortaly-cl -VERIFY:ON", "ntfsclone --overwrite (reference)"};
  struct Row {
    std::vector<double> wall[2], cpu[2];
    u64 sectors[2] = {0, 0};
    u64 allocated[2] = {0, 0};
  } rows[3];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2 * kinds; ++k) {
      const int j = (k + r) % (2 * kinds), v = j / 2, d = j % 2;
      Drive& dr = drives[d];
      if (!freshSparse(dr.target, dr.bytes)) return 1;
      dropCache(dr.path);
      Run run = v == 2 ? partitionCopy("ntfsclone", dr.path, dr.target, dr.bytes - kStart)
                       : programCopy(dr.path, dr.target, {v ? "-VERIFY:ON" : "-VERIFY:OFF"});
      if (!run.ok) {
        ++faults;
        std::fprintf(stderr, "%s, %s, round %d FAILED:\n%s\n", names[v], dr.name.c_str(), r + 1,
                     run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0).c_str());
      }
      rows[v].wall[d].push_back(run.wall);
      rows[v].cpu[d].push_back(run.cpu);
      rows[v].sectors[d] = sectorsWritten(run.out);
      rows[v].allocated[d] = allocatedBytes(dr.target);
      if (r == 0 && v != 1) {
        std::string said;
        if (!clean("ntfs", dr.target, dr.bytes - kStart, &said)) {
          if (v == 0) ++faults;
          std::fprintf(stderr, "%s, %s: target not clean:\n%s\n", names[v], dr.name.c_str(), said.c_str());
        }
      }
      ::unlink(dr.target.c_str());
    }
    std::printf("round %d done\n", r + 1);
    std::fflush(stdout);
  }
  for (Drive& d : drives) ::unlink(d.path.c_str());
  std::printf("\n| copy | drive | wall s min / median / max | CPU s min / median / max | sectors written | target on disk MiB |\n"
              "|---|---|---|---|---|---|\n");
  for (int v = 0; v < kinds; ++v) {
    for (int d = 0; d < 2; ++d) {
      const Stats w = stats(rows[v].wall[d]), c = stats(rows[v].cpu[d]);
      std::printf("| %s | %s | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %s | %.0f |\n", names[v],
                  drives[d].name.c_str(), w.min, w.median, w.max, c.min, c.median, c.max,
                  v == 2 ? "-" : std::to_string(rows[v].sectors[d]).c_str(),
                  static_cast<double>(rows[v].allocated[d]) / kMiB);
    }
  }
  for (int v = 0; v < kinds; ++v) {
    const double a = stats(rows[v].wall[0]).median, b = stats(rows[v].wall[1]).median;
    std::printf("%s: 1 TiB / 2 GiB (median wall) %.2f\n", names[v], b > 0 ? a / b : 0.0);
  }
  std::printf("load average at the end: %s\n", shellOut("cat /proc/loadavg").c_str());
  return faults ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
  int rounds = 3;
  u64 size = 4ull << 30;
  u32 fill = 50;
  bool pair = false;
  std::vector<std::string> only{"fat32", "ntfs", "ext4"};
  {
    // The program beside this benchmark's folder in the build tree.
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string self = len > 0 ? std::string(exe, static_cast<size_t>(len)) : std::string(argv[0]);
    self = self.substr(0, self.rfind('/'));
    programPath = self.substr(0, self.rfind('/')) + "/vortaly-cl";
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sparse-pair") {
      pair = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s wants a value\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--dir") base = v;
    else if (a == "--rounds") rounds = std::atoi(v.c_str());
    else if (a == "--size") size = std::strtoull(v.c_str(), nullptr, 0);
    else if (a == "--fill") fill = static_cast<u32>(std::atoi(v.c_str()));
    else if (a == "--program") programPath = v;
    else if (a == "--only") {
      only.clear();
      for (size_t at = 0; at <= v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        only.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  size -= size % kMiB;
  bool known = true;
  for (const std::string& f : only) known = known && (f == "fat32" || f == "ntfs" || f == "ext4");
  if (rounds < 1 || size < (512ull << 20) || fill < 5 || fill > 80 || !known || ::access(programPath.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "usage: %s [--sparse-pair] [--dir DIR] [--rounds N] [--size BYTES] [--fill PERCENT] [--program PATH] "
                 "[--only fat32,ntfs,ext4]\n(program: %s)\n",
                 argv[0], programPath.c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: the tools copy partitions through loop devices\n");
    return 2;
  }
  const std::string dir = enterWorkDir(base, "vortaly-used-bench");  // the program's log goes there
  if (dir.empty()) {
    std::fprintf(stderr, "cannot make a directory in %s\n", base.c_str());
    return 1;
  }
  std::printf("program %s, %s, load average %s\n", programPath.c_str(), dir.c_str(),
              shellOut("cat /proc/loadavg").c_str());
  const int rc = pair ? sparsePair(dir, rounds) : usedAreas(dir, rounds, size, fill, only);
  shell("rm -rf " + quote(dir));
  return rc;
}
