// What the benchmarks share: the shell and its quoting, timing, the files a
// run copies from and into, and waiting for a copy task to finish.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/fs/filesystem.h"
#include "platform/blockdev/device_registry.h"

namespace Orvane14::bench {

using Clock = std::chrono::steady_clock;

// A child job's times; ok when it ended with status 0.
struct Timing {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

// Runs argv as a child process; wall time from fork to its end, processor
// time from the kernel's accounting of the child.
inline Timing runJob(const std::vector<std::string>& args) {
  Timing t;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return t;
  t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

inline double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// One argument for sh, whatever the path holds.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file of `bytes` pseudo-random bytes (xorshift from `state`), so that
// nothing compresses and every block is real data.
inline bool writeRandom(const std::string& path, u64 bytes, u64 state) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<u64> buf((4u << 20) / 8);
  bool ok = true;
  for (u64 at = 0; ok && at < bytes; at += buf.size() * 8) {
    for (u64& w : buf) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      w = state * 0x2545F4914F6CDD1Dull;
    }
    size_t n = static_cast<size_t>(std::min<u64>(buf.size() * 8, bytes - at));
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
  }
  ::close(fd);
  return ok;
}

// A new sparse file in place of the last run's, nothing of any run left
// dirty, so that no run pays for the write-back of the one before.
inline bool freshSparse(const std::string& path, u64 bytes) {
  ::unlink(path.c_str());
  ::sync();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

// The data of a copy on the medium: every clock stops after this.
inline bool flushFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A fresh directory `base/prefix-XXXXXX`, made the current one so that the
// task's log lands there too; empty when it cannot be made.
inline std::string enterWorkDir(const std::string& base, const std::string& prefix) {
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
  dirBuf.push_back('\0');
  if (!::mkdtemp(dirBuf.data())) return {};
  std::string dir = dirBuf.data();
  if (::chdir(dir.c_str()) != 0) return {};
  return dir;
}

// The shortest of the runs that worked (those above 0); 0 when none did.
inline double best(const std::vector<double>& v) {
  double b = 0;
  for (double x : v) {
    if (x > 0 && (b == 0 || x < b)) b = x;
  }
  return b;
}

class Done : public CompletionListener {
 public:
  void copyFinished(Ref<CopyTask>) override { sem->post(); }
  Ref<Sem> sem = Sem::create(0);
};

// The shell command that makes a FAT32 volume of `size` bytes at `volume`
// holding `files` files of 16 MiB of real data (system files, so that they
// compress as real data does), using `tmp` for scratch.
inline std::string fat32VolumeCommand(const std::string& volume, const std::string& tmp, u64 size, u64 files) {
  const std::string chunk = tmp + "/chunk";
  return "export PATH=$PATH:/usr/sbin:/sbin; truncate -s " + std::to_string(size) + " " + quote(volume) +
         " && mkfs.fat -F 32 " + quote(volume) +
         " >/dev/null && (for i in 1 2 3 4 5 6 7 8; do tar cf - -C / usr 2>/dev/null; done) | head -c " +
         std::to_string(files * (16ull << 20)) + " > " + quote(tmp + "/tar") + " && for i in $(seq 1 " +
         std::to_string(files) + "); do dd if=" + quote(tmp + "/tar") + " of=" + quote(chunk) +
         " bs=16M skip=$((i-1)) count=1 status=none && MTOOLS_SKIP_CHECK=1 mcopy -i " + quote(volume) + " " +
         quote(chunk) + " ::/f$i.bin || exit 1; done; rm -f " + quote(tmp + "/tar") + " " + quote(chunk);
}

// The bytes the file system on the image file `volume` has in use (drive 0
// of the registry is pointed at it).
inline u64 usedBytesOf(const std::string& volume) {
  u64 used = 0;
  setenv("VORTALY_DRIVES", volume.c_str(), 1);
  DeviceRegistry::reload();
  Ref<BlockDev> dev = BlockDev::create(String::create("W32_PHYS_BD0"));
  Ref<FileSystem> fs = dev ? probeFileSystem(dev) : nullptr;
  if (fs) {
    fs->reset(true);
    BlockArea a;
    while (fs->next(&a)) used += (a.last - a.first + 1) * dev->blockSize();
  }
  return used;
}

}  // namespace Orvane14::bench
