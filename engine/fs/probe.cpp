// Which engine file system a volume holds.
#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/fsrecognisers.h"
#include "engine/partition/parttypes.h"

namespace Orvane14 {

const FileSystemRecogniser fileSystemRecognisers[] = {
    {fatBootSectorCheck, openFatForProbe, "FAT"},
    {ntfsBootSectorCheck, openNtfsForProbe, "NTFS"},
    {checkExtSuperblock, openExtForProbe, "Ext"},
    {nullptr, nullptr, nullptr},
};

namespace {

const char* detectedText(FileSystemType type) {
  switch (type) {
    case kFsFat12: return "Detected FAT12";
    case kFsFat16: return "Detected FAT16";
    case kFsFat32: return "Detected FAT32";
    case kFsNtfs: return "Detected NTFS";
    case kFsExt2: return "Detected ext2";
    case kFsExt3: return "Detected ext3";
    case kFsExt4: return "Detected ext4";
    default: return nullptr;
  }
}

// Names the file system found; a type outside the family's codes is left
// unnamed rather than misnamed.
Ref<FileSystem> detected(Ref<FileSystem> fs, FileSystemType lowType, FileSystemType highType) {
  FileSystemType type = fs->fileSystemType();
  if (type >= lowType && type <= highType) elog(kLogInfo)->print(detectedText(type)).endl();
  return fs;
}

}  // namespace

// The first family that opens the device wins; FAT goes first, so a FAT
// volume that happens to carry an ext superblock at byte 1024 stays FAT.
Ref<FileSystem> probeFileSystem(Ref<BlockDev> device) {
  if (device) {
    elog(kLogInfo)->print("Probing for FAT...").endl();
    if (Ref<FileSystem> fs = openFatForProbe(device)) return detected(fs, kFsFat12, kFsFat32);
    elog(kLogInfo)->print("Probing for NTFS...").endl();
    if (Ref<FileSystem> fs = openNtfsForProbe(device)) return detected(fs, kFsNtfs, kFsNtfs);
    elog(kLogInfo)->print("Probig for ext2/ext3...").endl();
    if (Ref<FileSystem> fs = openExtForProbe(device)) return detected(fs, kFsExt2, kFsExt4);
  }
  elog(kLogInfo)->print("Filesystem not recognized").endl();
  return RawFileSystem::create(device);
}

bool isFileSystemBootSector(const u8* data, u32 length, FileSystemInfo* out) {
  if (!data || length == 0) return false;
  FileSystemInfo scratch;
  FileSystemInfo* info = out ? out : &scratch;
  for (const FileSystemRecogniser* r = fileSystemRecognisers; r->recognise; ++r)
    if (r->recognise(data, length, info)) return true;
  return false;
}

}  // namespace Orvane14
