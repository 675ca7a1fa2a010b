// Directories and file data over file records: a directory with its $I30
// index, a file's unnamed $DATA with its $STANDARD_INFORMATION, links
// ($FILE_NAME attributes) added and removed, records released. Both are
// built per operation over the record as the record cache holds it now,
// so no copy outlives a change made through another handle.
#pragma once

#include <string>

#include "ntfscore/ntindex.h"

namespace Orvane14 {

class NtDataStream;

// $STANDARD_INFORMATION value fields.
namespace stdinfo {
inline constexpr u32 kCreation = 0, kModification = 8, kMftChange = 16, kAccess = 24, kAttributes = 32;
inline constexpr u32 kHidden = 0x02, kSystem = 0x04;
}

class NtDir : public virtual Object {
 public:
  // Null when the record is not a directory or its index does not check out.
  static Ref<NtDir> open(const Ref<NtMft>& mft, u32 record);
  // A new directory record with an empty index; null when none can be had.
  static Ref<NtDir> createNew(const Ref<NtMft>& mft);

  u32 recordNumber() const noexcept { return record_->number(); }
  NtRecord& record() const noexcept { return *record_; }
  NtIndex& index() const noexcept { return *index_; }

  bool lookup(const std::string& name, NtIndexEntry* out) { return index_->find(name, out); }
  bool list(std::vector<NtIndexEntry>* out) { return index_->list(out); }

  // Links the child record under `name`: the index entry here, the
  // $FILE_NAME in the child. False with nothing left behind here when a
  // step fails.
  bool createlink(const std::string& name, NtDataStream* file, NtDir* subdir);
  // Whether `name` can be linked here now: not there in any case, and its
  // entry finds room in the index. Nothing is changed.
  bool canLink(const std::string& name, bool directory);
  // Copies times and sizes into the entry of that name; writes.
  bool updateEntry(const NtIndexEntry& e);
  // Removes the name from this directory and the matching $FILE_NAME (and
  // its DOS twin) from the child.
  bool unlinkChild(const std::string& name, const NtIndexEntry& child);
  // For a child whose one name (and its DOS twin) an extension record
  // holds, and which goes whole afterwards: its entries leave this
  // directory, the child's records are not changed. False, with nothing
  // written, when the child has another link or its names cannot be read.
  bool unlinkLast(const std::string& name, const NtIndexEntry& child);
  // The index attributes back into the records that hold them, changed
  // blocks written (see NtIndex::commit); false with nothing written when
  // they no longer fit.
  bool putBack();

 private:
  NtDir() = default;
  Ref<NtMft> mft_;
  Ref<NtRecord> record_;
  Ref<NtIndex> index_;
};

class NtDataStream : public virtual Object {
 public:
  // Null when the record cannot be read or is a directory.
  static Ref<NtDataStream> open(const Ref<NtMft>& mft, u32 record);
  // A new file record with an empty resident $DATA.
  static Ref<NtDataStream> createNew(const Ref<NtMft>& mft);

  u32 recordNumber() const noexcept { return record_->number(); }
  NtRecord& record() const noexcept { return *record_; }
  u64 size() const noexcept { return data_ ? data_->dataSize() : 0; }
  u64 allocatedSize() const noexcept { return data_ ? data_->allocatedSize() : 0; }
  // Null for resident data.
  const NtRunList* runs() const noexcept { return data_ ? data_->runList() : nullptr; }

  u64 read(u64 position, u64 length, u8* buffer);
  // Within the current size only; times updated, the record written.
  u64 write(u64 position, u64 length, const u8* buffer);
  // False when the size cannot be had; nothing is changed then.
  bool setSize(u64 size);
  // Data (or its runs, or the attribute list) moved out of the record,
  // so that the record has room for more names. False with nothing
  // changed when no clusters or records can be had.
  bool moveOutOfRecord();
  // Every parent's entry of this file brought up to date.
  bool finish(NtDir* parent);

 private:
  NtDataStream() = default;
  bool writable() const;
  // $DATA back into the record, or over extension records when its runs
  // do not fit; the records written.
  bool putData();
  bool resizeSpread(Ref<NtAttribute> attr, u64 size);
  Ref<NtMft> mft_;
  Ref<NtRecord> record_;
  Ref<NtAttribute> data_;
  bool listed_ = false;  // $DATA spread over records through $ATTRIBUTE_LIST
};

// Links of a record, shared by files and directories.
namespace ntlink {
// Adds a $FILE_NAME for `parent`, the entry's times, sizes and flags.
bool add(NtRecord& rec, const NtIndexEntry& e);
// Removes the $FILE_NAME of that name under that parent, and its DOS twin
// (the DOS-namespace name of this record under the same parent) when the
// name was Win32 only. `twin` gets the twin's name or stays empty. False
// when no such name is there.
bool remove(NtRecord& rec, const std::string& name, u32 parent, std::string* twin);
// Frees the clusters of every non-resident attribute and the record; only
// when no link is left.
bool release(const Ref<NtMft>& mft, NtRecord& rec);
// The record's $STANDARD_INFORMATION times into `e`.
void timesInto(const NtRecord& rec, NtIndexEntry* e);
}  // namespace ntlink

}  // namespace Orvane14
