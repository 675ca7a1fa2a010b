#include "platform/blockdev/device_identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "platform/blockdev/host_probe.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace HP = HostProbe;

namespace {

// Loop devices over loop devices, partitions of mapped devices: deeper
// stacks than this are not followed (a loop over its own chain cannot be
// built, but sysfs is outside input).
constexpr u32 kMaxDepth = 16;

// One past the last byte, cut at the top of the 64-bit space.
u64 endOf(u64 offset, u64 length) noexcept { return length > kAllOnes64 - offset ? kAllOnes64 : offset + length; }

bool readU64(const std::string& path, u64* out) {
  std::string text = HP::readTrimmed(path);
  return !text.empty() && StrConv::num(std::string_view(text), out);
}

bool readDev(const std::string& path, dev_t* out) {
  std::string text = HP::readTrimmed(path);
  auto colon = text.find(':');
  u64 ma = 0, mi = 0;
  if (colon == std::string::npos || !StrConv::num(std::string_view(text).substr(0, colon), &ma) ||
      !StrConv::num(std::string_view(text).substr(colon + 1), &mi) || ma > 0xFFFFFFFFu || mi > 0xFFFFFFFFu)
    return false;
  *out = makedev(static_cast<u32>(ma), static_cast<u32>(mi));
  return true;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// 512-byte units of sysfs into bytes; false when that would wrap.
bool sectorsToBytes(u64 sectors512, u64* bytes) {
  if (sectors512 > (kAllOnes64 >> 9)) return false;
  *bytes = sectors512 << 9;
  return true;
}

void identifyPath(const std::string& path, u64 offset, u64 length, u32 depth, DeviceIdentity* out, bool* ok);

// The bytes [offset, offset + length) of block device `dev`.
void identifyBlock(dev_t dev, u64 offset, u64 length, u32 depth, DeviceIdentity* out) {
  const DeviceExtent self{dev, 0, offset, length};
  HP::SysBlock sb;
  if (depth >= kMaxDepth || !HP::sysBlockOf(dev, &sb)) {
    out->extents.push_back(self);
    return;
  }
  u64 size = 0;
  if (sectorsToBytes(sb.size512, &size)) {
    // Nothing of the device lies past its end.
    if (offset >= size) return;
    length = std::min(length, size - offset);
  }
  if (sb.partition) {
    u64 start = 0;
    if (!sectorsToBytes(sb.start512, &start) || start > kAllOnes64 - offset) {
      out->extents.push_back(self);
      return;
    }
    identifyBlock(sb.disk, start + offset, length, depth + 1, out);
    return;
  }
  const std::string backing = HP::readTrimmed(sb.dir + "/loop/backing_file");
  if (!backing.empty()) {
    u64 loopOffset = 0, sizeLimit = 0;
    readU64(sb.dir + "/loop/offset", &loopOffset);
    readU64(sb.dir + "/loop/sizelimit", &sizeLimit);
    if (sizeLimit != 0) {
      if (offset >= sizeLimit) return;
      length = std::min(length, sizeLimit - offset);
    }
    bool ok = false;
    if (loopOffset <= kAllOnes64 - offset) identifyPath(backing, loopOffset + offset, length, depth + 1, out, &ok);
    // A backing file that is gone (or cannot be looked at) leaves the loop
    // device as its own object.
    if (!ok) out->extents.push_back(self);
    return;
  }
  const std::vector<std::string> slaves = entriesOf(sb.dir + "/slaves");
  if (slaves.empty()) {
    out->extents.push_back(self);
    return;
  }
  // Which sectors of its members a mapped or md device uses is its table's
  // business: it stands for all of every member.
  for (const std::string& s : slaves) {
    dev_t member = 0;
    if (!readDev(sb.dir + "/slaves/" + s + "/dev", &member)) {
      out->extents.push_back(self);
      continue;
    }
    identifyBlock(member, 0, kAllOnes64, depth + 1, out);
  }
}

void identifyPath(const std::string& path, u64 offset, u64 length, u32 depth, DeviceIdentity* out, bool* ok) {
  struct stat st;
  *ok = false;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  if (S_ISBLK(st.st_mode)) {
    *ok = true;
    identifyBlock(st.st_rdev, offset, length, depth, out);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  *ok = true;
  out->extents.push_back(DeviceExtent{st.st_dev, st.st_ino, offset, length});
}

}  // namespace

ExtentRelation relateExtents(const DeviceExtent& a, const DeviceExtent& b) noexcept {
  if (!a.sameObject(b) || a.length == 0 || b.length == 0) return ExtentRelation::Apart;
  const u64 aEnd = endOf(a.offset, a.length), bEnd = endOf(b.offset, b.length);
  if (a.offset >= bEnd || b.offset >= aEnd) return ExtentRelation::Apart;
  if (a.offset == b.offset && aEnd == bEnd) return ExtentRelation::Same;
  if (a.offset >= b.offset && aEnd <= bEnd) return ExtentRelation::Inside;
  if (b.offset >= a.offset && bEnd <= aEnd) return ExtentRelation::Holds;
  return ExtentRelation::Overlap;
}

bool DeviceIdentity::sharesSectors(const DeviceIdentity& o) const noexcept {
  for (const DeviceExtent& a : extents) {
    for (const DeviceExtent& b : o.extents) {
      if (relateExtents(a, b) != ExtentRelation::Apart) return true;
    }
  }
  return false;
}

bool identifyHostPath(const std::string& path, u64 offset, u64 length, DeviceIdentity* out) {
  if (!out) return false;
  DeviceIdentity found;
  bool ok = false;
  identifyPath(path, offset, length, 0, &found, &ok);
  if (!ok) return false;
  *out = std::move(found);
  return true;
}

void identifyBlockDevice(dev_t dev, u64 offset, u64 length, DeviceIdentity* out) {
  if (!out) return;
  out->extents.clear();
  identifyBlock(dev, offset, length, 0, out);
}

}  // namespace Orvane14
