/*
 * Turns a device or a directory into one host object and a byte range, so that shared storage
 * shows up as a plain comparison of numbers. A drive's name goes through the device registry to a
 * host path, stat tells a file from a block node, and a node is then moved onto its whole disk
 * through sysfs. A partition takes its drive's range and narrows it. The directory route starts at
 * the file system's device number instead and follows sysfs to the disk or to a loop device's
 * image file.
 */
#include "app/hostrange.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "app/blockrange.h"
#include "app/drive.h"
#include "app/drivepartition.h"
#include "platform/blockdev/device_registry.h"

namespace Orvane14 {

namespace {

// A kernel partition node counts as its whole disk from the partition's
// start, so that /dev/sdb1 and /dev/sdb meet.
void toWholeDisk(HostRange* r) {
  const std::string sys =
      "/sys/dev/block/" + std::to_string(major(r->device)) + ":" + std::to_string(minor(r->device));
  std::ifstream start(sys + "/start");
  u64 sectors = 0;
  // Sysfs has a start file for partitions only, so a whole disk leaves here unchanged.
  if (!(start >> sectors)) return;
  std::ifstream dev(sys + "/../dev");
  unsigned maj = 0, min = 0;
  char colon = 0;
  if (!(dev >> maj >> colon >> min) || colon != ':') return;
  r->device = makedev(maj, min);
  // Sysfs counts in 512-byte units whatever the disk's block size: a start of 2048 adds 1048576
  // bytes.
  r->offset += sectors * 512;
}

bool locateDrive(const Ref<Drive>& drive, HostRange* out) {
  HostLocation where;
  if (!drive || !DeviceRegistry::locate(drive->deviceName(), &where)) return false;
  struct stat st;
  if (::stat(where.path.c_str(), &st) != 0) return false;
  *out = HostRange{};
  out->offset = where.offset;
  out->length = where.length;
  if (S_ISBLK(st.st_mode)) {
    out->device = st.st_rdev;
    toWholeDisk(out);
  } else {
    out->device = st.st_dev;
    out->inode = st.st_ino;
  }
  return true;
}

bool readNumber(const std::string& path, u64* out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *out);
}

// The file system's block device seen through sysfs: a whole disk or a
// partition of one, or the range of an image file behind a loop device.
bool mediumOfBlockDevice(dev_t dev, HostRange* out) {
  const std::string sys = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  u64 sectors = 0;
  // A file system without a block device, such as tmpfs, has no entry here and ends as unknown.
  if (!readNumber(sys + "/size", &sectors)) return false;
  u64 start = 0;
  std::string disk = sys;
  // A partition's sysfs directory lies inside its disk's, so the parent holds the loop and dev
  // entries read below.
  if (readNumber(sys + "/start", &start)) disk = sys + "/..";
  std::ifstream backing(disk + "/loop/backing_file");
  std::string file;
  if (std::getline(backing, file) && !file.empty()) {
    struct stat st;
    u64 loopOffset = 0;
    readNumber(disk + "/loop/offset", &loopOffset);
    if (::stat(file.c_str(), &st) != 0) return false;
    *out = HostRange{st.st_dev, st.st_ino, loopOffset + start * 512, sectors * 512};
    return true;
  }
  std::ifstream node(disk + "/dev");
  unsigned maj = 0, min = 0;
  char colon = 0;
  if (!(node >> maj >> colon >> min) || colon != ':') return false;
  *out = HostRange{makedev(maj, min), 0, start * 512, sectors * 512};
  return true;
}

}  // namespace

bool hostRangesOfDirectory(const std::string& directory, HostRange* self, HostRange* medium, bool* mediumKnown) {
  struct stat st;
  if (directory.empty() || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *self = HostRange{st.st_dev, st.st_ino, 0, 1};
  *mediumKnown = mediumOfBlockDevice(st.st_dev, medium);
  return true;
}

bool hostRangeOf(const Ref<BlockDev>& device, HostRange* out) {
  if (!device || !out) return false;
  if (Ref<Drive> d = refCast<Drive>(device)) return locateDrive(d, out);
  if (Ref<DrivePartition> p = refCast<DrivePartition>(device)) {
    Ref<Drive> d = p->drive();
    HostRange whole;
    if (!d || !locateDrive(d, &whole)) return false;
    const u64 bs = d->blockSize();
    *out = whole;
    // Relative to the drive's own offset, which need not be 0 when the drive is itself a range of
    // a file.
    out->offset = whole.offset + p->startBlock() * bs;
    out->length = p->blockCount() * bs;
    return true;
  }
  return false;
}

}  // namespace Orvane14
