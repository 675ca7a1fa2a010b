// The imaging interface that the program calls: it builds the task that
// creates an image of a drive or volume, or restores one, and hands it back
// unstarted; estimates image sizes; formats a target volume; lists and
// enumerates the images of a place; makes file accessors for a medium or a
// Windows drive. Nothing is kept between calls.
#pragma once

#include "engine/fs/areainfo.h"
#include "engine/fs/copysource.h"
#include "engine/io/medium.h"
#include "engine/io/pmemslice.h"
#include "imaging/places/fileaccessor.h"
#include "imaging/places/imagedescriptor.h"
#include "imaging/places/imagestore.h"
#include "imaging/tasks/backupsettings.h"

namespace Orvane14 {

class CopyTask;

class ImagingCopyTask {
 public:
  ImagingCopyTask() = delete;

  // An image of `source` onto the file system of every target medium; a
  // FailedCopyTask (errorCode with bit 31 set) when it is refused.
  static Ref<CopyTask> createImage(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets, Ref<BackupSettings> settings);
  // The same onto Windows drives (0 = A).
  static Ref<CopyTask> createImageW32(Ref<Medium> source, Ref<TList<u32>> targetDrives,
                                      Ref<BackupSettings> settings);
  // A restore of an image source onto every target; null for a source that
  // is not an image.
  static Ref<CopyTask> restoreImage(Ref<CopySource> source, Ref<TList<Ref<Medium>>> targets,
                                    Ref<RestoreSettings> settings);
  // Sectors an image of the medium needs: every partition (its used
  // sectors with `analyzeVolumes`), with `includeGaps` the sectors outside
  // the partitions too, and one two-hundredth more.
  static u64 estimateImageSize(Ref<Medium> medium, bool analyzeVolumes, bool includeGaps);
  // Formats the medium's volume (or whole device) as FAT32.
  static bool format(Ref<Medium> medium);
  static Ref<TList<AreaInfo>> analyzeAreas(Ref<Medium> medium, Ref<String> imageName);
  static Ref<TList<AreaInfo>> analyzeAreasW32(u32 drive, Ref<String> imageName);
  // The images (and plain files) of the base directory of the place; an
  // empty list when no file system is recognised there.
  static Ref<ImageDescriptorList> listImages(Ref<Medium> medium);
  static Ref<ImageDescriptorList> listImagesW32(u32 drive);
  static Ref<ImageDescriptorList> listImagesIn(Ref<FileAccessorFactory> factory);
  static Ref<ImageEnumerator> enumerateImages(Ref<Medium> medium);
  static Ref<ImageEnumerator> enumerateImagesW32(u32 drive);
  // Read-only accessor over the file system of the medium's volume; null
  // when none is recognised.
  static Ref<FileAccessorFactory> createFileAccessorFactory(Ref<Medium> medium);
  static Ref<FileAccessorFactory> createFileAccessorFactoryW32(u32 drive);
  // Whether the drive's space can be asked for; its free space in 512-byte
  // units into *freeOut when given.
  static bool canStoreImagesW32(u32 drive, u64* freeOut);
};

}  // namespace Orvane14
