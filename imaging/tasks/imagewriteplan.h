// Writes the areas of a source into the image directories of all targets
// at once: one image writer per target after a free-space check, one block
// stream per area and target, all fed from one reading of the source
// through a double-buffered pump that writes the same bytes to every
// target, pauses the task when a target write fails, and remembers the
// ranges that could not be read for a rescue pass.
//
// Used on the task's worker only. In fast mode the reading and the writes
// run on a pool of (targets + 1) threads: the reader fills one buffer while
// the writers write the other.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "imaging/places/imagestore.h"
#include "imaging/streams/blockstreamwriter.h"
#include "imaging/tasks/areaenumerators.h"
#include "imaging/tasks/backupsettings.h"
#include "imaging/tasks/imagecopytask.h"
#include "platform/random/random.h"

namespace Orvane14 {

// Stream types of the image areas, given to every stream made from the
// area (not the AreaType of an area list).
inline constexpr u32 kImageAreaBoot = 0;       // sector 0 up to the first partition
inline constexpr u32 kImageAreaRaw = 1;        // an extended boot record, a gap, the trailing sectors
inline constexpr u32 kImageAreaPartition = 2;  // a partition or a whole unpartitioned device
inline constexpr u32 kImageAreaBootPartition = 3;

// One area of a source as the image tasks store it.
struct ImageArea {
  u64 first = 0;                      // first sector on the source device: the stream's start
  Ref<BlockDev> device;               // a window holding exactly the area
  Ref<FileSystem> fileSystem;
  Ref<OffsetProvider> offsetProvider;  // null, or stored with the streams
  u32 type = kImageAreaPartition;
  Ref<AreaEnumerator> usedAreas;      // the ranges to store, relative to device
};

class ImageWritePlan : public virtual Object {
 public:
  // Opens one image writer per target (the settings' name, compressed when
  // getCompression is not 0, the source's block size as the original
  // sector size) after checking the target's free space. A target without
  // room (ImageError::NoSpace) or without a writer (SetupFailed) carries
  // the code in its record and gets no streams; the others are written.
  // Null only for a null task, settings or source device.
  static Ref<ImageWritePlan> create(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings,
                                    Ref<BlockDev> sourceDevice, Ref<PMem> transferBuffer,
                                    Ref<TList<Ref<ImageStore>>> targets);
  // Shuts the pool down; streams still waiting for the rescue pass are
  // recorded as incomplete.
  ~ImageWritePlan() override;

  // Writes the area as one stream per target. A stream is marked complete
  // only when its end marker went out: one cut short by an abort, by a
  // failed read setup or held open for the rescue pass is not. False when
  // the task was cancelled or nothing could be written.
  bool writeArea(const ImageArea& area);
  // Reads the remembered unreadable ranges once more and adds what it
  // reads to their streams, before their end markers, then ends and
  // completes those streams. Nothing when no range failed.
  void rescuePass();

  // Every image stays without its header until commitImages, and one that
  // is not committed is removed when its writer goes (the writers'
  // all-or-nothing mode); without it each image is left as far as it got.
  void setAllOrNothing();
  // Makes the image of every target whose streams all went out whole an
  // image on its place.
  void commitImages();

  // Some target got an image writer: the others were refused, each with
  // its code and reason in the task.
  bool anyUsable() const;

  // The stream names handed out so far, in order, over all targets.
  const std::vector<Ref<String>>& streamNames() const noexcept { return names_; }

  // The free room a target needs for an image of `sectors` source blocks
  // of `blockSize` bytes, in 512-byte units: the image's size and half a
  // percent more. Saturates instead of wrapping.
  static u64 requiredFreeUnits(u64 sectors, u32 blockSize);

 private:
  class Fanout;
  struct StreamSet {
    std::vector<Ref<ImageStreamOutput>> streams;
    std::vector<u32> targets;  // the target of each stream
  };
  struct RescueRecord {
    Ref<BlockDev> window;
    Ref<ListAreaEnumerator> failedRanges;
    StreamSet set;
    u64 blocksWritten = 0;
    u64 streamBytes = 0;  // where the stream goes on: its bytes before the held end marker
  };

  ImageWritePlan(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings, Ref<BlockDev> sourceDevice,
                 Ref<PMem> transferBuffer, Ref<TList<Ref<ImageStore>>> targets);
  void openWriters(const Ref<TList<Ref<ImageStore>>>& targets);
  bool usable(u32 target) const;
  Ref<String> nextStreamName();
  // Moves the producer's stream to every stream of the set; false when the
  // task was cancelled (nothing is in flight on return).
  bool pump(const Ref<BlockStreamProducer>& producer, Fanout& fanout, StreamSet& set);
  // Waits for the writes of the last buffer and retries failed ones while
  // the task is resumed; false when it was cancelled meanwhile.
  bool collectWrites(StreamSet& set, bool retry);
  // Marks the streams complete when asked, ends them and records their
  // descriptors; a stream that cannot be finished counts a write error of
  // its target.
  void closeStreams(StreamSet& set, bool complete);

  Ref<ImageCopyTaskBase> task_;
  Ref<BackupSettings> settings_;
  Ref<BlockDev> sourceWindow_;
  Ref<PMem> transferBuffer_;
  u32 blockSize_ = 512;
  std::vector<Ref<ImageDirectoryWriter>> writers_;
  bool rescueMode_ = false;
  bool compressed_ = false;
  Ref<ThreadPool> pool_;
  Ref<RandomInt> random_ = Random::create();
  std::vector<RescueRecord> rescueList_;
  std::vector<Ref<String>> names_;
  std::set<std::string> usedNames_;
  // The pump's two buffers, the reading job of each and one write job per
  // target, made once for all areas.
  Ref<MemBuffer> buffers_[2];
  Ref<CallJob> readJobs_[2];
  Ref<BlockStreamProducer> producer_;  // what the reading jobs fill from
  std::vector<Ref<WriteAllJob>> writeJobs_;
  bool writesInFlight_ = false;
};

}  // namespace Orvane14
