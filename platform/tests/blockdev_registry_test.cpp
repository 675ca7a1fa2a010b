// The device registry: drive names on both roads, volume letters from the
// partition tables or from VORTALY_VOLUMES, directory volumes, the texts
// the devices answer, and (where the host lets the test make one) a real
// block device.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/blockdev/device_info.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/host_blockdev.h"
#include "platform/blockdev/host_probe.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::ScopedEnv;
using testsupport::shellQuote;
using testsupport::TempDir;

namespace {

class Registry {
 public:
  Registry(const std::string& drives, const char* volumes, const char* host = nullptr)
      : drives_("VORTALY_DRIVES", drives.c_str()), volumes_("VORTALY_VOLUMES", volumes), host_("VORTALY_HOST", host) {
    DeviceRegistry::reload();
  }
  ~Registry() { DeviceRegistry::reload(); }

 private:
  ScopedEnv drives_, volumes_, host_;
};

Ref<BlockDev> dev(const std::string& name) { return BlockDev::create(str(name)); }

// A sparse image of `size` with the sfdisk script's table.
std::string makeDisk(const TempDir& t, const char* name, const char* size, const std::string& script) {
  std::string path = t.file(name);
  EXPECT_EQ(testsupport::run("truncate -s " + std::string(size) + " " + shellQuote(path)), 0);
  EXPECT_EQ(testsupport::run("printf " + shellQuote(script) + " | sfdisk -q --no-reread --no-tell-kernel " + shellQuote(path)),
            0)
      << script;
  return path;
}

// Two primaries, an extended partition with two logical ones.
const char* kDisk0 =
    "label: dos\n"
    "start=2048, size=20480, type=c\n"
    "start=22528, size=20480, type=83\n"
    "start=43008, type=5\n"
    "start=45056, size=8192, type=83\n"
    "start=55296, size=8192, type=7\n";
const char* kDisk1 = "label: dos\nstart=2048, size=4096, type=83\n";

std::vector<std::string> lines(const Ref<String>& text) {
  std::vector<std::string> out;
  std::string s = text ? text->str() : std::string();
  size_t pos = 0;
  while (true) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

void writeMarker(const std::string& path, u64 offset, const std::string& marker) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(marker.size()));
  ::close(fd);
}

}  // namespace

// Without VORTALY_VOLUMES every partition, primary then logical, takes the
// next letter from C; volume devices are windows of their drive.
TEST(BlockDevRegistry, LettersFollowThePartitionTables) {
  TempDir t;
  std::string d0 = makeDisk(t, "d0.img", "64M", kDisk0);
  std::string d1 = makeDisk(t, "d1.img", "8M", kDisk1);
  Registry reg(d0 + "," + d1, nullptr);
  std::shared_ptr<const DeviceRegistry> r = DeviceRegistry::current();
  ASSERT_EQ(r->driveCount(), 2u);
  EXPECT_EQ(r->drivePath(1), d1);

  struct Want {
    char letter;
    s32 drive;
    u32 partition;
    u64 start;
    u64 length;
  };
  const Want want[] = {{'C', 0, 1, 2048, 20480}, {'D', 0, 2, 22528, 20480}, {'E', 0, 3, 45056, 8192},
                       {'F', 0, 4, 55296, 8192}, {'G', 1, 1, 2048, 4096}};
  ASSERT_EQ(r->volumes().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const RegistryVolume& v = r->volumes()[i];
    const Want& w = want[i];
    EXPECT_EQ(v.letter, static_cast<u32>(w.letter - 'A')) << w.letter;
    EXPECT_EQ(v.drive, w.drive) << w.letter;
    EXPECT_EQ(v.partition, w.partition) << w.letter;
    EXPECT_EQ(v.start, w.start) << w.letter;
    EXPECT_EQ(v.length, w.length) << w.letter;
    EXPECT_FALSE(v.mounted) << w.letter;

    // Block 0 of the volume is the partition's first block on its drive.
    const std::string& img = w.drive == 0 ? d0 : d1;
    std::string marker = std::string("volume ") + w.letter;
    writeMarker(img, w.start * 512, marker);
    Ref<BlockDev> vol = dev(DeviceNames::volume(v.letter));
    ASSERT_TRUE(vol) << w.letter;
    EXPECT_EQ(vol->blockCount(), w.length);
    std::vector<char> buf(512);
    ASSERT_EQ(vol->read(0, 1, buf.data()), 1u);
    EXPECT_EQ(std::string(buf.data(), marker.size()), marker);
    EXPECT_EQ(vol->read(w.length - 1, 4, buf.data()), 1u) << "cut at the end of the partition";
  }

  HostLocation loc;
  ASSERT_TRUE(DeviceRegistry::locate(str("W32_VOL_BD4"), &loc));
  EXPECT_EQ(loc.path, d0);
  EXPECT_EQ(loc.offset, 45056u * 512);
  EXPECT_EQ(loc.length, 8192u * 512);
  EXPECT_FALSE(DeviceRegistry::locate(str("W32_VOL_BD7"), &loc));
}

// Names on the hosted road and on the boot system.
TEST(BlockDevRegistry, NamesOnBothRoads) {
  TempDir t;
  std::string d0 = makeDisk(t, "d0.img", "64M", kDisk0);
  std::string d1 = makeDisk(t, "d1.img", "8M", kDisk1);
  struct Case {
    const char* name;
    bool hosted;  // found on the hosted road
    bool boot;    // found on the boot system
  };
  const Case cases[] = {
      {"W32_PHYS_BD0", true, false}, {"w32_phys_bd1", true, false}, {"W32_PHYS_BD2", false, false},
      {"W32_PHYS_BD00", false, false}, {"W32_PHYS_BD", false, false}, {"W32_VOL_BD2", true, false},
      {"w32_vol_bd6", true, false},  {"W32_VOL_BD7", false, false}, {"W32_VOL_BD1A", false, false},
      {"AHCI000", false, true},      {"ahci010", false, true},      {"AHCI020", false, false},
      {"AHCI0000", false, false},    {"AHCI080", false, false},     {"IDE000", false, false},
      {"SCSI000", false, false},     {"VSS\\\\?\\x", false, false}, {"", false, false},
  };
  for (bool hosted : {true, false}) {
    Registry reg(d0 + "," + d1, nullptr, hosted ? nullptr : "boot");
    for (const Case& c : cases)
      EXPECT_EQ(static_cast<bool>(dev(c.name)), hosted ? c.hosted : c.boot) << c.name << (hosted ? " hosted" : " boot");
  }
  EXPECT_FALSE(BlockDev::create(nullptr));

  // The spellings round-trip for every number the program probes.
  for (u32 n = 0; n < 0x400; ++n) {
    u32 back = kAllOnes32;
    EXPECT_EQ(DeviceNames::parse(DeviceNames::physical(n), &back), DeviceNames::Kind::Physical);
    EXPECT_EQ(back, n);
    EXPECT_EQ(DeviceNames::parse(DeviceNames::boot(n), &back), DeviceNames::Kind::Boot);
    EXPECT_EQ(back, n);
  }
  EXPECT_EQ(DeviceNames::boot(17), "AHCI210");
  EXPECT_EQ(DeviceNames::physical(26), "W32_PHYS_BD1A");
}

// VORTALY_VOLUMES: partitions by drive and number, a directory of the host
// (a place for images without sectors), the first mapping of a letter
// holding, and entries that name nothing ignored.
TEST(BlockDevRegistry, ExplicitVolumes) {
  TempDir t;
  std::string d0 = makeDisk(t, "d0.img", "64M", kDisk0);
  std::string d1 = makeDisk(t, "d1.img", "8M", kDisk1);
  std::string images = t.file("images");
  ASSERT_EQ(::mkdir(images.c_str(), 0755), 0);
  std::string list = "k=1:1,E=0:3,D=" + images + ",X=7:1,Y=0:9,Q=" + t.file("missing") + ",E=0:1,Z=" + d1;
  Registry reg(d0 + "," + d1, list.c_str());

  std::shared_ptr<const DeviceRegistry> r = DeviceRegistry::current();
  std::string letters;
  for (const RegistryVolume& v : r->volumes()) letters += static_cast<char>('A' + v.letter);
  EXPECT_EQ(letters, "DEK");
  const RegistryVolume* e = r->volume(4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->start, 45056u) << "the first mapping of E holds";
  const RegistryVolume* d = r->volume(3);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->hasSectors());
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath(images.c_str(), resolved));
  EXPECT_EQ(d->root, resolved);

  // The directory volume: no sectors (block size 0, as the program expects
  // of a place that only holds images), no extents, the host's sizes.
  Ref<BlockDev> dv = dev("W32_VOL_BD3");
  ASSERT_TRUE(dv);
  EXPECT_EQ(dv->blockSize(), 0u);
  EXPECT_EQ(dv->blockCount(), 0u);
  char buf[512];
  EXPECT_EQ(dv->read(0, 1, buf), 0u);
  dv->setFlags(BlockDev::kFlagLock);
  EXPECT_FALSE(dv->flags() & BlockDev::kFlagLock);
  std::vector<std::string> info = lines(dv->firmware());
  ASSERT_EQ(info.size(), 11u);
  EXPECT_EQ(info[1], "logical");
  EXPECT_EQ(info[2], "");
  EXPECT_EQ(info[3], "3");
  EXPECT_EQ(info[4], "D:\\");
  EXPECT_NE(info[8], "0") << "the size of the host file system holding it";
  EXPECT_EQ(info[10], "3");

  EXPECT_TRUE(dev("W32_VOL_BDA")) << "K";
  EXPECT_FALSE(dev("W32_VOL_BD17")) << "X names no drive";
  EXPECT_FALSE(dev("W32_VOL_BD2")) << "C is not mapped";
}

// The information texts of a drive and of a volume whose file system and
// label libblkid finds, on the hosted road; the boot system's plain answers.
TEST(BlockDevRegistry, InformationTexts) {
  TempDir t;
  std::string d0 = makeDisk(t, "d0.img", "64M", kDisk0);
  ASSERT_EQ(testsupport::run("mkfs.fat -F 16 --offset 2048 -n VTYDATA " + shellQuote(d0) + " 10240 >/dev/null 2>&1"), 0);
  std::string d1 = makeDisk(t, "d1.img", "8M", kDisk1);
  Registry reg(d0 + "," + d1, nullptr);

  Ref<BlockDev> drive = dev("W32_PHYS_BD1");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->description()->str(), "Disk image file d1.img");
  EXPECT_EQ(drive->controller()->str(), "FILE/0/0/0/0/0/0");
  EXPECT_EQ(drive->vendor()->str(), "N/A");
  const std::vector<std::string> driveInfo = {"N/A", "physical", "", "1", "", "", "", "Disk image file d1.img",
                                              "0", "0", "0"};
  EXPECT_EQ(lines(drive->firmware()), driveInfo);
  EXPECT_EQ(drive->read(BlockDev::kIdentifyBlock, 1, std::vector<char>(512).data()), 0u);

  Ref<BlockDev> c = dev("W32_VOL_BD2");
  ASSERT_TRUE(c);
  const std::vector<std::string> fat = {"N/A", "logical", "0", "2", "C:\\", "", "FAT", "VTYDATA", "10", "0", "3"};
  EXPECT_EQ(lines(c->firmware()), fat);
  Ref<BlockDev> g = dev("W32_VOL_BD6");
  ASSERT_TRUE(g);
  const std::vector<std::string> empty = {"N/A", "logical", "1", "6", "G:\\", "", "", "", "2", "0", "3"};
  EXPECT_EQ(lines(g->firmware()), empty);
  EXPECT_EQ(c->controller()->str(), drive->controller()->str());

  ScopedEnv boot("VORTALY_HOST", "boot");
  Ref<BlockDev> b = dev("AHCI010");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->firmware()->str(), "N/A");
  EXPECT_EQ(b->description()->str(), "Disk image file d1.img");
}

// A drive presented with 4096-byte blocks: its table counts in those
// blocks, and so do its volumes.
TEST(BlockDevRegistry, LargeSectorDrive) {
  TempDir t;
  // fdisk writes the table in 4096-byte sectors (sfdisk recounts a file in
  // 512-byte ones).
  std::string img = t.file("s.img");
  ASSERT_EQ(testsupport::run("truncate -s 64M " + shellQuote(img) +
                             " && printf 'o\\nn\\np\\n1\\n256\\n+2047\\nn\\np\\n2\\n2304\\n+1023\\nw\\n' | fdisk -b 4096 " +
                             shellQuote(img) + " >/dev/null 2>&1"),
            0);
  Registry reg(img + "#sector=4096", nullptr);
  std::shared_ptr<const DeviceRegistry> r = DeviceRegistry::current();
  ASSERT_EQ(r->volumes().size(), 2u);
  EXPECT_EQ(r->volumes()[1].start, 2304u);
  EXPECT_EQ(r->volumes()[1].blockSize, 4096u);
  Ref<BlockDev> d = dev("W32_VOL_BD3");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->blockSize(), 4096u);
  EXPECT_EQ(d->blockCount(), 1024u);
  const std::vector<std::string> l = lines(d->firmware());
  ASSERT_EQ(l.size(), 11u);
  EXPECT_EQ(l[8], "4");
}

namespace {

// A loop device over an image, when the host lets the test make one.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image, const std::string& options = "") {
    std::string out;
    if (testsupport::run("losetup -f --show " + options + " " + shellQuote(image) + " 2>/dev/null", &out) == 0)
      node_ = chomp(out);
  }
  ~LoopDevice() {
    if (!node_.empty()) testsupport::run("losetup -d " + node_);
  }
  const std::string& node() const { return node_; }

 private:
  static std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string node_;
};

}  // namespace

// A real block device: geometry from the kernel, page-aligned transfers
// through O_DIRECT, plain ones buffered, and the exclusive claim that a
// lock holds (another O_EXCL open is refused) while the drive's own writes
// still go through under a lock of one of its volumes.
TEST(BlockDevRegistry, LoopBlockDevice) {
  TempDir t;
  std::string img = makeDisk(t, "loop.img", "16M", kDisk1);
  LoopDevice loop(img);
  if (loop.node().empty()) GTEST_SKIP() << "no loop device can be made here";
  Registry reg(loop.node(), nullptr);

  Ref<BlockDev> drive = dev("W32_PHYS_BD0");
  ASSERT_TRUE(drive);
  ASSERT_TRUE(dynamic_cast<HostBlockDev*>(drive.get())->isBlockDevice());
  EXPECT_EQ(drive->blockSize(), 512u);
  EXPECT_EQ(drive->blockCount(), 16u * 2048);
  EXPECT_NE(drive->controller()->str().find("LOOP/"), std::string::npos);
  std::vector<u8> id(512);
  EXPECT_EQ(drive->read(BlockDev::kIdentifyBlock, 1, id.data()), 0u) << "a loop device has no identify data";

  Ref<PMem> mem = PMem::create(8 * 512);
  ASSERT_TRUE(mem);
  for (u32 i = 0; i < mem->size(); ++i) *mem->addr(i) = static_cast<u8>(i * 13);
  ASSERT_TRUE(drive->setDmaMemory(mem));

  Ref<BlockDev> vol = dev("W32_VOL_BD2");
  Ref<BlockDev> vol2 = dev("W32_VOL_BD2");
  ASSERT_TRUE(vol && vol2);
  vol->setFlags(BlockDev::kFlagLock);
  ASSERT_TRUE(vol->flags() & BlockDev::kFlagLock);
  vol2->setFlags(BlockDev::kFlagLock);
  EXPECT_FALSE(vol2->flags() & BlockDev::kFlagLock);
  int other = ::open(loop.node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  EXPECT_LT(other, 0) << "the claim is the kernel's";
  if (other >= 0) ::close(other);

  EXPECT_EQ(drive->writeDma(2048 + 8, 8, 0), 8u) << "the drive writes under its volume's lock";
  std::vector<u8> plain(3 * 512 + 1);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i * 5 + 1);
  u8* unaligned = plain.data() + 1;
  EXPECT_EQ(drive->write(2048 + 20, 3, unaligned), 3u);

  std::vector<u8> back(8 * 512);
  ASSERT_EQ(vol->read(8, 8, back.data()), 8u);
  EXPECT_EQ(std::memcmp(back.data(), mem->base(), back.size()), 0);
  ASSERT_EQ(vol->read(20, 3, back.data()), 3u);
  EXPECT_EQ(std::memcmp(back.data(), unaligned, 3 * 512), 0);

  vol->setFlags(0);
  EXPECT_FALSE(vol->flags() & BlockDev::kFlagLock);
  drive = nullptr;
  vol = nullptr;
  vol2 = nullptr;
  other = ::open(loop.node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  EXPECT_GE(other, 0) << "every claim is given back: " << std::strerror(errno);
  if (other >= 0) ::close(other);
}

// A partition of an image that the host has mounted (through a loop device
// at its offset): its mount point is its root, also when VORTALY_VOLUMES
// names that directory; it refuses the lock until a dismount request
// unmounts it.
TEST(BlockDevRegistry, MountedPartition) {
  TempDir t;
  std::string img = makeDisk(t, "m.img", "64M", "label: dos\nstart=2048, size=40960, type=83\n");
  ASSERT_EQ(testsupport::run("mke2fs -q -t ext4 -L vtyext -E offset=1048576 " + shellQuote(img) + " 20480k"), 0);
  LoopDevice loop(img, "-o 1048576 --sizelimit 20971520");
  if (loop.node().empty()) GTEST_SKIP() << "no loop device can be made here";
  std::string mnt = t.file("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (testsupport::run("mount -t ext4 " + loop.node() + " " + shellQuote(mnt) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "the host does not let the test mount";
  struct Unmount {
    std::string dir;
    ~Unmount() { testsupport::run("umount " + shellQuote(dir) + " 2>/dev/null"); }
  } unmount{mnt};
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath(mnt.c_str(), resolved));

  for (bool byDirectory : {false, true}) {
    std::string list = "C=" + std::string(resolved);
    Registry reg(img, byDirectory ? list.c_str() : nullptr);
    const RegistryVolume* c = DeviceRegistry::current()->volume(2);
    ASSERT_TRUE(c) << (byDirectory ? "named by its directory" : "from the table");
    EXPECT_TRUE(c->hasSectors());
    EXPECT_TRUE(c->mounted);
    EXPECT_EQ(c->root, resolved);
  }

  Registry reg(img, nullptr);
  Ref<BlockDev> c = dev("W32_VOL_BD2");
  ASSERT_TRUE(c);
  std::vector<std::string> info = lines(c->firmware());
  ASSERT_EQ(info.size(), 11u);
  EXPECT_EQ(info[6], "ext4");
  EXPECT_EQ(info[7], "vtyext");
  EXPECT_NE(info[9], "0") << "free space of the mounted file system";

  c->setFlags(BlockDev::kFlagLock);
  EXPECT_FALSE(c->flags() & BlockDev::kFlagLock) << "mounted";
  c->setFlags(BlockDev::kFlagDismount);
  EXPECT_EQ(testsupport::readFile("/proc/self/mountinfo").find(std::string(" ") + resolved + " "), std::string::npos);
  c->setFlags(BlockDev::kFlagLock);
  EXPECT_TRUE(c->flags() & BlockDev::kFlagLock) << "after the dismount";
  EXPECT_FALSE(DeviceRegistry::current()->volume(2)->mounted) << "the registry was rebuilt";
}

// Lines of /proc/self/mountinfo: optional fields before the separator,
// escaped blanks in mount points, lines too short to trust.
TEST(BlockDevRegistry, MountInfoLines) {
  const char* text =
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "46 28 7:3 / /tmp/my\\040images rw,relatime shared:9 master:2 - vfat /dev/loop3 rw\n"
      "47 28 7:4 / /broken rw\n"
      "48 28 x:4 / /bad rw - ext4 /dev/x rw\n";
  std::vector<HostProbe::MountEntry> m = HostProbe::parseMountInfo(text);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].major, 98u);
  EXPECT_EQ(m[0].root, "/mnt1");
  EXPECT_EQ(m[0].fsType, "ext3");
  EXPECT_EQ(m[1].mountPoint, "/tmp/my images");
  EXPECT_EQ(m[1].source, "/dev/loop3");
  EXPECT_EQ(HostProbe::mountPointOf(m, makedev(7, 3)), "/tmp/my images");
  EXPECT_EQ(HostProbe::mountPointOf(m, makedev(98, 0)), "") << "only part of that file system is mounted there";
}
