/*
 * Keeps the values of numbered options in arrays indexed by option id. An option has a number
 * list, a string list, a defined flag, an enabled flag and a description; the single-value setters
 * and getters work on a list of one or on its first item. Storing a value raises the defined flag,
 * and reset lowers it. An id that valid refuses is ignored by the setters and answered with a
 * fixed result by the getters.
 */
#include "app/configuration.h"

#include "platform/text/stdio.h"

namespace Orvane14 {

Ref<Configuration> Configuration::create(u32 count) { return Ref<Configuration>(new Configuration(count)); }

// All arrays get the same size, so one test by valid covers them. At first nothing is defined,
// everything is enabled and both lists are empty.
Configuration::Configuration(u32 count)
    : desc_(count), defined_(count, false), enabled_(count, true), numbers_(count), strings_(count) {}

void Configuration::setNum(u32 id, u64 value) {
  if (!valid(id)) return;
  // Replaces the whole list: after numbers 1 and 2, setNum with 7 leaves just 7. Strings of the
  // same id stay.
  numbers_[id].assign(1, value);
  defined_[id] = true;
}

u64 Configuration::optionGet(u32 id) const {
  // An option defined with an empty list also answers kOptionMissing, so isDefined is the test for
  // whether something was set.
  if (!valid(id) || numbers_[id].empty()) return kOptionMissing;
  return numbers_[id].front();
}

void Configuration::setStr(u32 id, const Ref<String>& value) {
  if (!valid(id)) return;
  // A null value is stored as well: getStr then answers null although the option is defined.
  strings_[id].assign(1, value);
  defined_[id] = true;
}

Ref<String> Configuration::getStr(u32 id) const {
  if (!valid(id) || strings_[id].empty()) return nullptr;
  return strings_[id].front();
}

bool Configuration::isEnabled(u32 id) const { return valid(id) && enabled_[id]; }

void Configuration::setEnabled(u32 id, bool enabled) {
  if (valid(id)) enabled_[id] = enabled;
}

bool Configuration::isDefined(u32 id) const { return valid(id) && defined_[id]; }

void Configuration::reset(u32 id) {
  if (!valid(id)) return;
  defined_[id] = false;
  // Each list gets one filler item, so optionGet answers kOptionMissing and getStr null, as before
  // the first setting. The description is not touched.
  numbers_[id].assign(1, kOptionMissing);
  strings_[id].assign(1, nullptr);
  enabled_[id] = true;
}

void Configuration::setNumList(u32 id, const Ref<NumList>& values) {
  if (!valid(id)) return;
  // The values are copied in, so later changes to the caller's list have no effect here. Null
  // empties the list yet still defines the option.
  numbers_[id].clear();
  if (values)
    for (u64 v : *values) numbers_[id].push_back(v);
  defined_[id] = true;
}

Ref<NumList> Configuration::getNumList(u32 id) const {
  // A new list each time: to add an item, append to the answer and store it with setNumList, as
  // readArgument does for targets.
  Ref<NumList> list = NumList::create();
  if (valid(id))
    for (u64 v : numbers_[id]) list->append(v);
  return list;
}

void Configuration::setStrList(u32 id, const Ref<StrList>& values) {
  if (!valid(id)) return;
  strings_[id].clear();
  if (values)
    for (const Ref<String>& s : *values) strings_[id].push_back(s);
  defined_[id] = true;
}

Ref<StrList> Configuration::getStrList(u32 id) const {
  Ref<StrList> list = StrList::create();
  if (valid(id))
    for (const Ref<String>& s : strings_[id]) list->append(s);
  return list;
}

Ref<String> Configuration::getDesc(u32 id) const { return valid(id) ? desc_[id] : nullptr; }

void Configuration::setDesc(u32 id, const Ref<String>& description) {
  if (valid(id)) desc_[id] = description;
}

void Configuration::dump() const {
  StdIO::stdOutPrinter()->print("Dump configuration:").endl();
  // Undefined options are listed too; one without values has no value line, and a list has one
  // line for each item.
  for (u32 id = 0; id < count(); ++id) {
    Ref<CharPrinter> p = StdIO::stdOutPrinter();
    p->print("option nr = ").print(id).endl();
    p->print("-desc = ").print(desc_[id]).endl();
    p->print("-defined = ").print(static_cast<bool>(defined_[id])).endl();
    p->print("-enabled = ").print(static_cast<bool>(enabled_[id])).endl();
    for (u64 v : numbers_[id]) p->print("-valueNr   = ").print(v).endl();
    for (const Ref<String>& s : strings_[id]) p->print("-valueStr  = ").print(s).endl();
  }
}

void setOptionNames(const Ref<Configuration>& config) {
  if (!config) return;
  static const struct {
    u32 id;
    const char* desc;
  } kNames[] = {
      {optPellow, "Pellow"},
      {optBrisola, "Brisola"},
      {optVerify, "Verify"},
      {optInterpartitions, "Interpartitions"},
      {optCachedMem, "CachedMem"},
      {optSharedMem, "SharedMem"},
      {optAnimation, "Animation"},
      {optVss, "VSS"},
      {optVolumesUsable, "Volumes usable"},
      {optSrcIrq, "SRC IRQ"},
      {optSrcDma, "SRC DMA"},
      {optSrcReadAhead, "SRC READAHEAD"},
      {optSrcWriteCache, "SRC WRITECACHE"},
      {optSrcMultiSectorPio, "SRC MULTISECTOR PRIO"},
      {optSrcSingleSectorPio, "SRC SINGLE SECTOR PIO"},
      {optSrcCooldown, "SRC COOLDOWN"},
      {optSrcArea, "SRC AREA"},
      {optSrcAreaStart, "SRC AREA START"},
      {optSrcAreaEnd, "SRC AREA END"},
      {optDstIrq, "DST IRQ"},
      {optDstDma, "DST DMA"},
      {optDstReadAhead, "DST READAHEAD"},
      {optDstWriteCache, "DST WRITECACHE"},
      {optDstMultiSectorPio, "DST MULTISECTOR PIO"},
      {optDstSingleSectorPio, "DST SINGLE SECTOR PIO"},
      {optDstCooldown, "DST COOLDOWN"},
      {optDstArea, "DST AREA"},
      {optDstAreaStart, "DST AREA START"},
      {optDstAreaEnd, "DST AREA END"},
      {optSparsa, "Sparsa"},
      {optBrenvik, "Brenvik"},
      {optErrorThresholdActive, "Error ThresholdActive"},
      {optErrorThresholdValue, "Error ThresholdValue"},
      {optCreatePartitionTable, "Create Partition Table"},
      {optBackupTempFiles, "Backup Temp Files"},
      {optSrcType, "Src Type"},
      {optDstType, "Dst Type"},
      {optSrcDriveNr, "Src Vortaly Drive Nr"},
      {optDstDriveNr, "Dst Vortaly Drive Nr"},
      {optSrcPartNr, "Src Vortaly Part Nr"},
      {optDstPartNr, "Dst Vortaly Part Nr"},
      {optSrcPhysDriveNr, "Src PhysDrive Nr"},
      {optDstPhysDriveNr, "Dst PhysDrive Nr"},
      {optSrcImageName, "Src Imagename"},
      {optDstImageName, "Dst Imagename"},
      {optSrcLetter, "Src Letter"},
      {optDstLetter, "Dst Letter"},
      {optSrcImageElement, "Src Image Element"},
      {optRawImage, "Raw Image"},
      {optAlignment, "Alignment"},
      {optCompress, "Compress"},
      {optDoDefrag, "Do Defrag"},
      {optTimestamp, "Timestamp"},
      {optStoreResizeInfo, "Store Resize Info"},
      {optStoreDefragInfo, "Store Defrag Info"},
      {optBaseDirectory, "Base Directory"},
      {optOverwrite, "Overwrite"},
  };
  // setDesc ignores ids that this configuration does not have. An option without a row, such as
  // optSparsa2, keeps the description it had.
  for (const auto& n : kNames) config->setDesc(n.id, String::create(n.desc));
}

}  // namespace Orvane14
