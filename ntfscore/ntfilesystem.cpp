// Mounting: the boot sector's geometry is checked against the device, then
// the $MFT, $Bitmap, $MFTMirr, $Volume and $LogFile are set up.
#include "ntfscore/ntfilesystem.h"

#include <vector>

#include "ntfscore/nthandles.h"
#include "ntfscore/ntvolume.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

// ---- NtVolume ----

Ref<NtVolume> NtVolume::create(Ref<NtDevice> device) {
  // The failed checks below return this same object and not null, so a caller must ask isValid()
  // before relying on it.
  Ref<NtVolume> v(new NtVolume());
  v->device_ = std::move(device);
  const u32 bs = v->device_->blockSize();
  if (bs < 512 || bs > 65536) return v;
  std::vector<u8> boot(bs);
  if (v->device_->read(0, 1, boot.data()) != 1) return v;
  ntfs::BootInfo info;
  if (!ntfs::decodeBootSector(boot.data(), bs, &info)) return v;
  v->bps_ = info.bytesPerSector;
  v->spc_ = info.sectorsPerCluster;
  v->total_ = info.totalSectors;
  v->mftLcn_ = info.mftLcn;
  v->mftMirrLcn_ = info.mftMirrLcn;
  v->serial_ = le::get64(boot.data() + ntfs::boot::kSerial);
  v->indexByte_ = info.clustersPerIndex;
  v->recordBytes_ = ntfs::recordBytesOf(info.clustersPerRecord, info.clusterBytes());
  v->indexBytes_ = ntfs::recordBytesOf(info.clustersPerIndex, info.clusterBytes());
  // mft_ is still null and untried here, so this call judges the geometry alone and stops bad
  // values before NtMft is built from them.
  if (!v->isValid()) return v;
  // The device's blocks are the volume's sectors.
  if (bs != v->bps_) {
    // With the attempt marked and mft_ left null, isValid() reports false although the geometry
    // itself passed.
    v->mftTried_ = true;
    return v;
  }
  // The second field takes the raw clusters-per-index value, not the byte count kept in
  // indexBytes_.
  NtMft::Geometry g{v->recordBytes_, v->indexByte_, v->mftLcn_, v->mftMirrLcn_, v->spc_, v->bps_, v->total_};
  v->mftTried_ = true;
  v->mft_ = NtMft::create(v->device_, g);
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  out->print("sectorCount = ").hex().print(v->total_).endl();
  out->print("bps = ").hex().print(v->bps_).endl();
  out->print("spc = ").hex().print(v->spc_).endl();
  out->print("MFTRecSize = ").hex().print(v->recordBytes_).endl();
  out->print("IDXRecSize = ").hex().print(v->indexBytes_).endl();
  return v;
}

bool NtVolume::geometryValid() {
  if (bps_ == 0 || spc_ == 0 || bps_ % 512) return false;
  const u64 cluster = u64{bps_} * spc_;
  // A power of two shares no bit with the number below it: 512 * 8 = 4096 passes, while 512 * 3 =
  // 1536 fails because 1536 & 1535 leaves 1024.
  if (cluster < 512 || cluster > 65536 || (cluster & (cluster - 1))) return false;
  const u64 blocks = device_->blockCount();
  if (total_ == 0 || total_ > blocks) return false;
  // The division drops a partial cluster at the end: 1003 sectors at 8 per cluster give 125
  // clusters, so LCN 124 is the last one accepted. LCN 0 is refused because the boot sector lies
  // there.
  const u64 clusters = total_ / spc_;
  if (mftLcn_ == 0 || mftLcn_ >= clusters) return false;
  if (mftMirrLcn_ == 0 || mftMirrLcn_ >= clusters) return false;
  return recordBytes_ != 0 && indexBytes_ != 0;
}

bool NtVolume::isValid() {
  if (!geometryValid()) return false;
  // Until create has tried the MFT, good geometry is enough; afterwards a null mft_ means the
  // attempt failed.
  if (!mft_) return !mftTried_;
  if (mft_->volumeFlags() & 0x0001) dirty_ = true;
  return true;
}

bool NtVolume::flush() {
  if (!mft_) return false;
  return mft_->flushAll();
}

u64 NtVolume::usedClusters() {
  if (!mft_ || !mft_->bitmap()) return 0;
  const u64 used = mft_->bitmap()->usedClusters();
  // The all-ones result becomes 0, so a caller cannot tell it from a volume with no count.
  return used == kAllOnes64 ? 0 : used;
}

// ---- NTFileSystem ----

NTFileSystem::NTFileSystem(Ref<NtDevice> device) : device_(std::move(device)), handles_(NtHandleTable::create()) {
  mount();
}

NTFileSystem::~NTFileSystem() = default;

void NTFileSystem::mount() {
  volume_ = NtVolume::create(device_);
  mounted_ = true;
}

bool NTFileSystem::isValid() {
  if (!mounted_) mount();
  if (!mounted_ || !volume_) return false;
  return volume_->isValid();
}

// isValid() must run first, since it is what copies the volume's dirty flag into dirty_.
bool NTFileSystem::isDirty() { return isValid() && volume_->dirty(); }

bool NTFileSystem::canWrite() { return writable() && isValid(); }

bool NTFileSystem::writable() const noexcept { return device_->writable(); }

// After create, a valid volume has its mft_ set, so the pointer is followed only behind isValid().
Ref<String> NTFileSystem::label() { return String::create(isValid() ? volume_->mft()->label() : std::string()); }

u64 NTFileSystem::usedClusters() { return isValid() ? volume_->usedClusters() : 0; }

// The volume's changes go down before the device is flushed; a failed step skips the ones after
// it.
bool NTFileSystem::flush() { return isValid() && volume_->flush() && device_->device()->flush(); }

Ref<NTFileSystem> NTFileSystem::mountVolume(Ref<BlockDev> device, bool writable) {
  if (!device) return nullptr;
  StdIO::stdOutPrinter()
      ->print("NTFilesystem create ")
      .print(device->vendor())
      .print(" ")
      .print(device->controller())
      .print(" ")
      .print(device->deviceText())
      .print(" ")
      .print(device->lun())
      .endl();
  Ref<NtDevice> adaptor = NtDevice::create(std::move(device), writable);
  Ref<NTFileSystem> fs(new NTFileSystem(adaptor));
  // Besides rejecting a bad volume, this call brings dirty_ up to date for the test below.
  if (!fs->isValid()) return nullptr;
  if (writable) {
    NtMft* mft = fs->volume_->mft();
    const char* why = nullptr;
    if (fs->volume_->dirty())
      why = "the volume is marked dirty";
    else if (!mft->logFileClean())
      why = "its $LogFile holds transactions not yet applied";
    else if (mft->hibernated())
      why = "Windows is hibernated on it";
    if (why) {
      StdIO::stdOutPrinter()->print("NTFS volume not mounted for writing: ").print(why).endl();
      return nullptr;
    }
    // A mirror that cannot be levelled is only reported; the writable mount still goes ahead.
    if (!mft->levelMirror()) StdIO::stdOutPrinter()->print("NTFS volume: $MFTMirr could not be brought level").endl();
  }
  return fs;
}

}  // namespace Orvane14
