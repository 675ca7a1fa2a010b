/*
 * Picks the file system access for a place that holds images. In a hosted run the drive alone
 * decides: a partition place goes through the program's own drivers, any other drive through its
 * letter, and the partition index is ignored. On the boot system the index selects the partition,
 * and kNoPartition gives null.
 */
#include "app/imageplace.h"

#include "app/copyplaces.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "imaging/places/fataccessor.h"
#include "imaging/tasks/imagingcopytask.h"

namespace Orvane14 {

Ref<ImageEnumerator> placeEnumerator(const Ref<Drive>& drive, u32 partition) {
  if (!drive) return nullptr;
  if (isHostedOnWindows()) {
    if (isPartitionPlace(drive)) return ImagingCopyTask::enumerateImages(Medium::createWhole(drive));
    const s32 letter = drive->w32GetWindowsDriveNr();
    // The number counts letters from 0, so 2 stands for C; a drive without a letter gives null.
    return letter >= 0 && letter < 26 ? ImagingCopyTask::enumerateImagesW32(static_cast<u32>(letter)) : nullptr;
  }
  Ref<DrivePartition> part = partition == kNoPartition ? nullptr : drive->partition(partition);
  return part ? ImagingCopyTask::enumerateImages(Medium::createWhole(part)) : nullptr;
}

Ref<FileAccessorFactory> placeWriteAccessor(const Ref<Drive>& drive, u32 partition) {
  if (!drive) return nullptr;
  if (isHostedOnWindows()) {
    if (isPartitionPlace(drive)) {
      // The host's own file system over those sectors would take the
      // program's writes for damage.
      Ref<String> at = drive->mountPoint();
      return at && at->length() != 0 ? nullptr : createFileAccessorFactoryForDevice(drive, true);
    }
    const s32 letter = drive->w32GetWindowsDriveNr();
    return letter >= 0 && letter < 26 ? ImagingCopyTask::createFileAccessorFactoryW32(static_cast<u32>(letter))
                                      : nullptr;
  }
  Ref<DrivePartition> part = partition == kNoPartition ? nullptr : drive->partition(partition);
  return part ? createFileAccessorFactoryForDevice(part, true) : nullptr;
}

Ref<FileNameSet> pathUnder(Ref<FileNameSet> root, const Ref<String>& path) {
  if (!root || !path) return root;
  std::string_view rest = path->view();
  // Empty names are skipped, so "a//b\c" appends a, b and c, and a leading separator does not
  // matter. If append() returns null, the loop ends and null is the result.
  while (root && !rest.empty()) {
    const size_t cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    if (!part.empty()) root = root->append(String::create(part));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return root;
}

}  // namespace Orvane14
