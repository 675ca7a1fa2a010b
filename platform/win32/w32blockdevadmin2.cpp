/*
 * Keeps a process-wide table from device names to shadow copy paths, and hands the device registry
 * a function that opens those names. Mounting checks the path and records it; the device itself is
 * opened later, when the registry calls that function. Starting and stopping both reload the
 * registry, and the extent query reads the current one.
 */
#include "platform/win32/w32blockdevadmin2.h"

#include <map>
#include <mutex>

#include "platform/blockdev/device_info.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/host_blockdev.h"
#include "platform/snapshot/volumesnapshotset.h"

namespace Orvane14 {

namespace {

struct Mounts {
  std::mutex m;
  std::map<std::string, std::string> byName;  // upper-case name -> shadow path
};
Mounts& mounts() {
  static Mounts* m = new Mounts;
  return *m;
}

Ref<BlockDev> openShadow(const Ref<String>& name) {
  // The path is copied out under the lock, so the snapshot lookup and the opening of the device
  // run without holding it.
  std::string path;
  {
    Mounts& ms = mounts();
    std::lock_guard<std::mutex> g(ms.m);
    auto it = ms.byName.find(name->toUpper()->str());
    if (it == ms.byName.end()) return nullptr;
    path = it->second;
  }
  u32 blockSize = 0;
  // Asked again here because the set may have been released since the mount; the table entry stays
  // behind in that case.
  if (!VolumeSnapshotSet::lookup(path, &blockSize)) return nullptr;  // its set is gone
  HostMedium medium;
  medium.path = path;
  medium.options.sectorSize = blockSize;
  medium.options.readOnly = true;
  return HostBlockDev::create(medium);
}

}  // namespace

Ref<W32BlockDevAdmin2> W32BlockDevAdmin2::create() { return Ref<W32BlockDevAdmin2>(new W32BlockDevAdmin2()); }

bool W32BlockDevAdmin2::start() {
  DeviceRegistry::reload();
  return true;
}

bool W32BlockDevAdmin2::stop() {
  DeviceRegistry::reload();
  return true;
}

bool W32BlockDevAdmin2::mount(const Ref<String>& shadowPath, const Ref<String>& name) {
  if (!shadowPath || !name || !name->toUpper()->startsWith("VSS") || name->length() <= 3) return false;
  u32 blockSize = 0;
  if (!VolumeSnapshotSet::lookup(shadowPath->str(), &blockSize)) return false;
  // The provider serves all mounted names, so it is added once, at the first mount that passes the
  // checks.
  static std::once_flag registered;
  std::call_once(registered, [] { DeviceRegistry::addProvider("VSS", openShadow); });
  Mounts& ms = mounts();
  std::lock_guard<std::mutex> g(ms.m);
  // The upper-case key makes vss1 and VSS1 the same name; mounting a name again replaces its path.
  ms.byName[name->toUpper()->str()] = shadowPath->str();
  return true;
}

Ref<TVector<VolumeExtent>> W32BlockDevAdmin2::location(const Ref<String>& name) {
  Ref<TVector<VolumeExtent>> out = TVector<VolumeExtent>::create();
  if (!name) return out;
  u32 n = 0;
  if (DeviceNames::parse(name->view(), &n) != DeviceNames::Kind::Volume) return out;
  std::shared_ptr<const DeviceRegistry> reg = DeviceRegistry::current();
  const RegistryVolume* v = reg->volume(n);
  if (v && v->hasSectors() && v->drive >= 0) out->append(VolumeExtent{v->start, v->length});
  return out;
}

}  // namespace Orvane14
