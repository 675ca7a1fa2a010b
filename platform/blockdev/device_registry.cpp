/*
 * Turns the environment and the host's disks, mounts and loop devices into a snapshot of numbered
 * drives and lettered volumes, and answers questions about named devices from it. build() probes
 * the drives first, then matches their partitions to host devices, and only then hands out
 * letters, since volumes refer to both. One shared snapshot sits behind a mutex and is replaced as
 * a whole, never edited. open() asks the registered providers before the snapshot; identify() and
 * mountPoint() go through locate() to get a path and byte range.
 */
#include "platform/blockdev/device_registry.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/blockdev/device_info.h"
#include "platform/blockdev/host_probe.h"
#include "platform/blockdev/registry_devices.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"

namespace Orvane14 {

namespace {

namespace HP = HostProbe;

void debugLine(const std::string& text) {
  std::string line = "blockdev: " + text + "\n";
  if (Ref<OutStrm> out = Debug::out()) out->write(line.data(), static_cast<u32>(line.size()));
}

// Keeps empty pieces: "a,,b" gives three, and an empty string gives one empty piece. The pieces
// are views into `s`, which must outlive them.
std::vector<std::string_view> splitList(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool parseDecimal(std::string_view s, u32* out) {
  // Nine digits stay below 2^32, so the sum cannot overflow.
  if (s.empty() || s.size() > 9) return false;
  u32 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<u32>(c - '0');
  }
  *out = v;
  return true;
}

// What the host knows about one partition of a drive.
struct PartitionHost {
  // Filled only for a block-device drive; a partition of an image keeps it empty even when a loop
  // device exposes it.
  std::string node;
  // 0 while no host device was matched to the partition; the mount point then stays empty too.
  dev_t mountDev = 0;
  std::string mountPoint;
};

// Partition nodes and mounts of a drive's partitions: the kernel's own
// partitions of a block device, or loop devices over an image file (bound
// to the whole image with partition scanning, or to one partition by
// offset).
std::vector<PartitionHost> hostSideOf(const RegistryDrive& d, const std::vector<HP::MountEntry>& mounts,
                                      const std::vector<HP::LoopBinding>& loops) {
  // One entry for each table partition, in the same order, so that build() can use one index for
  // both lists.
  std::vector<PartitionHost> out(d.partitions.size());
  // Partitions are matched by their start in bytes, because the kernel counts in 512-byte units
  // and the table in the drive's blocks. Block 256 of 4096 bytes and kernel sector 2048 are both
  // byte 1048576.
  auto byteStart = [&](const PartitionEntry& p) { return p.start * d.blockSize; };
  auto matchKernelPartitions = [&](const std::string& diskDir, bool nodes) {
    for (const HP::SysBlock& k : HP::sysPartitions(diskDir)) {
      // Starts above this bound are passed over, so the shift by 9 cannot overflow.
      if (k.start512 > (kAllOnes64 >> 10)) continue;
      for (size_t i = 0; i < d.partitions.size(); ++i)
        if ((k.start512 << 9) == byteStart(d.partitions[i])) {
          if (nodes) out[i].node = "/dev/" + k.name;
          out[i].mountDev = k.dev;
        }
    }
  };
  if (d.blockDevice) {
    if (!d.sysDir.empty()) matchKernelPartitions(d.sysDir, true);
  } else {
    // Both sides are resolved to real paths, so an image listed through a symbolic link still
    // matches the loop device's backing file.
    std::string image = HP::realPath(d.path);
    for (const HP::LoopBinding& l : loops) {
      if (HP::realPath(l.backingFile) != image) continue;
      // A loop device at offset 0 shows the image from its first byte, so its kernel partitions
      // have the same starts as the table's. At another offset the device itself stands for the
      // partition that begins there.
      if (l.offset == 0) {
        matchKernelPartitions(l.sysDir, false);
        continue;
      }
      for (size_t i = 0; i < d.partitions.size(); ++i)
        if (l.offset == byteStart(d.partitions[i])) out[i].mountDev = l.dev;
    }
  }
  for (PartitionHost& h : out)
    if (h.mountDev) h.mountPoint = HP::mountPointOf(mounts, h.mountDev);
  return out;
}

// Gives back an entry even on failure, with `usable` false and the reason in `problem`, so a bad
// drive keeps its number and later drives do not move up.
RegistryDrive probeDrive(u32 number, std::string path, std::string_view options) {
  RegistryDrive d;
  d.number = number;
  d.path = std::move(path);
  std::string error;
  if (!parseMediumOptions(options, &d.options, &error)) {
    d.problem = error;
    return d;
  }
  struct stat st;
  if (::stat(d.path.c_str(), &st) != 0) {
    d.problem = "not found";
    return d;
  }
  if (S_ISBLK(st.st_mode)) {
    d.blockDevice = true;
    HP::SysBlock sb;
    if (HP::sysBlockOf(st.st_rdev, &sb)) {
      d.sysName = sb.name;
      d.sysDir = sb.dir;
      d.removable = HP::readTrimmed(sb.dir + "/removable") == "1";
    }
  }
  HostMedium medium;
  medium.path = d.path;
  medium.options = d.options;
  // Opened only to learn the size and read the partition table; the reference is dropped on
  // return.
  Ref<HostBlockDev> dev = HostBlockDev::create(medium);
  if (!dev) {
    d.problem = "cannot be opened";
    return d;
  }
  d.usable = true;
  d.blockSize = dev->blockSize();
  d.blockCount = dev->blockCount();
  d.partitions = PartitionTable::read(*dev);
  return d;
}

struct Providers {
  std::mutex m;
  std::vector<std::pair<std::string, DeviceRegistry::Provider>> list;
};
Providers& providers() {
  // Allocated once and never freed, so it can still be used while static objects are destroyed at
  // exit.
  static Providers* p = new Providers;
  return *p;
}

struct Current {
  std::mutex m;
  std::shared_ptr<const DeviceRegistry> reg;
};
Current& currentHolder() {
  static Current* c = new Current;
  return *c;
}

}  // namespace

// Takes no registry lock itself. current() calls it with the non-recursive holder mutex locked, so
// calling current() or reload() from here would deadlock.
std::shared_ptr<const DeviceRegistry> DeviceRegistry::build() {
  std::shared_ptr<DeviceRegistry> r(new DeviceRegistry);

  // Drives.
  if (const char* env = std::getenv("VORTALY_DRIVES")) {
    // A variable that is set but empty gives no drives at all; the host's disks are used only when
    // it is not set.
    u32 n = 0;
    for (std::string_view entry : splitList(env, ',')) {
      std::string item = HP::trim(entry);
      // Blank entries use up no number: "a.img,,b.img" gives drives 0 and 1.
      if (item.empty()) continue;
      auto hash = item.find('#');
      std::string path = item.substr(0, hash);
      // A view into `item`, which lives to the end of this pass; probeDrive() parses it before
      // that. The first '#' ends the path.
      std::string_view options = hash == std::string::npos ? std::string_view() : std::string_view(item).substr(hash + 1);
      r->drives_.push_back(probeDrive(n++, path, options));
    }
  } else {
    u32 n = 0;
    for (const std::string& name : HP::hostDisks()) r->drives_.push_back(probeDrive(n++, "/dev/" + name, {}));
  }
  for (const RegistryDrive& d : r->drives_)
    if (!d.usable) debugLine("drive " + std::to_string(d.number) + " (" + d.path + "): " + d.problem);

  std::vector<HP::MountEntry> mounts = HP::readMountInfo();
  std::vector<HP::LoopBinding> loops;
  // Loop devices matter only for image files, so they are not read when no usable drive is one.
  if (std::any_of(r->drives_.begin(), r->drives_.end(), [](const RegistryDrive& d) { return d.usable && !d.blockDevice; }))
    loops = HP::loopBindings();
  // Parallel to `drives_`: host[d][p] belongs to partition p of drive d. An unusable drive has an
  // empty list.
  std::vector<std::vector<PartitionHost>> host;
  for (const RegistryDrive& d : r->drives_) host.push_back(hostSideOf(d, mounts, loops));

  // `index` counts from 0, while the volume stores it from 1, since 0 there means no partition.
  auto partitionVolume = [&](u32 letter, u32 drive, u32 index) {
    const RegistryDrive& d = r->drives_[drive];
    const PartitionEntry& p = d.partitions[index];
    const PartitionHost& h = host[drive][index];
    RegistryVolume v;
    v.letter = letter;
    v.drive = static_cast<s32>(drive);
    v.partition = index + 1;
    v.start = p.start;
    v.length = p.length;
    v.blockSize = d.blockSize;
    v.type = p.type;
    v.node = h.node;
    v.mountDev = h.mountDev;
    v.root = h.mountPoint;
    v.mounted = !h.mountPoint.empty();
    return v;
  };

  // Volumes.
  std::vector<bool> taken(26, false);
  if (const char* env = std::getenv("VORTALY_VOLUMES")) {
    for (std::string_view entry : splitList(env, ',')) {
      std::string item = HP::trim(entry);
      if (item.size() < 3 || item[1] != '=') continue;
      char c = String::upper(item[0]);
      if (c < 'A' || c > 'Z') continue;
      u32 letter = static_cast<u32>(c - 'A');
      // A letter is marked only once its target has worked, so an entry that fails leaves the
      // letter free for a later one.
      if (taken[letter]) continue;  // the first mapping of a letter holds
      std::string target = item.substr(2);
      auto colon = target.find(':');
      u32 dn = 0, pn = 0;
      // "0:1" is the first partition of drive 0. A target with another form, such as a path that
      // contains a colon, falls through to the path lookup.
      if (colon != std::string::npos && parseDecimal(std::string_view(target).substr(0, colon), &dn) &&
          parseDecimal(std::string_view(target).substr(colon + 1), &pn)) {
        if (dn < r->drives_.size() && pn >= 1 && pn <= r->drives_[dn].partitions.size()) {
          r->volumes_.push_back(partitionVolume(letter, dn, pn - 1));
          taken[letter] = true;
        }
        // A well-formed pair that names no partition is dropped here and not tried as a path.
        continue;
      }
      struct stat st;
      if (::stat(target.c_str(), &st) != 0) continue;
      if (S_ISBLK(st.st_mode)) {
        bool found = false;
        // A node that is a partition of a listed block device becomes that partition's volume, so
        // it keeps its drive number, partition index and start.
        for (u32 di = 0; di < r->drives_.size() && !found; ++di)
          for (u32 pi = 0; pi < host[di].size() && !found; ++pi)
            if (r->drives_[di].blockDevice && host[di][pi].mountDev == st.st_rdev) {
              r->volumes_.push_back(partitionVolume(letter, di, pi));
              found = true;
            }
        if (!found) {
          // A partition node of a disk the registry does not list: the whole
          // node is the volume.
          HostMedium medium;
          medium.path = target;
          Ref<HostBlockDev> dev = HostBlockDev::create(medium);
          if (!dev) continue;
          RegistryVolume v;
          v.letter = letter;
          v.length = dev->blockCount();
          v.blockSize = dev->blockSize();
          v.node = target;
          v.mountDev = st.st_rdev;
          v.root = HP::mountPointOf(mounts, st.st_rdev);
          v.mounted = !v.root.empty();
          r->volumes_.push_back(std::move(v));
        }
        taken[letter] = true;
      } else if (S_ISDIR(st.st_mode)) {
        // A directory where a listed partition is mounted stands for that partition and has its
        // sectors. Another directory becomes a volume with length 0, for which locate() answers
        // false.
        std::string dir = HP::realPath(target);
        bool found = false;
        for (u32 di = 0; di < r->drives_.size() && !found; ++di)
          for (u32 pi = 0; pi < host[di].size() && !found; ++pi)
            if (!host[di][pi].mountPoint.empty() && HP::realPath(host[di][pi].mountPoint) == dir) {
              RegistryVolume v = partitionVolume(letter, di, pi);
              v.root = dir;
              v.namedByDirectory = true;
              r->volumes_.push_back(std::move(v));
              found = true;
            }
        if (!found) {
          RegistryVolume v;
          v.letter = letter;
          v.root = dir;
          v.namedByDirectory = true;
          r->volumes_.push_back(std::move(v));
        }
        taken[letter] = true;
      }
    }
  } else {
    // 2 is C. Letters end at Z, so partitions beyond the 24th get none.
    u32 letter = 2;
    for (u32 di = 0; di < r->drives_.size(); ++di)
      for (u32 pi = 0; pi < r->drives_[di].partitions.size() && letter < 26; ++pi) {
        r->volumes_.push_back(partitionVolume(letter, di, pi));
        taken[letter++] = true;
      }
  }
  // Mappings come in the order they were written, but volumes() promises letter order. `taken` has
  // kept the letters unique, so no two compare equal.
  std::sort(r->volumes_.begin(), r->volumes_.end(),
            [](const RegistryVolume& a, const RegistryVolume& b) { return a.letter < b.letter; });
  return r;
}

std::shared_ptr<const DeviceRegistry> DeviceRegistry::current() {
  Current& c = currentHolder();
  // Held through the build, so that threads arriving together on first use wait for one snapshot
  // and do not each build their own.
  std::lock_guard<std::mutex> g(c.m);
  if (!c.reg) c.reg = build();
  return c.reg;
}

void DeviceRegistry::reload() {
  // Built before the lock is taken, so callers of current() go on getting the old snapshot
  // meanwhile, if there is one. Whoever holds that one keeps it alive.
  std::shared_ptr<const DeviceRegistry> fresh = build();
  Current& c = currentHolder();
  std::lock_guard<std::mutex> g(c.m);
  c.reg = std::move(fresh);
}

// The pointer leads into this snapshot, so it is good only while the caller holds the registry.
const RegistryVolume* DeviceRegistry::volume(u32 letter) const noexcept {
  for (const RegistryVolume& v : volumes_)
    if (v.letter == letter) return &v;
  return nullptr;
}

void DeviceRegistry::addProvider(const char* prefix, Provider provider) {
  if (!prefix || !provider) return;
  Providers& p = providers();
  std::lock_guard<std::mutex> g(p.m);
  p.list.emplace_back(String::create(prefix)->toUpper()->str(), provider);
}

Ref<BlockDev> DeviceRegistry::open(const Ref<String>& name) {
  if (!name) return nullptr;
  {
    Providers& p = providers();
    Provider hit = nullptr;
    {
      std::lock_guard<std::mutex> g(p.m);
      for (const auto& [prefix, provider] : p.list)
        if (name->length() >= prefix.size() && name->substring(0, static_cast<u32>(prefix.size()))->equalsIgnoreCase(prefix)) {
          // The first registered prefix that fits wins, and its provider's answer is final: a null
          // from it does not lead on to the registry.
          hit = provider;
          break;
        }
    }
    // Called after the lock is released, so a provider may itself call open() or addProvider()
    // without a deadlock.
    if (hit) return hit(name);
  }
  u32 n = 0;
  DeviceNames::Kind kind = DeviceNames::parse(name->view(), &n);
  if (kind == DeviceNames::Kind::None) return nullptr;
  const bool hosted = Sys::info(Sys::kHostedOnWindows) != 0;
  // Boot names are answered only off the hosted road, the other two kinds only on it. Both this
  // and the check above come before current(), so a refused name does not cause a build.
  if ((kind == DeviceNames::Kind::Boot) == hosted) return nullptr;
  std::shared_ptr<const DeviceRegistry> reg = current();
  if (kind == DeviceNames::Kind::Volume) {
    const RegistryVolume* v = reg->volume(n);
    if (!v) return nullptr;
    return VolumeDev::create(*v, v->drive >= 0 ? reg->drive(static_cast<u32>(v->drive)) : nullptr);
  }
  const RegistryDrive* d = reg->drive(n);
  if (!d || !d->usable) return nullptr;
  return DriveDev::create(*d, hosted);
}

// Asks neither the providers nor which road is running, so boot and physical names with the same
// number give the same drive.
bool DeviceRegistry::locate(const Ref<String>& name, HostLocation* out) {
  if (!name || !out) return false;
  u32 n = 0;
  DeviceNames::Kind kind = DeviceNames::parse(name->view(), &n);
  if (kind == DeviceNames::Kind::None) return false;
  std::shared_ptr<const DeviceRegistry> reg = current();
  if (kind == DeviceNames::Kind::Volume) {
    const RegistryVolume* v = reg->volume(n);
    if (!v || !v->hasSectors()) return false;
    // A volume on a drive is given as a range of the drive's path, not by its own node: start 2048
    // with 512-byte blocks is offset 1048576. Without a drive, the range is the node from 0.
    const RegistryDrive* d = v->drive >= 0 ? reg->drive(static_cast<u32>(v->drive)) : nullptr;
    *out = HostLocation{d ? d->path : v->node, v->start * v->blockSize, v->length * v->blockSize, v->blockSize};
    return !out->path.empty();
  }
  const RegistryDrive* d = reg->drive(n);
  if (!d || !d->usable) return false;
  *out = HostLocation{d->path, 0, d->blockCount * d->blockSize, d->blockSize};
  return true;
}

bool DeviceRegistry::identify(const Ref<String>& name, u64 offset, u64 length, DeviceIdentity* out) {
  HostLocation loc;
  if (!out || !locate(name, &loc) || offset > loc.length) return false;
  // Clips to the device's end; the check above keeps the subtraction from wrapping. With 1000
  // bytes, offset 900 and length 200, 100 remain. An offset exactly at the end gives an empty
  // range.
  length = std::min(length, loc.length - offset);
  return identifyHostPath(loc.path, loc.offset + offset, length, out);
}

std::string DeviceRegistry::mountPoint(const Ref<String>& name) {
  HostLocation loc;
  if (!locate(name, &loc)) return {};
  const u64 first = loc.offset, end = loc.offset + loc.length;
  // Ranges are half-open, so a neighbour that merely touches the range does not count. Length 0
  // means no known end, as for a loop device without a size limit.
  auto inRange = [&](u64 start, u64 length) { return start < end && (length == 0 || start + length > first); };
  std::vector<HP::MountEntry> mounts = HP::readMountInfo();
  struct stat st;
  if (::stat(loc.path.c_str(), &st) != 0) return {};
  // A node (or loop device) whose kernel partitions or whole self may be
  // mounted; `base` is where it starts in the range's bytes.
  auto fromNode = [&](dev_t dev, const std::string& sysDir, u64 base, u64 size) -> std::string {
    // The device itself is tried before its partitions, so a file system on the whole of it is
    // found first.
    if (inRange(base, size)) {
      std::string p = HP::mountPointOf(mounts, dev);
      if (!p.empty()) return p;
    }
    if (sysDir.empty()) return {};
    for (const HP::SysBlock& k : HP::sysPartitions(sysDir)) {
      // Larger values are skipped, so that neither shift by 9 can overflow.
      if (k.start512 > (kAllOnes64 >> 10) || k.size512 > (kAllOnes64 >> 10)) continue;
      if (!inRange(base + (k.start512 << 9), k.size512 << 9)) continue;
      std::string p = HP::mountPointOf(mounts, k.dev);
      if (!p.empty()) return p;
    }
    return {};
  };
  if (S_ISBLK(st.st_mode)) {
    HP::SysBlock sb;
    if (!HP::sysBlockOf(st.st_rdev, &sb)) return HP::mountPointOf(mounts, st.st_rdev);
    // A partition passes no sysfs folder, so only its own mount is looked up. For a whole disk the
    // byte range then picks out the partitions that belong to the named device.
    return fromNode(st.st_rdev, sb.partition ? std::string() : sb.dir, 0, 0);
  }
  if (!S_ISREG(st.st_mode)) return {};
  const std::string image = HP::realPath(loc.path);
  for (const HP::LoopBinding& l : HP::loopBindings()) {
    if (HP::realPath(l.backingFile) != image) continue;
    // The loop offset is the base, so a kernel partition inside the loop device is compared at its
    // true place in the image. Bindings without a mount are passed over until one has it.
    std::string p = fromNode(l.dev, l.sysDir, l.offset, l.sizeLimit);
    if (!p.empty()) return p;
  }
  return {};
}

}  // namespace Orvane14
