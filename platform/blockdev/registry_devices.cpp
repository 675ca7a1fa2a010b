/*
 * Turns registry entries into block devices and answers their texts from sysfs, libblkid and the
 * host's mount table. A drive's texts are gathered by describeDrive while the device is
 * constructed and then served from that copy, whereas a volume's information is collected anew at
 * each request. Both create functions fill a HostMedium, construct the device and run init(), and
 * they answer null when init() fails. Changes such as a dismount or an update end in
 * DeviceRegistry::reload().
 */
#include "platform/blockdev/registry_devices.h"

#include <blkid/blkid.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "platform/blockdev/host_probe.h"

namespace Orvane14 {

namespace {

namespace HP = HostProbe;

// Converts to Latin-1 because String holds 8-bit characters; empty input becomes the "N/A"
// placeholder.
std::string orNA(std::string s) { return s.empty() ? std::string("N/A") : utf8ToLatin1(s); }

// "0000:00:1f.2": a PCI function's address in a sysfs path.
bool parsePciAddress(std::string_view s, u32* bus, u32* dev, u32* fn) {
  auto hexv = [](std::string_view h, u32* out) {
    // Eight hex digits fill a u32 exactly; a ninth would shift the top digit out.
    if (h.empty() || h.size() > 8) return false;
    u32 v = 0;
    for (char c : h) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<u32>(d);
    }
    *out = v;
    return true;
  };
  auto c1 = s.find(':');
  if (c1 == std::string_view::npos) return false;
  auto c2 = s.find(':', c1 + 1);
  // When the second colon is absent the search starts at the first one, merely to have a valid
  // position; the next line rejects that input.
  auto dot = s.find('.', c2 == std::string_view::npos ? c1 : c2);
  if (c2 == std::string_view::npos || dot == std::string_view::npos) return false;
  u32 domain = 0;
  // For "0000:00:1f.2" the separators stand at 4, 7 and 10, giving bus 0, device 31 and function
  // 2. The domain must parse but is not handed out. Outputs may be partly written on failure, so
  // callers use them only after a true result.
  return hexv(s.substr(0, c1), &domain) && hexv(s.substr(c1 + 1, c2 - c1 - 1), bus) &&
         hexv(s.substr(c2 + 1, dot - c2 - 1), dev) && hexv(s.substr(dot + 1), fn) && *dev < 32 && *fn < 8;
}

// Answers 0 for an empty, overlong or non-hex value, so 0 also means unknown. "0x1a2b" loses its
// prefix and gives 6699.
u32 readHexId(const std::string& path) {
  std::string t = HP::readTrimmed(path);
  if (t.rfind("0x", 0) == 0) t = t.substr(2);
  u32 v = 0;
  if (t.empty() || t.size() > 8) return 0;
  for (char c : t) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return 0;
    v = v << 4 | static_cast<u32>(d);
  }
  return v;
}

// Goes by the kernel name's prefix alone; NVMe disks are reported under the SCSI word, and an
// unmatched or empty name gives "BLOCK".
std::string busWord(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.compare(0, p.size(), p) == 0; };
  if (starts("sd") || starts("nvme")) return "SCSI";
  if (starts("hd")) return "ATA";
  if (starts("vd")) return "VIRTIO";
  if (starts("xvd")) return "XEN";
  if (starts("mmcblk")) return "MMC";
  if (starts("loop")) return "LOOP";
  return "BLOCK";
}

// The unit serial number page (0x80) of a SCSI device: 4 header bytes, the
// length in byte 3, then the serial.
std::string serialFromVpd(const std::string& page) {
  // The cast matters: where char is signed, byte 0x80 would compare as -128 and no page would
  // match.
  if (page.size() < 4 || static_cast<u8>(page[1]) != 0x80) return {};
  // The stated length is capped by what was read: a length of 20 in a 16-byte page yields 12
  // bytes.
  size_t len = std::min<size_t>(static_cast<u8>(page[3]), page.size() - 4);
  return HP::trim(std::string_view(page).substr(4, len));
}


}  // namespace

// Fills the result in stages. Each early return leaves the remaining fields at their "N/A"
// defaults, so callers get a usable description even for a disk with little or no sysfs data.
DriveDescription describeDrive(const RegistryDrive& d) {
  DriveDescription t;
  if (!d.blockDevice) {
    t.description = utf8ToLatin1("Disk image file " + HP::baseName(d.path));
    t.controller.bus = "FILE";
    return t;
  }
  t.controller.bus = busWord(d.sysName);
  if (d.sysDir.empty()) return t;
  const std::string dev = d.sysDir + "/device";
  struct stat st;
  // Without a device directory, as for a loop device, the bus word taken from the name is all that
  // is known.
  if (::stat(dev.c_str(), &st) != 0) return t;
  std::string model = HP::readTrimmed(dev + "/model");
  std::string vendor = HP::readTrimmed(dev + "/vendor");
  std::string rev = HP::readTrimmed(dev + "/rev");
  if (rev.empty()) rev = HP::readTrimmed(dev + "/firmware_rev");
  // The serial is looked for in three places, and the first non-empty one wins: the device
  // directory, the block directory, then the raw SCSI page.
  std::string serial = HP::readTrimmed(dev + "/serial");
  if (serial.empty()) serial = HP::readTrimmed(d.sysDir + "/serial");
  if (serial.empty()) serial = serialFromVpd(HP::readSmallFile(dev + "/vpd_pg80", 256));
  // A vendor word that is a bus ("ATA") or a number adds nothing to a name.
  bool namedVendor = !vendor.empty() && vendor != "ATA" && vendor.rfind("0x", 0) != 0;
  // Vendor "ACME" and model "Disk 9" give "ACME Disk 9", while vendor "ATA" gives just "Disk 9".
  // Without a model the description is "N/A", even if a vendor is known.
  t.description = orNA(model.empty() ? std::string() : namedVendor ? vendor + " " + model : model);
  t.vendor = orNA(vendor);
  t.serial = orNA(serial);
  t.revision = orNA(rev);

  // The device entry is a symbolic link; only its resolved path names the buses and PCI functions
  // above the disk.
  std::string path = HP::realPath(dev);
  // USB disks carry sd names, so this replaces the "SCSI" that busWord gave them.
  if (path.find("/usb") != std::string::npos) t.controller.bus = "USB";
  // The PCI function nearest the disk is its controller.
  size_t pos = 0;
  std::string pci;
  // Walks the path from the root towards the disk, and each match overwrites the one before. In
  // "/sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0" the part "pci0000:00" is rejected for lack
  // of a second colon, the bridge 1c.0 matches first, and 03:00.0 remains.
  while (pos < path.size()) {
    size_t end = path.find('/', pos + 1);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos + 1, end - pos - 1);
    u32 b, dv, fn;
    if (parsePciAddress(part, &b, &dv, &fn)) {
      pci = part;
      t.controller.pciBus = b;
      t.controller.pciDevice = dv;
      t.controller.pciFunction = fn;
    }
    pos = end;
  }
  // The address is used as text because it still includes the domain, which the numeric fields
  // drop.
  if (!pci.empty()) {
    t.controller.vendorId = readHexId("/sys/bus/pci/devices/" + pci + "/vendor");
    t.controller.deviceId = readHexId("/sys/bus/pci/devices/" + pci + "/device");
  }
  return t;
}

// ---- DriveDev ----

DriveDev::DriveDev(HostMedium medium, const RegistryDrive& drive, bool hosted)
    : HostBlockDev(std::move(medium)), drive_(drive), hosted_(hosted), text_(describeDrive(drive)) {}

Ref<DriveDev> DriveDev::create(const RegistryDrive& drive, bool hosted) {
  HostMedium medium;
  medium.path = drive.path;
  medium.options = drive.options;
  medium.identify = true;
  Ref<DriveDev> dev(new DriveDev(std::move(medium), drive, hosted));
  if (!dev->init()) return nullptr;
  return dev;
}

Ref<String> DriveDev::controller() { return String::create(text_.controller.text()); }
Ref<String> DriveDev::description() { return String::create(text_.description); }
Ref<String> DriveDev::serial() { return String::create(text_.serial); }
Ref<String> DriveDev::vendor() { return String::create(text_.vendor); }

Ref<String> DriveDev::firmware() {
  if (!hosted_) return String::create(text_.revision);
  DeviceInfoText info;
  info.firmware = text_.revision;
  info.logical = false;
  info.number = drive_.number;
  info.name = text_.description;
  return String::create(info.text());
}

void DriveDev::update() {
  if (isBlockDevice()) {
    // The kernel re-reads the table only when nothing else holds the disk;
    // our own claim descriptor counts as the caller's.
    int fd = claimDescriptor();
    if (fd < 0) fd = descriptor();
    (void)::ioctl(fd, BLKRRPART);
  }
  // Runs even when the kernel refused the re-read, and for image files too, whose table the kernel
  // does not hold.
  DeviceRegistry::reload();
}

// ---- VolumeDev ----

VolumeDev::VolumeDev(HostMedium medium, const RegistryVolume& volume, const RegistryDrive* drive)
    : HostBlockDev(std::move(medium)), volume_(volume) {
  // The controller text comes from the given drive, else from the disk behind the partition node,
  // else it is "N/A".
  if (drive) {
    removable_ = drive->removable;
    controller_ = describeDrive(*drive).controller.text();
  } else if (!volume.node.empty()) {
    // A partition node of an unlisted disk describes that disk's bus.
    struct stat st;
    HP::SysBlock sb, disk;
    RegistryDrive tmp;
    tmp.blockDevice = true;
    // Two lookups are needed: the first maps the node's device number to its disk's number, the
    // second finds that disk's name and directory. If a step fails, tmp keeps an empty name and
    // the bus reads "BLOCK".
    if (::stat(volume.node.c_str(), &st) == 0 && HP::sysBlockOf(st.st_rdev, &sb) && HP::sysBlockOf(sb.disk, &disk)) {
      tmp.sysName = disk.name;
      tmp.sysDir = disk.dir;
      removable_ = HP::readTrimmed(disk.dir + "/removable") == "1";
    }
    controller_ = describeDrive(tmp).controller.text();
  } else {
    controller_ = "N/A";
  }
}

Ref<VolumeDev> VolumeDev::create(const RegistryVolume& volume, const RegistryDrive* drive) {
  HostMedium medium;
  // A volume with sectors on a listed drive is a window into that drive's medium; otherwise its
  // own node is opened. A plain directory has neither, and its medium path stays empty.
  if (drive && volume.hasSectors()) {
    if (!drive->usable) return nullptr;
    medium.path = drive->path;
    medium.options = drive->options;
    medium.start = volume.start;
    medium.length = volume.length;
    // An image file's partition gets no claim node, even if the volume has a node.
    if (drive->blockDevice) medium.claimNode = volume.node;
  } else if (!volume.node.empty()) {
    medium.path = volume.node;
  }
  Ref<VolumeDev> dev(new VolumeDev(std::move(medium), volume, drive));
  if (!dev->init()) return nullptr;
  return dev;
}

Ref<String> VolumeDev::controller() { return String::create(controller_); }

Ref<String> VolumeDev::description() {
  // Letters count from 0, so 2 reads "Volume C:".
  return String::create(std::string("Volume ") + static_cast<char>('A' + volume_.letter) + ":");
}

u32 VolumeDev::supportedFlags() { return hasMedium() ? kFlagLock : 0; }

DeviceInfoText VolumeDev::info() {
  DeviceInfoText t;
  t.firmware = "N/A";
  t.logical = true;
  // A negative drive index means the volume lies on no listed drive, and the extent list stays
  // empty.
  if (volume_.drive >= 0) t.extents.push_back(static_cast<u32>(volume_.drive));
  t.number = volume_.letter;
  t.path = std::string(1, static_cast<char>('A' + volume_.letter)) + ":\\";
  t.driveType = removable_ ? DeviceInfoText::kDriveTypeRemovable : DeviceInfoText::kDriveTypeFixed;

  if (hasMedium() && blockCount() != 0) {
    const u64 bytes = blockCount() * blockSize();
    // Whole MiB, rounded down: 1,000,000,000 bytes give 953.
    t.sizeMB = bytes >> 20;
    if (blkid_probe pr = blkid_new_probe()) {
      // Offset and length confine the probe to this volume, since the descriptor may belong to the
      // whole disk.
      if (blkid_probe_set_device(pr, descriptor(), static_cast<blkid_loff_t>(windowOffset()),
                                 static_cast<blkid_loff_t>(bytes)) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
        // Zero means exactly one result. Nothing found, conflicting signatures or a read error
        // leave the file system and name unset here.
        if (blkid_do_safeprobe(pr) == 0) {
          const char* type = nullptr;
          const char* version = nullptr;
          const char* label = nullptr;
          blkid_probe_lookup_value(pr, "TYPE", &type, nullptr);
          blkid_probe_lookup_value(pr, "VERSION", &version, nullptr);
          blkid_probe_lookup_value(pr, "LABEL", &label, nullptr);
          t.fileSystem = hostFileSystemName(type ? type : "", version ? version : "");
          t.name = utf8ToLatin1(label ? label : "");
        }
      }
      // The looked-up strings belong to the probe, so they have to be used before this call.
      blkid_free_probe(pr);
    }
  }

  // Free space comes from the file system the host has mounted there now;
  // a directory reports the host file system that holds it.
  std::string place;
  if (volume_.mountDev) {
    place = HP::mountPointOf(HP::readMountInfo(), volume_.mountDev);
  } else if (!volume_.hasSectors() && !volume_.root.empty()) {
    place = volume_.root;
    // The list stays in a local variable so that the entry m points to outlives the lookup.
    std::vector<HP::MountEntry> mounts = HP::readMountInfo();
    if (const HP::MountEntry* m = HP::mountHolding(mounts, place)) t.fileSystem = m->fsType;
  }
  struct statvfs sv;
  if (!place.empty() && ::statvfs(place.c_str(), &sv) == 0) {
    // statvfs counts blocks in f_frsize units; f_bsize stands in when that is zero.
    const u64 unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // Counts what unprivileged users may still fill, without the reserved blocks: 262144 blocks of
    // 4096 bytes give 1024.
    t.freeMB = (static_cast<u64>(sv.f_bavail) * unit) >> 20;
    // A volume with sectors keeps the size of its partition, which can exceed what the file system
    // reports.
    if (!volume_.hasSectors()) t.sizeMB = (static_cast<u64>(sv.f_blocks) * unit) >> 20;
  }
  return t;
}

Ref<String> VolumeDev::firmware() { return String::create(info().text()); }

// Reads the mount table at each call, so the answer follows mounts made after the volume was
// created.
bool VolumeDev::mayLock() {
  // An image's partition mounted through a loop device is not ours to lock;
  // a block device's claim is refused by the kernel in that case anyway.
  return volume_.mountDev == 0 || HP::mountPointOf(HP::readMountInfo(), volume_.mountDev).empty();
}

void VolumeDev::dismount() {
  if (volume_.mountDev == 0) return;  // a plain directory is never unmounted
  std::vector<HP::MountEntry> mounts = HP::readMountInfo();
  bool any = false;
  // The latest mount first, so that one mounted over another comes off first.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
    if (makedev(it->major, it->minor) == volume_.mountDev && ::umount2(it->mountPoint.c_str(), 0) == 0) any = true;
  // A mount that is busy stays and the loop goes on to the others; the registry is reloaded only
  // if at least one came off.
  if (any) DeviceRegistry::reload();
}

void VolumeDev::update() { DeviceRegistry::reload(); }

}  // namespace Orvane14
