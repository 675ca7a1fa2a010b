/*
 * Turns the kernel's text files under /proc and /sys into lists of mounts, swap devices, disks,
 * partitions and loop bindings. A path is read in one go, trimmed or split into words, and parsed
 * into device numbers and sizes, which are the keys the lists are matched by. No state is kept
 * between calls: each result is a snapshot, so a caller deciding whether a device is idle reads
 * mounts and swaps first and passes both to the check. Unreadable files mostly show up as empty
 * text, an empty list or 0 rather than as an error.
 */
#include "platform/blockdev/host_probe.h"
#include "platform/text/strconv.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Orvane14::HostProbe {

namespace {

// "8:17" as written in sysfs dev files and mountinfo.
bool parseDevNumber(std::string_view s, u32* major, u32* minor) {
  // Both halves are checked before either output is set, so a false answer leaves the caller's
  // values as they were.
  auto colon = s.find(':');
  u64 ma = 0, mi = 0;
  if (colon == std::string_view::npos || !StrConv::num(s.substr(0, colon), &ma) ||
      !StrConv::num(s.substr(colon + 1), &mi) || ma > 0xFFFFFFFFu || mi > 0xFFFFFFFFu)
    return false;
  *major = static_cast<u32>(ma);
  *minor = static_cast<u32>(mi);
  return true;
}

// The kernel writes blanks and backslashes in paths as three octal digits: "\040" gives 0*64 + 4*8
// + 0 = 32, a space. The first digit stops at 3 because 3*64 + 7*8 + 7 = 255 is the largest byte;
// a backslash that starts no such code is copied as it stands.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The words are views into `line`, so the text behind it must outlive them. Runs of blanks yield
// no empty words, which keeps the field indexes of the callers right.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

// A directory that cannot be opened gives the same empty list as an empty one. Names come in
// directory order, unsorted.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

bool readDevFile(const std::string& path, dev_t* dev) {
  u32 ma = 0, mi = 0;
  if (!parseDevNumber(readTrimmed(path), &ma, &mi)) return false;
  *dev = makedev(ma, mi);
  return true;
}

// 0 stands for a missing or malformed file as well as for a real zero; callers cannot tell them
// apart.
u64 readNumber(const std::string& path) {
  u64 v = 0;
  return StrConv::num(readTrimmed(path), &v) ? v : 0;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Reads until end of file instead of asking for the size, since proc and sysfs files do not report
// their real length. Longer text is cut at `limit`, and a read error returns what came before it.
std::string readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

std::string readTrimmed(const std::string& path) { return trim(readSmallFile(path)); }

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A path that cannot be resolved comes back unchanged; sysBlockOf relies on that to notice an
// absent device.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> w = words(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (w.size() < 7) continue;
    MountEntry m;
    if (!parseDevNumber(w[2], &m.major, &m.minor)) continue;
    m.root = unescapeOctal(w[3]);
    m.mountPoint = unescapeOctal(w[4]);
    // The number of optional fields varies, so type and source are found from the "-" word. In "30
    // 1 8:17 / /data rw - ext4 /dev/sdb1 rw" it is word 6, the type word 7 and the source word 8.
    // Without a dash the index runs to the end and the next check drops the line.
    size_t dash = 6;
    while (dash < w.size() && w[dash] != "-") ++dash;
    if (dash + 2 >= w.size()) continue;
    m.fsType = unescapeOctal(w[dash + 1]);
    m.source = unescapeOctal(w[dash + 2]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> readMountInfo() {
  return parseMountInfo(readSmallFile("/proc/self/mountinfo", 4u << 20));
}

// Asking for root "/" passes over bind mounts that show just a subdirectory of the file system.
std::string mountPointOf(const std::vector<MountEntry>& mounts, dev_t dev) {
  for (const MountEntry& m : mounts)
    if (makedev(m.major, m.minor) == dev && m.root == "/") return m.mountPoint;
  return {};
}

// The longest mount point wins. The test for '/' after the prefix keeps /data from holding
// /database. Paths are compared as text, so `dir` needs its symbolic links resolved; the answer
// points into `mounts` and lives no longer than it.
const MountEntry* mountHolding(const std::vector<MountEntry>& mounts, const std::string& dir) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    const std::string& mp = m.mountPoint;
    bool holds = mp == "/" || dir == mp ||
                 (dir.size() > mp.size() && dir.compare(0, mp.size(), mp) == 0 && dir[mp.size()] == '/');
    // A later mount over the same point hides the earlier one.
    if (holds && (!best || mp.size() >= best->mountPoint.size())) best = &m;
  }
  return best;
}

// Accepts whole disks and refuses partitions: sda1 fails the letters test, nvme0n1p1 leaves "1p1"
// after the first 'n' and fails the digits test.
bool isHostDiskName(std::string_view n) {
  auto rest = [&](std::string_view prefix) {
    return n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0;
  };
  auto letters = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  if (rest("xvd")) return letters(n.substr(3));
  if (rest("sd") || rest("vd") || rest("hd")) return letters(n.substr(2));
  if (rest("mmcblk")) return allDigits(n.substr(6));  // mmcblk0, not mmcblk0boot0 or mmcblk0rpmb
  if (rest("nvme")) {
    std::string_view s = n.substr(4);
    auto np = s.find('n');
    return np != std::string_view::npos && allDigits(s.substr(0, np)) && allDigits(s.substr(np + 1));
  }
  return false;
}

std::vector<std::string> hostDisks() {
  std::vector<std::string> out;
  // A size of 0 also drops drives that have no medium inserted, such as empty card readers.
  for (std::string& n : listDir("/sys/block"))
    if (isHostDiskName(n) && readNumber("/sys/block/" + n + "/size") != 0) out.push_back(std::move(n));
  // Kernel order: the letters or numbers after a common prefix count by
  // length first, so sdz comes before sdaa and nvme2n1 before nvme10n1.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    auto family = [](const std::string& s) -> std::string_view {
      for (std::string_view p : {"mmcblk", "nvme", "xvd", "sd", "vd", "hd"})
        if (s.compare(0, p.size(), p) == 0) return p;
      return {};
    };
    std::string_view fa = family(a), fb = family(b);
    if (fa != fb) return fa < fb;
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  return out;
}

// For 8:17 the link may resolve to a directory ending in sdb/sdb1; the parent's dev file then
// gives the whole disk, 8:16. `out` is written only on success.
bool sysBlockOf(dev_t dev, SysBlock* out) {
  std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string dir = realPath(link);
  if (dir == link) return false;
  SysBlock s;
  s.dir = dir;
  s.name = baseName(dir);
  s.dev = dev;
  struct stat st;
  s.partition = ::stat((dir + "/partition").c_str(), &st) == 0;
  s.disk = dev;
  if (s.partition) {
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || !readDevFile(dir.substr(0, slash) + "/dev", &s.disk)) return false;
    s.start512 = readNumber(dir + "/start");
  }
  // Sysfs counts start and size in units of 512 bytes whatever the drive's logical block size is.
  s.size512 = readNumber(dir + "/size");
  *out = std::move(s);
  return true;
}

std::vector<SysBlock> sysPartitions(const std::string& diskDir) {
  std::vector<SysBlock> out;
  dev_t disk = 0;
  if (!readDevFile(diskDir + "/dev", &disk)) return out;
  for (const std::string& n : listDir(diskDir)) {
    std::string dir = diskDir + "/" + n;
    struct stat st;
    // The disk's directory also holds entries such as queue and power; the "partition" file marks
    // the real partitions.
    if (::stat((dir + "/partition").c_str(), &st) != 0) continue;
    SysBlock s;
    if (!readDevFile(dir + "/dev", &s.dev)) continue;
    s.dir = dir;
    s.name = n;
    s.partition = true;
    s.disk = disk;
    s.start512 = readNumber(dir + "/start");
    s.size512 = readNumber(dir + "/size");
    out.push_back(std::move(s));
  }
  return out;
}

bool hasHolders(const std::string& sysDir) { return !listDir(sysDir + "/holders").empty(); }

std::vector<dev_t> swapDevices() {
  std::vector<dev_t> out;
  std::string text = readSmallFile("/proc/swaps", 1u << 16);
  size_t pos = text.find('\n');  // the heading line
  // `pos` sits on the newline before the next line, so starting at the first newline skips the
  // heading; an empty file ends the loop at once.
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t end = text.find('\n', pos + 1);
    std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    std::vector<std::string_view> w = words(line);
    if (w.empty()) continue;
    struct stat st;
    // Swap files are regular files and are left out here; their file system already counts as
    // mounted.
    if (::stat(unescapeOctal(w[0]).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) out.push_back(st.st_rdev);
  }
  return out;
}

std::vector<LoopBinding> loopBindings() {
  std::vector<LoopBinding> out;
  for (const std::string& n : listDir("/sys/block")) {
    if (n.rfind("loop", 0) != 0) continue;
    std::string dir = realPath("/sys/block/" + n);
    std::string backing = readTrimmed(dir + "/loop/backing_file");
    // The backing file can be read only while the loop device is bound, so unbound ones drop out
    // here.
    if (backing.empty()) continue;
    LoopBinding b;
    if (!readDevFile(dir + "/dev", &b.dev)) continue;
    b.name = n;
    b.sysDir = dir;
    b.backingFile = backing;
    b.offset = readNumber(dir + "/loop/offset");
    b.sizeLimit = readNumber(dir + "/loop/sizelimit");
    out.push_back(std::move(b));
  }
  return out;
}

// Matches exactly this device number, with bind mounts included. A mounted partition does not make
// its disk count as in use, so callers asking about a disk must test its partitions too.
bool inUseOnHost(dev_t dev, const std::vector<MountEntry>& mounts, const std::vector<dev_t>& swaps) {
  for (const MountEntry& m : mounts)
    if (makedev(m.major, m.minor) == dev) return true;
  return std::find(swaps.begin(), swaps.end(), dev) != swaps.end();
}

}  // namespace Orvane14::HostProbe
