/*
 * Keeps the process-wide list of drives and rebuilds it on a worker thread when a rescan is
 * requested. requestRescan() takes the semDone token and posts semRequest; the worker scans, marks
 * dynamic disks, sets the ready flag and gives the token back, which is what waitReady() waits
 * for. One mutex guards the list and its counts, while slow work runs on copies outside it. In a
 * hosted run physical drives come first, then volumes, then drives appended by addDrive(), and the
 * index arithmetic rests on that order. The shadow functions append drives made from volume
 * snapshots, whose set the shared state holds.
 */
#include "app/kivhw.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "engine/partition/mbr.h"
#include "platform/core/sys.h"
#include "platform/core/thread.h"
#include "platform/device/deviceclient.h"
#include "platform/loader/binary.h"
#include "platform/snapshot/volumesnapshotset.h"
#include "platform/text/stdio.h"
#include "platform/text/strconv.h"
#include "platform/win32/w32blockdevadmin2.h"

namespace Orvane14 {

namespace {

// The database and its handshake, one per process (never destroyed: the
// HW Thread lives as long as the process).
struct State {
  std::mutex m;  // guards everything below but the flags and semaphores
  std::vector<Ref<Drive>> drives;
  // Both counts describe the front of the list in a hosted run: physical drives, then volumes. On
  // the boot system scan() leaves them at 0 even though the list fills up.
  u32 physical = 0;
  u32 logical = 0;
  Ref<VolumeSnapshotSet> snapshots;

  std::atomic<bool> ready{false};
  std::mutex startMutex;
  std::atomic<bool> started{false};  // set once the semaphores exist
  Ref<Sem> semRequest;
  // Works as a single token: present while no scan is pending, taken by requestRescan() and put
  // back by the worker.
  Ref<Sem> semDone;
};
State& state() {
  static State* s = new State;
  return *s;
}

Ref<CharPrinter> out() { return StdIO::stdOutPrinter(); }

Ref<String> hexName(const char* prefix, u32 i) { return String::create(prefix)->concat(StrConv::str(i, 16)); }
std::string hex1(u32 i) { return StrConv::str(i, 16)->str(); }

// Waits for the device nodes of a driver family, printing what it waited.
void waitForServices(const char* prefix, const char* banner, const char* waitText) {
  if (banner) out()->print(banner).endl();
  // Tries the sixteen names from prefix0 to the one with hexadecimal digit 15; a name without a
  // client is skipped and costs no wait.
  for (u32 i = 0; i < 16; ++i) {
    Ref<DeviceClient> c = DeviceClient::create(hexName(prefix, i), 0);
    if (!c) continue;
    bool appeared = c->wait(30000);
    if (waitText) out()->print(waitText).print(appeared).endl();
  }
}

// The boot system's driver programs. The layer's stand-ins start nothing
// and no device node ever appears, so nothing here waits: the pauses that
// would give real drivers time to come up are taken only once a node has
// appeared (never, here).
void driverStage() {
  // A lambda rather than a stored value, so the flags are read afresh at each test, also after
  // programs have been started.
  auto flags = [] { return Sys::info(Sys::kBootFlags); };
  if ((flags() & 0x200) == 0) Binary::create(String::create("platsata.exe"));
  if ((flags() & 0x200) != 0 && (flags() & 0x10) == 0) {
    Binary::create(String::create("platata.srv"));
    waitForServices("IDE", nullptr, nullptr);
  }
  if ((flags() & 0x20) == 0) Binary::create(String::create("platscsi.srv"));
  if ((flags() & 0x800) == 0) Binary::create(String::create("platfirewire.srv"));
  waitForServices("SCSI", "Wait for SCSI Services", "SCSI Service wait = ");
  waitForServices("FW", "Wait for FW Services", "FW Service wait = ");
  waitForServices("AHCI", "Wait for AHCI Services", "AHCI Service wait = ");
  // The counterpart of the IDE wait above, for the case that bit 0x200 is clear. With flags 0 the
  // IDE nodes are waited for here, after AHCI; with flags 0x200 that was done right after
  // platata.srv was created.
  if ((flags() & 0x10) == 0 && (flags() & 0x200) == 0) waitForServices("IDE", nullptr, nullptr);
  waitForServices("USBXHCI", "Wait for XHCI Services", "XHCI Service wait = ");
  waitForServices("USBEHCI", "Wait for EHCI Services", "EHCI Service wait = ");
  waitForServices("USBOHCI", "Wait for OHCI Services", "OHCI Service wait = ");
  waitForServices("USBUHCI", "Wait for UHCI Services", "UHCI Service wait = ");
}

class HwThread : public Exec {
 public:
  static Ref<HwThread> create() { return Ref<HwThread>(new HwThread()); }
  u32 run() override {
    State& s = state();
    if (!isHostedOnWindows()) driverStage();
    Sys::command(Sys::kDriversStarted, 0);
    // Each pass serves one request. The dynamic marks need the list that scan() has just stored,
    // and the ready flag and the token follow last, so that whoever waited on semDone finds the
    // marks in place.
    for (;;) {
      s.semRequest->wait();
      KivHW::scan();
      KivHW::markDynamicDisks();
      s.ready.store(true, std::memory_order_release);
      s.semDone->post();
    }
  }

 private:
  HwThread() = default;
};

void ensureReady() {
  // The flag spares callers the semaphore in the normal case; waiting happens only while it is
  // false.
  if (!state().ready.load(std::memory_order_acquire)) KivHW::waitReady();
}

std::vector<Ref<Drive>> snapshotOfDrives() {
  ensureReady();
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.drives;
}

Ref<Drive> physicalByNumberIn(const std::vector<Ref<Drive>>& drives, u32 nr) {
  for (const Ref<Drive>& d : drives)
    if (d && !d->isLogical() && d->w32GetWindowsDriveNr() == static_cast<s32>(nr)) return d;
  return nullptr;
}

void shadowTrace(const char* text) { out()->print("w32volumeShadow: ").print(text).endl(); }

// The drive list (and, when asked, how many of its drives are physical) as
// it stands, copied under the lock: work on it never holds up a scan.
std::vector<Ref<Drive>> copyDrives(u32* physical) {
  // There is no wait for readiness here, because dumpDrives() and markDynamicDisks() call this on
  // the worker thread before it posts semDone; waiting would make the worker wait for itself.
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (physical) *physical = s.physical;
  return s.drives;
}

// Lets the snapshot set go; its last reference drops after the lock is
// released, so that taking the shadow copies down never holds the drive
// list.
void dropSnapshots(State& s) {
  // Declared before the guard on purpose: locals are destroyed in reverse order, so the mutex is
  // unlocked first and the old set is released after that.
  Ref<VolumeSnapshotSet> old;
  std::lock_guard<std::mutex> g(s.m);
  old = std::move(s.snapshots);
  s.snapshots = nullptr;
}

}  // namespace

void KivHW::start() {
  State& s = state();
  // Threads that call this at the same time queue up here, and those that come second find the
  // started flag set, so one worker and one pair of semaphores exist.
  std::lock_guard<std::mutex> once(s.startMutex);
  if (s.started.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.drives.clear();
    s.physical = s.logical = 0;
  }
  s.semDone = Sem::create(0);
  s.semRequest = Sem::create(0);
  // An empty list counts as ready: no scan runs until the first requestRescan(), and readers
  // before that see zero drives instead of blocking.
  s.ready.store(true, std::memory_order_release);
  s.semDone->post();
  // Released after both semaphores exist, since requestRescan() and waitReady() use them as soon
  // as they see this flag. A request posted before the worker runs is not lost; the semaphore
  // keeps the count.
  s.started.store(true, std::memory_order_release);
  Ref<Thd> t = Thd::create(HwThread::create(), kThreadPriority, kThreadStack, String::create("HW Thread"));
  t->start();
}

void KivHW::requestRescan() {
  State& s = state();
  if (!s.started.load(std::memory_order_acquire)) start();
  s.ready.store(false, std::memory_order_release);
  // Takes the token, so a second request blocks here until the scan in progress has posted it
  // back. This call itself does not wait for the new scan; callers who need its result use
  // waitReady().
  s.semDone->wait();
  s.semRequest->post();
}

void KivHW::waitReady() {
  State& s = state();
  // Before start() the semaphores are still null, so there is nothing to wait on.
  if (!s.started.load(std::memory_order_acquire)) return;
  s.semDone->wait();
  // Hands the token straight back, so that other waiters and the next rescan can get through as
  // well.
  s.semDone->post();
}

bool KivHW::isReady() { return state().ready.load(std::memory_order_acquire); }

u32 KivHW::driveCount() {
  ensureReady();
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return static_cast<u32>(s.drives.size());
}

Ref<Drive> KivHW::drive(u32 i) {
  // Waits for a pending scan before the index is applied. An index beyond the end gives null, and
  // the same index may name another drive after a rescan.
  ensureReady();
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return i < s.drives.size() ? s.drives[i] : nullptr;
}

u32 KivHW::physicalCount() {
  // Unlike driveCount(), this and the next three functions do not wait for readiness; during a
  // rescan they answer from the list as it stands.
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.physical;
}

u32 KivHW::logicalCount() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.logical;
}

Ref<Drive> KivHW::physicalDrive(u32 i) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return i < s.physical && i < s.drives.size() ? s.drives[i] : nullptr;
}

Ref<Drive> KivHW::logicalDrive(u32 i) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  // Volumes follow the physical drives: with 2 physical drives, volume 1 is drives[3]. The sum is
  // made in 64 bits so that a large index cannot wrap around to a valid one.
  const u64 at = u64{s.physical} + i;
  return i < s.logical && at < s.drives.size() ? s.drives[at] : nullptr;
}

s32 KivHW::indexOf(const Ref<Drive>& drive) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  // Compares object identity, not names, so a reference to a drive that has since been replaced in
  // the list gives -1. A null reference gives -1 too.
  for (size_t i = 0; i < s.drives.size(); ++i)
    if (s.drives[i].get() == drive.get() && drive) return static_cast<s32>(i);
  return -1;
}

Ref<Drive> KivHW::physicalByNumber(u32 nr) {
  // Works on a copy of the list and does not wait for a scan.
  return physicalByNumberIn(copyDrives(nullptr), nr);
}

s32 KivHW::findPhysDriveW32(u32 nr) {
  out()->print("KivHW::findPhysDriveW32").print(" : ").endl();
  out()->print("nr to be found = ").print(nr).endl();
  if (!isHostedOnWindows()) return -1;
  const u32 count = physicalCount();
  out()->print("KivHW::w32physDiskCount = ").print(count).endl();
  for (u32 i = 0; i < count; ++i) {
    Ref<Drive> d = physicalDrive(i);
    if (!d) continue;
    out()->print("i = ").print(i).endl();
    out()->print("disk->w32GetWindowsDriveNr() = ").print(d->w32GetWindowsDriveNr()).endl();
    if (d->w32GetWindowsDriveNr() == static_cast<s32>(nr)) {
      out()->print("phys disk found = ").print(i).endl();
      // Physical drives stand at the front, so this position is also valid as an index for
      // drive().
      return static_cast<s32>(i);
    }
  }
  out()->print("physdisk not found").endl();
  return -1;
}

s32 KivHW::findLetterW32(u32 letterNr) {
  out()->print("KivHW::findLetterW32").print(" : ").endl();
  if (!isHostedOnWindows()) return -1;
  const u32 physical = physicalCount(), count = logicalCount();
  for (u32 i = 0; i < count; ++i) {
    Ref<Drive> d = logicalDrive(i);
    if (!d) continue;
    out()->print("i = ").print(i).endl();
    out()->print("disk->w32GetWindowsDriveNr() = ").print(d->w32GetWindowsDriveNr()).endl();
    if (d->w32GetWindowsDriveNr() == static_cast<s32>(letterNr)) {
      out()->print("log disk found = ").print(physical + i).endl();
      // The result is a position in the whole list, fit for drive() but not for logicalDrive().
      // With 2 physical drives, a volume found at i = 1 gives 3.
      return static_cast<s32>(physical + i);
    }
  }
  return -1;
}

void KivHW::reloadDrive(u32 i) {
  Ref<Drive> old = drive(i);
  if (!old) return;
  // Built outside the lock (it reads the partition tables); a block 0 the
  // old drive still holds back goes over to the new one.
  Ref<Drive> fresh = Drive::createReplacing(old->device(), old->deviceName(), old);
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  // The slot is exchanged only if it still holds the drive that was read above. If a scan replaced
  // the list in the meantime, its newer entry stays and the fresh drive is dropped.
  if (i < s.drives.size() && s.drives[i].get() == old.get()) s.drives[i] = fresh;
}

void KivHW::reset() {
  if (isHostedOnWindows()) W32BlockDevAdmin2::create()->stop();
  State& s = state();
  // Stands before the guard for the same reason as in dropSnapshots(): the set's reference goes
  // after the mutex is unlocked.
  Ref<VolumeSnapshotSet> released;
  std::lock_guard<std::mutex> g(s.m);
  s.drives.clear();
  s.physical = s.logical = 0;
  released = std::move(s.snapshots);
  s.snapshots = nullptr;
}

void KivHW::stopVolumeAdmin() {
  if (!isHostedOnWindows()) return;
  W32BlockDevAdmin2::create()->stop();
  // Unlike reset(), this leaves the drive list and its counts as they are.
  dropSnapshots(state());
}

u32 KivHW::addDrive(Ref<Drive> drive) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  s.drives.push_back(std::move(drive));
  // The counts are not raised, so an added drive is reached through drive() with this index and
  // not through logicalDrive(). The index holds until the list is rebuilt or cleared.
  return static_cast<u32>(s.drives.size() - 1);
}

Ref<VolumeSnapshotSet> KivHW::snapshotSet() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.snapshots;
}

Ref<String> KivHW::busTypeName(const Ref<Drive>& drive) {
  if (!drive) return String::create("IDE");
  // For volumes the kind is the bus that scan() took from an underlying physical drive. Kinds
  // outside 1 to 6 count as IDE, where the flag singles out Compact-Flash.
  switch (drive->kind()) {
    case 1: return String::create("SCSI");
    case 2: return String::create("USB");
    case 3: return String::create("Firewire (1394)");
    case 4: return String::create("AHCI (SATA)");
    case 5: return catalogText(372);
    case 6: return catalogText(373);
    default:
      return String::create((drive->flags() & BlockDev::kFlagCompactFlash) ? "Compact-Flash (IDE)" : "IDE");
  }
}

u64 KivHW::maxDriveSize() {
  // With no drives the result is 0.
  u64 m = 0;
  for (const Ref<Drive>& d : snapshotOfDrives()) m = std::max(m, sizeMB(d->blockCount(), d->blockSize()));
  return m;
}

u64 KivHW::minDriveSize() {
  // With no drives the result stays at all ones, so callers must be ready for that value. The same
  // holds for minPartitionSize() when no partition is found.
  u64 m = kAllOnes64;
  for (const Ref<Drive>& d : snapshotOfDrives()) m = std::min(m, sizeMB(d->blockCount(), d->blockSize()));
  return m;
}

u64 KivHW::maxPartitionSize() {
  u64 m = 0;
  for (const Ref<Drive>& d : snapshotOfDrives())
    for (u32 i = 0, n = d->partitionCount(); i < n; ++i)
      if (Ref<DrivePartition> p = d->partition(i)) m = std::max(m, sizeMB(p->blockCount(), p->blockSize()));
  return m;
}

u64 KivHW::minPartitionSize() {
  u64 m = kAllOnes64;
  for (const Ref<Drive>& d : snapshotOfDrives())
    for (u32 i = 0, n = d->partitionCount(); i < n; ++i)
      if (Ref<DrivePartition> p = d->partition(i)) m = std::min(m, sizeMB(p->blockCount(), p->blockSize()));
  return m;
}

void KivHW::scan() {
  State& s = state();
  // The new list is collected here without the lock, so readers keep the old one while the devices
  // are probed.
  std::vector<Ref<Drive>> found;
  u32 physical = 0, logical = 0;
  if (!isHostedOnWindows()) {
    // The boot system is probed by name alone: each possible name is tried, and those without a
    // drive are passed over. Controller 1, channel 0, unit 1 becomes "IDE101". Gaps do not end the
    // search.
    auto tryName = [&](const std::string& name) {
      if (Ref<Drive> d = Drive::create(String::create(name))) found.push_back(d);
    };
    for (u32 c = 0; c < 16; ++c)
      for (u32 ch = 0; ch < 2; ++ch)
        for (u32 u = 0; u < 2; ++u) tryName("IDE" + hex1(c) + hex1(ch) + hex1(u));
    for (u32 a = 0; a < 16; ++a)
      for (u32 b = 0; b < 16; ++b) tryName("SCSI" + hex1(a) + hex1(b) + "0");
    for (u32 a = 0; a < 4; ++a)
      for (u32 b = 0; b < 16; ++b) tryName("FW" + hex1(a) + "BD" + hex1(b));
    for (u32 a = 0; a < 8; ++a)
      for (u32 b = 0; b < 8; ++b) tryName("AHCI" + hex1(a) + hex1(b) + "0");
    for (const char* prefix : {"USBXHCI", "USBEHCI", "USBOHCI", "USBUHCI"})
      for (u32 c = 0; c < 16; ++c)
        for (u32 n = 1; n < 16; ++n)
          for (u32 u = 0; u < 16; ++u) tryName(prefix + hex1(c) + "BD" + hex1(n) + hex1(u));
    // Switch on what the drives support of the transfer tuning (the cool-
    // down bit stays off), never the lock or a request command.
    for (const Ref<Drive>& d : found) d->setFlags(d->supportedFlags() & kTuningFlags & ~BlockDev::kFlagCoolDown);
  } else {
    // The layer's restart is synchronous: the registry is rebuilt before
    // it returns, so no pause is needed for the host to settle.
    Ref<W32BlockDevAdmin2> admin = W32BlockDevAdmin2::create();
    admin->stop();
    admin->start();
    // Missing numbers are skipped without ending the loop, so list position and device number can
    // differ: with names 0 and 2 present, number 2 lands at position 1. This is why lookups by
    // number search the list.
    for (u32 i = 0; i < kMaxPhysical; ++i) {
      if (Ref<Drive> d = Drive::create(hexName("W32_PHYS_BD", i))) {
        found.push_back(d);
        ++physical;
      }
    }
    for (u32 i = 0; i < kMaxVolumes; ++i) {
      Ref<Drive> v = Drive::create(hexName("W32_VOL_BD", i));
      if (!v) continue;
      u32 bus = 0;
      // Runs from the last extent down to the first and stops at the first one whose physical
      // drive is known, so a volume across several drives takes the bus of the last match. Without
      // a match the bus stays 0. The physical drives must already be in found for this.
      for (u32 e = v->extentCount(); e-- > 0;) {
        if (v->extent(e) < 0) continue;
        if (Ref<Drive> p = physicalByNumberIn(found, static_cast<u32>(v->extent(e)))) {
          bus = p->kind();
          break;
        }
      }
      v->setBusType(bus);
      found.push_back(v);
      ++logical;
    }
  }
  {
    // List and counts change under one lock, because logicalDrive() combines them and a mix of old
    // and new would point at the wrong drive.
    std::lock_guard<std::mutex> g(s.m);
    s.drives = std::move(found);
    s.physical = physical;
    s.logical = logical;
  }
  // Called after the lock is released, since dumpDrives() locks the same mutex to copy the list
  // and std::mutex cannot be locked twice by one thread.
  dumpDrives();
}

void KivHW::markDynamicDisks() {
  u32 physical = 0;
  const std::vector<Ref<Drive>> drives = copyDrives(&physical);
  auto hasDynamicPartition = [](const Ref<Drive>& d) {
    for (u32 i = 0, n = d->partitionCount(); i < n; ++i)
      if (Ref<DrivePartition> p = d->partition(i); p && p->type() == kPartitionTypeDynamic) return true;
    return false;
  };
  if (!isHostedOnWindows()) {
    for (const Ref<Drive>& d : drives)
      if (hasDynamicPartition(d)) d->setDynamic(true);
    return;
  }
  // The first of three passes, whose order matters. Here physical drives with a dynamic partition
  // are marked; the second pass starts from volumes with several extents, and the third passes the
  // marks back to the volumes.
  const size_t physEnd = std::min<size_t>(physical, drives.size());
  for (size_t i = 0; i < physEnd; ++i)
    if (hasDynamicPartition(drives[i])) drives[i]->setDynamic(true);
  for (size_t i = physEnd; i < drives.size(); ++i) {
    const Ref<Drive>& v = drives[i];
    // More than one extent is taken as the sign of a dynamic volume, and each physical drive it
    // touches is marked along with it.
    if (!v->isLogical() || v->extentCount() <= 1) continue;
    v->setDynamic(true);
    for (u32 e = 0; e < v->extentCount(); ++e)
      if (v->extent(e) >= 0)
        if (Ref<Drive> p = physicalByNumberIn(drives, static_cast<u32>(v->extent(e)))) p->setDynamic(true);
  }
  // Needs the finished marks of both passes above. If E spans drives 1 and 2 while F lies on drive
  // 1 alone, the second pass marks E and both drives, and F gets its mark here.
  for (size_t i = physEnd; i < drives.size(); ++i) {
    const Ref<Drive>& v = drives[i];
    if (!v->isLogical()) continue;
    for (u32 e = 0; e < v->extentCount(); ++e) {
      Ref<Drive> p = v->extent(e) >= 0 ? physicalByNumberIn(drives, static_cast<u32>(v->extent(e))) : nullptr;
      if (p && p->isDynamic()) v->setDynamic(true);
    }
  }
}

void KivHW::dumpDrives() {
  if (!isHostedOnWindows()) return;
  u32 physical = 0;
  const std::vector<Ref<Drive>> drives = copyDrives(&physical);
  out()->print("Dump all Win32 Physical Drives START").endl();
  for (u32 i = 0; i < drives.size(); ++i) {
    const Ref<Drive>& d = drives[i];
    Ref<BlockDev> dev = d->device();
    // The position decides the format, so drives past the physical ones, including added ones, are
    // printed in the short form.
    if (i < physical) {
      out()->print("-DriveNr = ").print(i).endl();
      out()->print("-Name = ").print(d->description()).endl();
      out()->print("-Firmware = ").print(d->firmware()).endl();
      out()->print("-Vendor = ").print(d->vendor()).endl();
      out()->print("-Device = ").print(d->deviceText()).endl();
      out()->print("-Channel = ").print(d->channel()).endl();
      out()->print("-Serial = ").print(d->serial()).endl();
      out()->print("-LUN = ").print(d->lun()).endl();
      out()->print("-PciDeviceID = ").print(d->pciDeviceId()).endl();
      out()->print("-PciVendorID = ").print(d->pciVendorId()).endl();
      out()->print("-PciSlot     = ").print(d->pciSlot()).endl();
      out()->print("-PciBus      = ").print(d->pciBus()).endl();
      out()->print("-PciDevice   = ").print(d->pciDevice()).endl();
      out()->print("-PciFunction = ").print(d->pciFunction()).endl();
      out()->print("-controller = <").print(dev ? dev->controller() : String::create()).print(">").endl();
    } else {
      out()->print("-LogDriveNr = ").print(i).endl();
      out()->print("-LogName = ").print(d->description()).endl();
    }
    out()->print("-block count = ").print(dev ? dev->blockCount() : u64{0}).endl();
    out()->print("-block size = ").print(dev ? dev->blockSize() : u32{0}).endl();
  }
  out()->print("Dump all Win32 Physical Drives END").endl();
}

s32 KivHW::w32volumeShadow(u32 i) {
  shadowTrace("");
  out()->print("w32volumeShadow: getDisk Nr ").print(i).endl();
  if (!isHostedOnWindows()) return -1;
  Ref<Drive> v = drive(i);
  // Only a volume with a letter can be shadowed; the number must be 0 to 25 because it is added to
  // 'A' below.
  if (!v || !v->isLogical() || v->w32GetWindowsDriveNr() < 0 || v->w32GetWindowsDriveNr() >= 26) return -1;
  shadowTrace("is logical drive");
  State& s = state();
  // The previous set is let go before a new one is made, so the state holds one set at a time.
  dropSnapshots(s);
  Ref<SnapshotErrors> errors = SnapshotErrors::create();
  shadowTrace("error container create");
  Ref<String> path = String::create(std::string(1, static_cast<char>('A' + v->w32GetWindowsDriveNr())) + ":\\");
  out()->print("w32volumeShadow: w32Path = ").print(path).endl();
  Ref<TList<Ref<String>>> paths = TList<Ref<String>>::create();
  paths->append(path);
  Ref<VolumeSnapshotSet> set = VolumeSnapshotSet::create(paths, errors);
  out()->print("w32volumeShadow: vss = ").print(set ? 1u : 0u).endl();
  if (!set) return -1;
  {
    std::lock_guard<std::mutex> g(s.m);
    // Kept in the state so that the set outlives this call, as the drive created below reads from
    // its shadow copy. It stays until dropSnapshots() or reset() lets go of it.
    s.snapshots = set;
  }
  shadowTrace("get shadow path");
  Ref<String> shadow = set->shadowPath(path);
  shadowTrace("get shadow path done");
  out()->print("w32volumeShadow: w32VssPath = ").print(shadow ? shadow : String::create()).endl();
  if (!shadow) return -1;
  // The mounted name is the prefix plus the path, so volume C is registered as "VSSC:\" and cannot
  // clash with the W32_VOL_BD names of the scan.
  Ref<String> name = String::create("VSS")->concat(path);
  out()->print("w32volumeShadow: orvanePath = ").print(name).endl();
  Ref<W32BlockDevAdmin2> admin = W32BlockDevAdmin2::create();
  shadowTrace("new W32BlockDevAdmin2= ");
  if (!admin->mount(shadow, name)) return -1;
  shadowTrace("mounted");
  Ref<Drive> d = Drive::create(name);
  if (!d) return -1;
  shadowTrace("disk created");
  const u32 index = addDrive(d);
  out()->print("w32volumeShadow: vss disk at index ").print(index).endl();
  return static_cast<s32>(index);
}

Ref<TList<Ref<Drive>>> KivHW::w32volumeShadow(const Ref<TVector<u32>>& letters) {
  shadowTrace("");
  if (!isHostedOnWindows() || !letters || letters->count() == 0) return nullptr;
  State& s = state();
  // Done once for the whole call: the letters share one set, whereas a separate call for each
  // letter would drop the set of the one before.
  dropSnapshots(s);
  Ref<SnapshotErrors> errors = SnapshotErrors::create();
  shadowTrace("error container create");
  Ref<TList<Ref<String>>> paths = TList<Ref<String>>::create();
  for (u32 letter : *letters) {
    // An invalid letter fails the whole request before a new set is created.
    if (letter >= 26) return nullptr;
    Ref<String> path = String::create(std::string(1, static_cast<char>('A' + letter)) + ":\\");
    out()->print("w32volumeShadow: w32Path = ").print(path).endl();
    paths->append(path);
  }
  Ref<VolumeSnapshotSet> set = VolumeSnapshotSet::create(paths, errors);
  out()->print("w32volumeShadow: vss = ").print(set ? 1u : 0u).endl();
  if (!set) return nullptr;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.snapshots = set;
  }
  Ref<W32BlockDevAdmin2> admin = W32BlockDevAdmin2::create();
  shadowTrace("new W32BlockDevAdmin2= ");
  Ref<TList<Ref<Drive>>> result = TList<Ref<Drive>>::create();
  // Follows the order of the letters, so entry n of the result belongs to letter n. A failure at
  // any path gives null instead of a partial list.
  for (const Ref<String>& path : *paths) {
    shadowTrace("get shadow path");
    Ref<String> shadow = set->shadowPath(path);
    shadowTrace("get shadow path done");
    if (!shadow) return nullptr;
    out()->print("w32volumeShadow: w32VssPath = ").print(shadow).endl();
    Ref<String> name = String::create("VSS")->concat(path);
    out()->print("w32volumeShadow: orvanePath = ").print(name).endl();
    if (!admin->mount(shadow, name)) return nullptr;
    shadowTrace("mounted");
    Ref<Drive> d = Drive::create(name);
    if (!d) return nullptr;
    shadowTrace("disk created");
    const u32 index = addDrive(d);
    out()->print("w32volumeShadow: vss disk at index ").print(index).endl();
    result->append(d);
  }
  return result;
}

}  // namespace Orvane14
