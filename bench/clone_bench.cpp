// Clones a drive image file sector by sector through MultiSparsaTask::create
// and sets its throughput beside dd (bs=4M) copying the same file on the
// same run, once through the page cache and once to the medium (both ended
// by fdatasync).
//
//   vortaly_clone_bench [--size BYTES] [--dir DIR] [--rounds N] [--buffer BYTES]
//
// The source is a file of BYTES (default 2 GiB) written with pseudo-random
// data (xorshift64*), so that no block is a hole and nothing compresses;
// its sector 0 carries no boot signature, so the clone copies it whole, as
// a drive without a partition table. Targets are fresh sparse files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "platform/blockdev/device_registry.h"

using namespace Orvane14;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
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

// A new sparse file in place of the last run's; afterwards nothing of any
// run is left dirty in the page cache, so that no run is throttled by the
// write-back of the one before.
bool freshSparse(const std::string& path, u64 bytes) {
  ::unlink(path.c_str());
  ::sync();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

class Done : public CompletionListener {
 public:
  void copyFinished(Ref<CopyTask>) override { sem->post(); }
  Ref<Sem> sem = Sem::create(0);
};

struct CloneTimes {
  double cached = 0;  // until the task reports its end (it has flushed the target by then)
  double synced = 0;  // and the target's data has reached the medium
  bool clean = false;
};

CloneTimes cloneOnce(const std::string& source, const std::string& target, u64 bytes, u32 bufferBytes) {
  CloneTimes t;
  if (!freshSparse(target, bytes)) return t;
  std::string drives = source + "," + target;
  ::setenv("VORTALY_DRIVES", drives.c_str(), 1);
  ::unsetenv("VORTALY_VOLUMES");
  DeviceRegistry::reload();
  Ref<BlockDev> src = BlockDev::create(String::create("W32_PHYS_BD0"));
  Ref<BlockDev> dst = BlockDev::create(String::create("W32_PHYS_BD1"));
  if (!src || !dst) return t;
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::create(dst, kAllOnes64, String::create("W32_PHYS_BD1")));
  Ref<CopyTask> task = MultiSparsaTask::create(Medium::create(src, kAllOnes64, String::create("W32_PHYS_BD0")),
                                               targets, bufferBytes, false, false, true, nullptr, true, true, 0, 0, false);
  Ref<MultiSparsaTaskImpl> impl = refCast<MultiSparsaTaskImpl>(task);
  if (!impl) return t;
  Ref<Done> done(new Done());
  impl->setCompletionListener(done);
  Clock::time_point t0 = Clock::now();
  task->start();
  done->sem->wait();
  t.cached = secondsSince(t0);
  // The same flush as dd's conv=fdatasync, on the target file.
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  bool synced = fd >= 0 && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  t.synced = secondsSince(t0);
  t.clean = synced && task->readErrors() == 0 && task->totalWriteErrors() == 0 &&
            task->sectorsWritten(0) == bytes / 512;
  return t;
}

double ddOnce(const std::string& source, const std::string& target, u64 bytes, bool sync) {
  if (!freshSparse(target, bytes)) return 0;
  Clock::time_point t0 = Clock::now();
  int rc = shell("dd if=" + quote(source) + " of=" + quote(target) + " bs=4M conv=notrunc" +
                 (sync ? ",fdatasync" : "") + " status=none");
  return rc == 0 ? secondsSince(t0) : 0;
}

double best(const std::vector<double>& v) {
  double b = 0;
  for (double x : v) {
    if (x > 0 && (b == 0 || x < b)) b = x;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  u64 bytes = u64{2} << 30;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int rounds = 3;
  u32 bufferBytes = 0x80000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") bytes = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--buffer") bufferBytes = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 0));
  }
  bytes -= bytes % (4u << 20);
  if (bytes == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [--size BYTES] [--dir DIR] [--rounds N] [--buffer BYTES]\n", argv[0]);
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
  std::string source = dir + "/source.img", cloned = dir + "/clone.img", dd = dir + "/dd.img";
  std::printf("source: %s, %llu MiB of pseudo-random data\n", source.c_str(),
              static_cast<unsigned long long>(bytes >> 20));
  if (!writeSource(source, bytes)) {
    std::fprintf(stderr, "cannot write the source\n");
    return 1;
  }

  std::vector<double> cloneCached, cloneSynced, ddCached, ddSynced;
  bool clean = true;
  for (int r = 0; r < rounds; ++r) {
    ddCached.push_back(ddOnce(source, dd, bytes, false));
    CloneTimes c = cloneOnce(source, cloned, bytes, bufferBytes);
    clean = clean && c.clean;
    cloneCached.push_back(c.cached);
    ddSynced.push_back(ddOnce(source, dd, bytes, true));
    c = cloneOnce(source, cloned, bytes, bufferBytes);
    clean = clean && c.clean;
    cloneSynced.push_back(c.synced);
    std::printf("round %d: dd %.2fs / %.2fs synced, clone %.2fs / %.2fs synced\n", r + 1, ddCached.back(),
                ddSynced.back(), cloneCached.back(), cloneSynced.back());
  }
  bool identical = shell("cmp -s " + quote(source) + " " + quote(cloned)) == 0;

  const double mib = static_cast<double>(bytes) / (1 << 20);
  auto line = [&](const char* what, double cloneS, double ddS) {
    double c = cloneS > 0 ? mib / cloneS : 0, d = ddS > 0 ? mib / ddS : 0;
    std::printf("%-22s clone %8.1f MiB/s   dd bs=4M %8.1f MiB/s   clone/dd %5.1f%%\n", what, c, d,
                d > 0 ? 100.0 * c / d : 0.0);
  };
  std::printf("best of %d rounds:\n", rounds);
  line("through the page cache", best(cloneCached), best(ddCached));
  line("to the medium", best(cloneSynced), best(ddSynced));
  std::printf("clone without errors: %s, clone identical to the source: %s\n", clean ? "yes" : "NO",
              identical ? "yes" : "NO");
  shell("rm -rf " + quote(dir));
  return clean && identical ? 0 : 1;
}
