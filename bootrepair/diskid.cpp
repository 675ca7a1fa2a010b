// The disk-signature step: a new signature for the target disk, and the
// boot configuration data and SYSTEM hive of each NTFS volume made to
// follow it and the partitions' new offsets.
//
// Nothing is written before every edit of every volume is prepared and
// checked in memory; then the files are replaced one by one, each whole
// (the NTFS library switches a file to its new clusters with one record
// write); the signature goes last. A failure on the way puts back the
// files already replaced and keeps the old signature, so the disk never
// names one signature in its table and another in its boot files.
#include <algorithm>
#include <memory>
#include <set>

#include "bootrepair/bcdfile.h"
#include "bootrepair/bootsectorio.h"
#include "bootrepair/mbrhelperimpl.h"
#include "bootrepair/systemhive.h"
#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "engine/io/blockviews.h"
#include "platform/core/le.h"
#include "engine/partition/mbr.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

using namespace bootrepair;

namespace {

// Longer volume IDs than this are no file system's.
constexpr u32 kMaxVolumeIdBytes = 64;

// No SYSTEM hive of a real system comes near this.
constexpr u64 kSystemHiveLimit = u64{512} << 20;

// One file whose new contents are ready.
struct Pending {
  std::string path;
  u32 record = 0;
  std::vector<u8> original;
  std::vector<u8> contents;
  bool replaced = false;
};

struct Volume {
  u32 index = 0;
  Ref<VolumeFiles> files;
  bool writable = false;
  std::vector<Pending> pending;
};

// Puts back the old contents of every file already replaced; false when
// one of them could not be.
bool rollBack(std::vector<Volume>& volumes) {
  bool ok = true;
  for (Volume& v : volumes) {
    for (Pending& p : v.pending) {
      if (!p.replaced) continue;
      std::string reason;
      if (v.files->replace(p.record, p.original, &reason)) {
        p.replaced = false;
      } else {
        elog(kLogError)->print("Cannot put back ").print(p.path.c_str()).print(": ").print(reason.c_str()).endl();
        ok = false;
      }
    }
    if (!v.files->flush()) ok = false;
  }
  return ok;
}

}  // namespace

std::vector<PartitionIdentity> partitionIdentities(const Ref<Disk>& disk) {
  std::vector<PartitionIdentity> out;
  if (!disk) return out;
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    Ref<Partition> p = disk->partition(i);
    if (!p || !(p->isPrimary() || p->isLogical())) continue;
    PartitionIdentity id;
    id.start = p->startSector();
    id.entry = p->slotIndex();
    Ref<FileSystem> fs = probeFileSystem(WindowBlockDev::create(p, false, 0, p->blockCount()));
    const s32 type = fs ? fs->fileSystemType() : -1;
    const u32 length = fs ? fs->volumeIdLength() : 0;
    if (type != -1 && length != 0 && length <= kMaxVolumeIdBytes) {
      std::vector<u8> bytes(length, 0);
      // A volume ID of zeros names no volume in particular.
      if (fs->getVolumeId(bytes.data(), length) && std::any_of(bytes.begin(), bytes.end(), [](u8 b) { return b != 0; })) {
        id.volume.push_back(static_cast<u8>(type));
        id.volume.insert(id.volume.end(), bytes.begin(), bytes.end());
      }
    }
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<PartitionIdentity> sourceIdentities(const Ref<CopySource>& source) {
  if (!source) return {};
  if (Ref<CopySourceDevice> device = source->asDevice()) {
    Ref<Medium> medium = device->medium();
    if (Ref<Disk> disk = medium ? sourcePartitionTable(medium, medium->device()) : nullptr)
      return partitionIdentities(disk);
    return {};
  }
  std::vector<PartitionIdentity> out;
  for (u32 i = 0; i < source->partitionStartCount(); ++i) {
    PartitionIdentity id;
    id.start = source->partitionStart(i);
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<OffsetPair> offsetPairs(const std::vector<PartitionIdentity>& source, u32 sourceBlockSize,
                                    const std::vector<PartitionIdentity>& target, u32 targetBlockSize) {
  std::vector<std::pair<u64, u64>> starts;  // source start, target start
  if (source.empty()) {
    for (const PartitionIdentity& t : target) starts.emplace_back(t.start, t.start);
    sourceBlockSize = targetBlockSize;
  } else if (std::all_of(source.begin(), source.end(), [](const PartitionIdentity& s) {
               return s.entry == PartitionIdentity::kNoEntry && s.volume.empty();
             })) {
    std::set<u64> a, b;
    for (const PartitionIdentity& s : source) a.insert(s.start);
    for (const PartitionIdentity& t : target) b.insert(t.start);
    if (a.size() == b.size())
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) starts.emplace_back(*i, *j);
  } else {
    auto holders = [](const std::vector<PartitionIdentity>& side, const std::vector<u8>& volume) {
      return std::count_if(side.begin(), side.end(), [&](const PartitionIdentity& p) { return p.volume == volume; });
    };
    std::vector<bool> sourceUsed(source.size(), false), targetUsed(target.size(), false);
    for (size_t j = 0; j < target.size(); ++j) {
      const std::vector<u8>& v = target[j].volume;
      if (v.empty() || holders(target, v) != 1 || holders(source, v) != 1) continue;
      for (size_t i = 0; i < source.size(); ++i) {
        if (source[i].volume != v) continue;
        starts.emplace_back(source[i].start, target[j].start);
        sourceUsed[i] = targetUsed[j] = true;
      }
    }
    for (size_t j = 0; j < target.size(); ++j) {
      if (targetUsed[j] || target[j].entry == PartitionIdentity::kNoEntry) continue;
      for (size_t i = 0; i < source.size(); ++i) {
        const PartitionIdentity& s = source[i];
        if (sourceUsed[i] || s.entry != target[j].entry) continue;
        if (!s.volume.empty() && !target[j].volume.empty() && s.volume != target[j].volume) continue;
        starts.emplace_back(s.start, target[j].start);
        sourceUsed[i] = targetUsed[j] = true;
        break;
      }
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<OffsetPair> pairs;
  for (const auto& [from, to] : starts) pairs.push_back(OffsetPair{from * sourceBlockSize, to * targetBlockSize});
  return pairs;
}

bool MBRHelperImpl::changeMBRWinIDAndBCD(bool adjustDriver) {
  trace(__LINE__);
  StdIO::stdOutPrinter()->print("adjustDriver = ").print(adjustDriver ? 1u : 0u).endl();
  elog(kLogInfo)->print("MBRHelperImpl::changeMBRWinIDAndBCD").endl();
  failure_.clear();
  if (targetPartition_ || !disk_->partition(0)) return false;

  std::vector<u8> mbr = blockBuffer(*disk_);
  if (mbr.empty() || !readBlock(*disk_, 0, mbr, "master boot record")) {
    failure_ = "the master boot record cannot be read";
    return false;
  }
  const u32 current = le::get32(&mbr[kMbrDiskSignatureOffset]);
  // Without a source signature (an image or a volume source) the copy's
  // own signature is the one the boot files name.
  u32 oldSignature = source_ ? source_->diskSignature() : 0;
  if (oldSignature == 0) oldSignature = current;
  // A signature of 0 names no disk; neither the old nor the current one
  // would tell the disk from its source.
  Ref<RandomInt> random = MbrHelper::random();
  u32 newSignature = 0;
  while (newSignature == 0 || newSignature == oldSignature || newSignature == current)
    newSignature = random->next(0xFFFFFFFF);

  // Each partition of the target is paired with the one of the source it
  // is the copy of, whatever the copy left out or added.
  const u32 sourceBlock = source_ && source_->blockSize() ? source_->blockSize() : disk_->blockSize();
  const std::vector<OffsetPair> pairs =
      offsetPairs(sourceIdentities(source_), sourceBlock, partitionIdentities(disk_), disk_->blockSize());
  for (const OffsetPair& pair : pairs)
    elog(kLogInfo)->print("Partition at byte ").hex().print(pair.oldOffset).print(" now at ").hex().print(pair.newOffset).endl();

  // 1. Every edit prepared in memory. What keeps the disk from being made
  // consistent is told by the first reason; the others go to the log.
  bool ok = true;
  auto fail = [&](u32 partition, const std::string& why) {
    const std::string text = "partition " + std::to_string(partition + 1) + ": " + why;
    elog(kLogWarning)->print(text.c_str()).endl();
    if (failure_.empty()) failure_ = text;
    ok = false;
  };
  std::vector<Volume> volumes;
  for (u32 i = 0; Ref<Partition> p = disk_->partition(i); ++i) {
    Volume v;
    v.index = i;
    // The volume itself, not its shared front: the files are replaced by
    // record, below the file interface.
    Ref<NTFileSystem> fs = NTFileSystem::mountVolume(p, true);
    v.writable = fs != nullptr;
    // A volume that cannot be written is still looked at: when it holds
    // something to change, the disk cannot be made consistent.
    if (!fs) fs = NTFileSystem::mountVolume(p, false);
    if (!fs) continue;
    if (fs->isDirty()) v.writable = false;
    v.files = VolumeFiles::create(fs);
    if (!v.files) continue;

    Ref<BcdFile> bcd = BcdFile::create(v.files, oldSignature, newSignature);
    if (bcd->state() == BcdFile::State::Loaded) {
      for (const OffsetPair& pair : pairs) bcd->adjust(pair.oldOffset, pair.newOffset);
      bcd->adjust(0, 0);
      if (bcd->modified() && bcd->prepare())
        v.pending.push_back(Pending{BcdFile::kPath, bcd->record(), bcd->original(), bcd->contents()});
    }
    if (bcd->state() == BcdFile::State::Refused) fail(i, std::string(BcdFile::kPath) + " " + bcd->reason());

    // A directory that cannot be read may hold the hive: a disk whose
    // hive still named the old signature would not start.
    std::string unreadable;
    const std::string hivePath = findSystemHive(*v.files, &unreadable);
    if (!unreadable.empty()) fail(i, unreadable + " cannot be read, so its SYSTEM hive cannot be looked for");
    if (!hivePath.empty()) {
      Pending pending;
      pending.path = hivePath;
      const VolumeFiles::Load load = v.files->read(hivePath, kSystemHiveLimit, &pending.original, &pending.record);
      if (load != VolumeFiles::Load::Loaded) {
        fail(i, hivePath + (load == VolumeFiles::Load::TooLarge ? " is too large" : " cannot be read"));
      } else {
        Ref<VolumeFiles> files = v.files;
        // Drivers looked for in a directory that cannot be read might be
        // there: the edit would be a guess.
        auto driversUnreadable = std::make_shared<std::string>();
        Ref<SystemHive> hive = SystemHive::create(pending.original, hivePath, oldSignature, newSignature, adjustDriver,
                                                  [files, driversUnreadable](const std::string& name) {
                                                    std::string where;
                                                    const bool found = driverFileExists(*files, name, &where);
                                                    if (!where.empty()) *driversUnreadable = where;
                                                    return found;
                                                  });
        for (const OffsetPair& pair : pairs) hive->adjustMountedDevice(pair.oldOffset, pair.newOffset);
        if (hive->prepare(&pending.contents)) {
          if (hive->driversChanged()) elog(kLogInfo)->print("Storage drivers enabled in ").print(hivePath.c_str()).endl();
          v.pending.push_back(std::move(pending));
        } else if (adjustDriver && !hive->failed()) {
          elog(kLogInfo)->print("No storage driver to enable in ").print(hivePath.c_str()).endl();
        }
        if (hive->failed()) fail(i, hivePath + " left as it is: " + hive->reason());
        if (!driversUnreadable->empty())
          fail(i, *driversUnreadable + " cannot be read, so its storage drivers cannot be looked for");
        hive->close();
      }
    }
    if (!v.pending.empty() && !v.writable)
      fail(i, "the volume cannot be written (dirty, hibernated or with a pending log); its boot files are left as they are");
    volumes.push_back(std::move(v));
  }
  if (!ok) {
    elog(kLogWarning)->print("Disk signature left unchanged").endl();
    failure_ += "; the disk signature is left as it was";
    return false;
  }

  // 2. The files replaced, each whole.
  for (Volume& v : volumes) {
    for (Pending& p : v.pending) {
      std::string reason;
      if (p.path == BcdFile::kPath) elog(kLogInfo)->print("Comitting BCD file").endl();
      if (!v.files->replace(p.record, p.contents, &reason)) {
        fail(v.index, p.path + " cannot be written: " + reason);
        break;
      }
      p.replaced = true;
    }
    if (ok && !v.files->flush()) fail(v.index, "the volume could not be flushed");
    if (!ok) break;
  }

  // 3. The signature last.
  if (ok) {
    elog(kLogInfo)->print("New disk signature ").hex().print(newSignature).endl();
    le::put32(&mbr[kMbrDiskSignatureOffset], newSignature);
    ok = writeBlock(*disk_, 0, mbr, "master boot record") && disk_->flush();
    if (!ok && failure_.empty()) failure_ = "the master boot record cannot be written";
  }
  if (!ok) {
    // What could not be put back leaves files naming the new signature
    // beside a table naming the old one.
    const bool restored = rollBack(volumes);
    elog(kLogWarning)->print("Disk signature left unchanged").endl();
    failure_ += restored ? "; the disk signature and the boot files are left as they were"
                         : "; the disk signature is left as it was, and a boot file could not be put back";
    return false;
  }
  return true;
}

}  // namespace Orvane14
