// Clones a drive image whole process against whole process, beside the
// standard tools doing the same copy on the same run, interleaved, every
// clock stopped only when the data is on the medium:
//
//   file to file, source cached:   dd bs=4M conv=fsync
//   file to file:                  dd bs=4M oflag=direct conv=fsync
//   file to file, caches dropped:  qemu-img convert -O raw, then sync of the target
//   loop devices with O_DIRECT:    dd bs=4M iflag=direct oflag=direct conv=fsync
//   verify pass:                   a plain read of the source and of the target
//   two and four targets:          that many dd bs=4M conv=fsync runs in a row
//
//   vortaly_clone_bench [--size BYTES] [--dir DIR] [--rounds N] [--buffer BYTES] [--no-loop]
//
// Each clone runs in a process of its own (this program again, with
// --child SOURCE TARGET[,TARGET...] BUFFER [verify]), so that its wall time, its processor time (user + system) and
// its peak resident set are those of the whole job to Done, the target's
// flush included. The verify row times the verify pass inside such a
// process against the plain read. Loop devices need root; they are
// detached at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::string self;

std::string shellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool writeSource(const std::string& path, u64 bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  constexpr size_t kPiece = 4u << 20;
  std::vector<u64> buf(kPiece / 8);
  u64 state = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (u64 at = 0; ok && at < bytes; at += kPiece) {
    for (u64& w : buf) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      w = state * 0x2545F4914F6CDD1Dull;
    }
    if (at == 0) {
      // No boot signature: the source is one area, copied sector by sector.
      auto* b = reinterpret_cast<u8*>(buf.data());
      b[510] = 0;
      b[511] = 0;
    }
    size_t n = static_cast<size_t>(std::min<u64>(kPiece, bytes - at));
    ok = ::pwrite(fd, buf.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  ok = ok && ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// Sends a file's dirty pages and drops its cached ones.
void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads a file through the page cache, so that it is cached.
void warm(const std::string& path) { shell("cat " + quote(path) + " > /dev/null"); }

struct Run {
  double wall = 0;
  double cpu = 0;   // user + system
  double rssMiB = 0;
  double inner = 0;  // the child's own figure (the verify pass), when it gives one
  bool ok = false;
};

// Runs argv as a process of its own and takes the kernel's figures of it.
Run runProcess(const std::vector<std::string>& args) {
  Run r;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) return r;
  Clock::time_point t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFd[1], 1);
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return r;
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.rssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!out.empty()) r.inner = std::strtod(out.c_str(), nullptr);
  return r;
}

Run runShell(const std::string& cmd) { return runProcess({"/bin/sh", "-c", cmd}); }

// The clone task with its verify pass timed.
class TimedTask : public MultiSparsaTaskImpl {
 public:
  TimedTask(Ref<Medium> s, Ref<TList<Ref<Medium>>> t, u32 bufferBytes, bool verify)
      : MultiSparsaTaskImpl(std::move(s), std::move(t), bufferBytes, false, verify, true, nullptr, true, true, 0,
                            0, false, nullptr) {}
  double verifySeconds = 0;

 protected:
  bool verifyPass() override {
    Clock::time_point t0 = Clock::now();
    bool ok = MultiSparsaTaskImpl::verifyPass();
    verifySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return ok;
  }
};

// The child: one clone of drive 0 to drive 1 to Done; exit 0 when clean.
int child(const std::string& source, const std::string& targetList, u32 bufferBytes, bool verify) {
  std::string drives = source + "," + targetList;
  ::setenv("VORTALY_DRIVES", drives.c_str(), 1);
  ::unsetenv("VORTALY_VOLUMES");
  DeviceRegistry::reload();
  Ref<BlockDev> src = BlockDev::create(String::create("W32_PHYS_BD0"));
  if (!src) return 3;
  const u64 blocks = src->blockCount();
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  const size_t targetCount = static_cast<size_t>(std::count(targetList.begin(), targetList.end(), ',')) + 1;
  for (size_t i = 1; i <= targetCount; ++i) {
    std::string name = "W32_PHYS_BD" + std::to_string(i);
    Ref<BlockDev> dst = BlockDev::create(String::create(name));
    if (!dst) return 3;
    targets->append(Medium::create(dst, kAllOnes64, String::create(name)));
  }
  Ref<TimedTask> task(new TimedTask(Medium::create(src, kAllOnes64, String::create("W32_PHYS_BD0")), targets,
                                    bufferBytes, verify));
  Ref<Done> done(new Done());
  task->setCompletionListener(done);
  task->start();
  done->sem->wait();
  bool clean = task->readErrors() == 0 && task->totalWriteErrors() == 0 &&
               task->totalVerifyErrors() == 0 && task->totalVerifyReadErrors() == 0 && task->errorCode() == 0;
  for (u32 i = 0; i < targetCount; ++i) clean = clean && task->sectorsWritten(i) == blocks;
  if (verify) std::printf("%.6f\n", task->verifySeconds);
  return clean ? 0 : 1;
}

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

struct Row {
  std::string what, peer;
  std::vector<Run> clone, other;
};

void printRow(const Row& r, double mib) {
  std::vector<double> cw, pw, cc, pc, ratio, rss;
  bool ok = true;
  for (size_t i = 0; i < r.clone.size() && i < r.other.size(); ++i) {
    double c = r.clone[i].inner > 0 ? r.clone[i].inner : r.clone[i].wall;
    cw.push_back(c);
    pw.push_back(r.other[i].wall);
    cc.push_back(r.clone[i].cpu);
    pc.push_back(r.other[i].cpu);
    rss.push_back(r.clone[i].rssMiB);
    ratio.push_back(r.other[i].wall / c);
    ok = ok && r.clone[i].ok && r.other[i].ok;
  }
  Stats a = stats(cw), b = stats(pw), q = stats(ratio), ca = stats(cc), cb = stats(pc), m = stats(rss);
  std::printf("| %s | %s | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) | %.0f / %.0f | %.2f (%.2f-%.2f) | %.2f / %.2f | %.1f |%s\n",
              r.what.c_str(), r.peer.c_str(), a.median, a.min, a.max, b.median, b.min, b.max, mib / a.median,
              mib / b.median, q.median, q.min, q.max, ca.median, cb.median, m.max, ok ? "" : " (a run FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  self = "/proc/self/exe";
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) self.assign(exe, static_cast<size_t>(len));
  if (argc >= 5 && std::string(argv[1]) == "--child") {
    return child(argv[2], argv[3], static_cast<u32>(std::strtoul(argv[4], nullptr, 0)), argc >= 6);
  }
  u64 bytes = u64{2} << 30;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
  int rounds = 3;
  u32 bufferBytes = 0x80000;
  bool loops = ::geteuid() == 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-loop") {
      loops = false;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--size") bytes = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--dir") base = argv[++i];
    else if (a == "--rounds") rounds = std::atoi(argv[++i]);
    else if (a == "--buffer") bufferBytes = static_cast<u32>(std::strtoul(argv[++i], nullptr, 0));
  }
  bytes -= bytes % (4u << 20);
  if (bytes == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [--size BYTES] [--dir DIR] [--rounds N] [--buffer BYTES] [--no-loop]\n", argv[0]);
    return 2;
  }
  std::string tmpl = base + "/vortaly-bench-XXXXXX";
  std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
  dirBuf.push_back('\0');
  if (!::mkdtemp(dirBuf.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = dirBuf.data();
  if (::chdir(dir.c_str()) != 0) return 1;  // "sparsa.log" goes here
  std::string source = dir + "/source.img", cloned = dir + "/clone.img", peer = dir + "/peer.img";
  std::printf("%llu MiB of pseudo-random data in %s, %d rounds, buffer request 0x%x\n",
              static_cast<unsigned long long>(bytes >> 20), dir.c_str(), rounds, bufferBytes);
  if (!writeSource(source, bytes)) {
    std::fprintf(stderr, "cannot write the source\n");
    return 1;
  }
  const std::string bufArg = std::to_string(bufferBytes);
  auto cloneOf = [&](const std::string& s, const std::string& t, bool verify) {
    std::vector<std::string> a = {self, "--child", s, t, bufArg};
    if (verify) a.push_back("verify");
    return runProcess(a);
  };
  const std::string q = quote(source), qp = quote(peer);

  Row cached{"file to file, source cached", "dd bs=4M conv=fsync", {}, {}};
  Row direct{"file to file", "dd bs=4M oflag=direct conv=fsync", {}, {}};
  Row dropped{"file to file, caches dropped", "qemu-img convert -O raw + sync", {}, {}};
  Row loop{"loop devices, O_DIRECT", "dd bs=4M iflag=direct oflag=direct conv=fsync", {}, {}};
  Row verify{"verify pass", "plain read of source and target", {}, {}};
  Row two{"two targets, source cached", "2 x dd bs=4M conv=fsync in a row", {}, {}};
  Row four{"four targets, source cached", "4 x dd bs=4M conv=fsync in a row", {}, {}};
  std::vector<std::string> many;
  for (int k = 0; k < 4; ++k) many.push_back(dir + "/many" + std::to_string(k) + ".img");
  auto targetsOf = [&](int n) {
    std::string list;
    for (int k = 0; k < n; ++k) list += (k ? "," : "") + many[static_cast<size_t>(k)];
    return list;
  };
  auto ddInARow = [&](int n) {
    std::string cmd;
    for (int k = 0; k < n; ++k) {
      cmd += (k ? " && " : "") + std::string("dd if=") + q + " of=" + quote(many[static_cast<size_t>(k)]) +
             " bs=4M conv=notrunc,fsync status=none";
    }
    return cmd;
  };
  std::string loopSrc, loopDst;
  if (loops) {
    loopSrc = shellOut("losetup --direct-io=on -f --show " + q);
    std::string backing = dir + "/loop-target.img";
    freshSparse(backing, bytes);
    loopDst = shellOut("losetup --direct-io=on -f --show " + quote(backing));
    if (loopSrc.empty() || loopDst.empty()) {
      std::printf("no loop devices: that row is left out\n");
      loops = false;
    }
  }
  bool identical = true;
  for (int r = 0; r < rounds; ++r) {
    // Source cached, dd with fsync.
    warm(source);
    freshSparse(peer, bytes);
    cached.other.push_back(runShell("dd if=" + q + " of=" + qp + " bs=4M conv=notrunc,fsync status=none"));
    warm(source);
    freshSparse(cloned, bytes);
    cached.clone.push_back(cloneOf(source, cloned, false));
    // dd writing to the medium directly.
    warm(source);
    freshSparse(peer, bytes);
    direct.other.push_back(runShell("dd if=" + q + " of=" + qp + " bs=4M oflag=direct conv=notrunc,fsync status=none"));
    warm(source);
    freshSparse(cloned, bytes);
    direct.clone.push_back(cloneOf(source, cloned, false));
    // Nothing cached.
    freshSparse(peer, bytes);
    dropCache(source);
    dropped.other.push_back(runShell("qemu-img convert -O raw " + q + " " + qp + " && sync " + qp));
    freshSparse(cloned, bytes);
    dropCache(source);
    dropped.clone.push_back(cloneOf(source, cloned, false));
    if (r == 0) identical = shell("cmp -s " + q + " " + quote(cloned)) == 0;
    // Loop devices.
    if (loops) {
      loop.other.push_back(runShell("dd if=" + loopSrc + " of=" + loopDst +
                                    " bs=4M iflag=direct oflag=direct conv=fsync status=none"));
      loop.clone.push_back(cloneOf(loopSrc, loopDst, false));
    }
    // Verify against a plain read: the source as the copy left it in the
    // cache, the target not cached.
    freshSparse(cloned, bytes);
    warm(source);
    Run v = cloneOf(source, cloned, true);
    verify.clone.push_back(v);
    warm(source);
    dropCache(cloned);
    verify.other.push_back(runShell("cat " + q + " > /dev/null && dd if=" + quote(cloned) +
                                    " of=/dev/null bs=4M iflag=direct status=none"));
    // Several targets at once against that many dd runs in a row.
    for (int n : {2, 4}) {
      Row& row = n == 2 ? two : four;
      warm(source);
      for (int k = 0; k < n; ++k) freshSparse(many[static_cast<size_t>(k)], bytes);
      row.other.push_back(runShell(ddInARow(n)));
      warm(source);
      for (int k = 0; k < n; ++k) freshSparse(many[static_cast<size_t>(k)], bytes);
      row.clone.push_back(cloneOf(source, targetsOf(n), false));
      for (int k = 0; k < n; ++k) ::unlink(many[static_cast<size_t>(k)].c_str());
    }
    std::printf("round %d done\n", r + 1);
    std::fflush(stdout);
  }
  if (loops) shell("losetup -d " + loopSrc + " " + loopDst);

  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("\nmedians (min-max) of %d rounds; MiB/s of the medians; peer / clone > 1 means the clone is faster\n\n",
              rounds);
  std::printf("| copy | peer | clone s | peer s | MiB/s clone / peer | peer / clone | CPU s clone / peer | clone peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  printRow(cached, mib);
  printRow(direct, mib);
  printRow(dropped, mib);
  if (loops) printRow(loop, mib);
  printRow(verify, mib);
  printRow(two, 2 * mib);
  printRow(four, 4 * mib);
  std::printf("\nclone identical to the source: %s\n", identical ? "yes" : "NO");
  shell("rm -rf " + quote(dir));
  return identical ? 0 : 1;
}
