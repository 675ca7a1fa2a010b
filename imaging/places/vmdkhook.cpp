#include "imaging/places/vmdkhook.h"

#include "engine/clone/multisparsatask.h"
#include "engine/enginelog.h"
#include "imaging/format/imageformat.h"

namespace Orvane14 {

namespace {

constexpr u32 kRawAreaType = 4;

u64 highestOf(u64 blockCount) noexcept { return blockCount == 0 ? 0 : blockCount - 1; }

}  // namespace

bool addRawDataStream(const Ref<ImageDirectoryWriter>& writer, u64 blockCount, u32 blockSize) {
  if (!writer) return false;
  Ref<ImageStreamOutput> out = writer->createStream(String::create(kRawStreamName), 0, kRawAreaType);
  if (!out) return false;
  out->setBlockCount(blockCount);
  out->setLength(blockCount * blockSize);
  out->setHighestBlock(highestOf(blockCount));
  return out->close();
}

Ref<VmdkDescriptorHook> VmdkDescriptorHook::create(const CountedArray<Ref<FileAccessorFactory>>& places,
                                                   const CountedArray<Ref<String>>& names, u64 sectorCount,
                                                   u64 blockSize,
                                                   const CountedArray<Ref<ImageDirectoryWriter>>& writers) {
  return Ref<VmdkDescriptorHook>(new VmdkDescriptorHook(places, names, sectorCount, blockSize, writers));
}

namespace {

// The task has ended, or is in its completion step, the last thing its
// worker does: nothing more reaches the targets either way.
bool taskEnded(const Ref<CopyTask>& task) {
  if (!task) return false;
  if (task->isFinished()) return true;
  Ref<MultiSparsaTaskImpl> clone = refCast<MultiSparsaTaskImpl>(task);
  return clone && clone->completing();
}

}  // namespace

bool VmdkDescriptorHook::targetFinished(const Ref<CopyTask>& task, u32 i) {
  // copyPassDone is set only when the copy pass ran to its end in this run;
  // a negative code is a fatal error; a provisional block that no rescue
  // pass served and a failed flush both count as write errors.
  return taskEnded(task) && task->copyPassDone() && task->errorCode() >= 0 && !task->targetFailed(i) &&
         task->writeErrors(i) == 0;
}

void VmdkDescriptorHook::copyFinished(Ref<CopyTask> task) {
  if (!taskEnded(task)) return;
  for (u32 i = 0; i < places_.count(); ++i) {
    const Ref<FileAccessorFactory> place = places_.at(i);
    if (!place) continue;
    const Ref<String> name = i < names_.count() ? names_.at(i) : nullptr;
    if (!targetFinished(task, i)) {
      elog(kLogWarning)->print("Raw image ").print(name ? name : String::create())
          .print(" is not finished: no descriptor").endl();
      continue;
    }
    // The descriptor first, the complete mark last: an image marked
    // complete has everything.
    writeVmdkDescriptor(place, name, blockSize_, sectorCount_);
    const Ref<ImageDirectoryWriter> writer = i < writers_.count() ? writers_.at(i) : nullptr;
    // What the source could not give is in the data as zeros; the image
    // keeps how many (a clone does not tell where).
    const UnreadableBlocks unreadable{task->readErrors(), {}};
    if (writer && !(writer->finishStream(String::create(kRawStreamName), 0, kRawAreaType, sectorCount_ * blockSize_,
                                          sectorCount_, highestOf(sectorCount_), true, nullptr, unreadable) &&
                    writer->commit())) {
      elog(kLogError)->print("Cannot mark ").print(name ? name : String::create()).print(" complete").endl();
    }
    places_.set(i, nullptr);
  }
}

}  // namespace Orvane14
