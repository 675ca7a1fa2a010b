// The options of the current run: copy mode, source, targets and every
// switch that shapes the copy. Filled by the wizard or the command line,
// read by the copy worker; nothing of it is kept between runs.
#pragma once

#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

// Option ids.
enum : u32 {
  optPellow = 0,
  optBrisola = 1,
  optVerify = 2,
  optInterpartitions = 3,
  optCachedMem = 4,
  optSharedMem = 5,
  optAnimation = 6,
  optVss = 7,
  optVolumesUsable = 8,
  optSrcIrq = 9,
  optSrcDma = 10,
  optSrcReadAhead = 11,
  optSrcWriteCache = 12,
  optSrcMultiSectorPio = 13,
  optSrcSingleSectorPio = 14,
  optSrcCooldown = 15,
  optSrcArea = 16,
  optSrcAreaStart = 17,
  optSrcAreaEnd = 18,
  optDstIrq = 19,
  optDstDma = 20,
  optDstReadAhead = 21,
  optDstWriteCache = 22,
  optDstMultiSectorPio = 23,
  optDstSingleSectorPio = 24,
  optDstCooldown = 25,
  optDstArea = 26,
  optDstAreaStart = 27,
  optDstAreaEnd = 28,
  optReserved29 = 29,
  optSparsa = 30,
  optSparsa2 = 31,
  optBrenvik = 32,
  optErrorThresholdActive = 33,
  optErrorThresholdValue = 34,
  optCreatePartitionTable = 35,
  optBackupTempFiles = 36,
  optSrcType = 37,
  optDstType = 38,
  optSrcDriveNr = 39,
  optDstDriveNr = 40,
  optSrcPartNr = 41,
  optDstPartNr = 42,
  optSrcPhysDriveNr = 43,
  optDstPhysDriveNr = 44,
  optSrcImageName = 45,
  optDstImageName = 46,
  optSrcLetter = 47,
  optDstLetter = 48,
  optSrcImageElement = 49,
  optRawImage = 50,
  optAlignment = 51,
  optCompress = 52,
  optDoDefrag = 53,
  optTimestamp = 54,
  optStoreResizeInfo = 55,
  optStoreDefragInfo = 56,
  optBaseDirectory = 57,
  optOverwrite = 58,
  optReserved59 = 59,
};

// The number of options of this program's store.
inline constexpr u32 kOptionCount = 60;

// Copy kinds of optSrcType and optDstType.
enum : u32 { kKindNone = 0, kKindDrive = 1, kKindPartition = 2, kKindImage = 3 };

// What optionGet answers for an option without a number: the low 32 bits
// set, the high ones clear, so a test for "not zero" sees it as set.
inline constexpr u64 kOptionMissing = 0x00000000FFFFFFFFull;

using NumList = TList<u64>;
using StrList = TList<Ref<String>>;

class Configuration : public virtual Object {
 public:
  static Ref<Configuration> create(u32 count);

  // Every operation ignores an id at or above the count; getters then give
  // their missing value (kOptionMissing, null, false, an empty list).
  virtual void setNum(u32 id, u64 value);
  virtual u64 optionGet(u32 id) const;
  virtual void setStr(u32 id, const Ref<String>& value);
  virtual Ref<String> getStr(u32 id) const;
  virtual bool isEnabled(u32 id) const;
  virtual void setEnabled(u32 id, bool enabled);
  virtual bool isDefined(u32 id) const;
  // Undefined again: one number kOptionMissing, one null string, enabled.
  virtual void reset(u32 id);
  virtual void setNumList(u32 id, const Ref<NumList>& values);
  virtual Ref<NumList> getNumList(u32 id) const;
  virtual void setStrList(u32 id, const Ref<StrList>& values);
  virtual Ref<StrList> getStrList(u32 id) const;
  virtual Ref<String> getDesc(u32 id) const;
  virtual void setDesc(u32 id, const Ref<String>& description);
  // The whole store on standard output.
  virtual void dump() const;

  u32 count() const noexcept { return static_cast<u32>(defined_.size()); }

 protected:
  explicit Configuration(u32 count);

 private:
  bool valid(u32 id) const noexcept { return id < count(); }

  std::vector<Ref<String>> desc_;
  std::vector<bool> defined_;
  std::vector<bool> enabled_;
  std::vector<std::vector<u64>> numbers_;
  std::vector<std::vector<Ref<String>>> strings_;
};

// Stores the option descriptions (options 29, 31 and 59 have none).
void setOptionNames(const Ref<Configuration>& config);

}  // namespace Orvane14
