// The end of a raw sector image: when the clone task that wrote the "data"
// files through loopback devices has finished, each target's image gets
// its VMDK descriptor and its data stream is marked complete. A target is
// finished only when the copy pass reached its end and nothing of it was
// lost: a run that was aborted, hit a fatal error, or left that target
// failed or with write errors leaves its image without either, so an
// unfinished raw image is never offered as a whole disk.
#pragma once

#include "engine/clone/copytask.h"
#include "engine/countedarray.h"
#include "imaging/places/fileaccessor.h"
#include "imaging/places/imagedirwriter.h"

namespace Orvane14 {

// Records the raw "data" stream of a sector image with its figures
// (start 0, blockCount sectors, highest block blockCount - 1), as not yet
// complete: the data go through a loopback device afterwards. False when
// the stream could not be recorded.
bool addRawDataStream(const Ref<ImageDirectoryWriter>& writer, u64 blockCount, u32 blockSize);

class VmdkDescriptorHook : public CompletionListener {
 public:
  // One element per target, in target order: the file accessor of the
  // image directory (null when the target has none), the data path the
  // descriptor is written beside, and the writer of the image whose data
  // stream is marked complete (null: the descriptor only).
  static Ref<VmdkDescriptorHook> create(const CountedArray<Ref<FileAccessorFactory>>& places,
                                        const CountedArray<Ref<String>>& names, u64 sectorCount, u64 blockSize,
                                        const CountedArray<Ref<ImageDirectoryWriter>>& writers = {});

  // For each finished target: the descriptor, then the complete mark. A
  // target done once is not done again; one that was not finished is
  // done when a later run of the task finishes it.
  void copyFinished(Ref<CopyTask> task) override;

  // Whether target i is finished in the task's last run.
  static bool targetFinished(const Ref<CopyTask>& task, u32 i);

 private:
  VmdkDescriptorHook(const CountedArray<Ref<FileAccessorFactory>>& places, const CountedArray<Ref<String>>& names,
                     u64 sectorCount, u64 blockSize, const CountedArray<Ref<ImageDirectoryWriter>>& writers)
      : places_(places), names_(names), writers_(writers), blockSize_(blockSize), sectorCount_(sectorCount) {}

  CountedArray<Ref<FileAccessorFactory>> places_;
  CountedArray<Ref<String>> names_;
  CountedArray<Ref<ImageDirectoryWriter>> writers_;
  u64 blockSize_;
  u64 sectorCount_;
};

}  // namespace Orvane14
