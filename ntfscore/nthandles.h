// The open-handle table of a mounted volume: ids from 101 up, at most 1000
// entries; a closed entry's slot goes to a later open, the one closed
// longest ago first. Two opens of one path get two handles: each keeps its
// own mode until it is closed.
#pragma once

#include <string>
#include <vector>

#include "ntfscore/ntindex.h"

namespace Orvane14 {

struct NtHandle {
  u32 id = 0;
  u32 type = 0;                 // FileSys::fsTypeDirectory or fsTypeFile
  std::string name;             // the last path component
  std::string path;             // as open normalised it
  u32 parent = 0, record = 0;   // record numbers
  bool root = false;
  bool writer = false;          // opened for writing
  bool open = false;
  u64 stamp = 0;                // the table's counter at the last close
  // A directory's listing, good while the volume's change count is `listedAt`.
  u64 listedAt = kAllOnes64;
  std::vector<NtIndexEntry> listing;
};

class NtHandleTable : public virtual Object {
 public:
  static constexpr u32 kFirstId = 101, kMaxEntries = 1000;
  static Ref<NtHandleTable> create() { return Ref<NtHandleTable>(new NtHandleTable()); }
  // The id of the new handle; 0 when every slot is open.
  u32 allocate(NtHandle h);
  // The open handle of that id, null otherwise.
  NtHandle* get(u32 id);
  // The first open handle of that record, null when none.
  NtHandle* findByRecord(u32 record);
  void release(u32 id);

 private:
  NtHandleTable() = default;
  std::vector<NtHandle> entries_;
  u64 counter_ = 0;
};

}  // namespace Orvane14
