// A file system whose every operation runs inside one monitor: operations
// on one volume run one at a time, whatever thread calls them.
#pragma once

#include "platform/core/thread.h"
#include "platform/filesys/filesys.h"

namespace Orvane14 {

class NtfsSyncWrapper : public FileSys {
 public:
  // Without an inner file system every operation answers its neutral value.
  static Ref<NtfsSyncWrapper> create(Ref<FileSys> inner);

  bool reserved0() override;
  u32 open(const Ref<String>& path, u32 type, bool write) override;
  u32 type(u32 handle) override;
  bool flush(u32 handle) override;
  bool reserved4(u32 a, u32 b, u32 c) override;
  void close(u32 handle) override;
  u64 capacity(u32 handle) override;
  u32 reserved7(u32 a, u32 b, u32 c, u32 d) override;
  u32 reserved8(u32 a, u32 b, u32 c, u32 d) override;
  u32 setAttribute(u32 handle, const Ref<String>& name, const void* value, u32 size) override;
  u32 getAttribute(u32 handle, const Ref<String>& name, void* value, u32 size) override;
  u32 read(u32 handle, MemAddr buffer, u64 position, u32 length) override;
  u32 write(u32 handle, MemAddr buffer, u64 position, u32 length) override;
  void reserved14(u32 a, u32 b, u32 c, u32 d) override;
  u64 size(u32 handle) override;
  u32 setSize(u32 handle, u64 size) override;
  bool remove(u32 directory, const Ref<String>& name) override;
  u32 openHandleOf(u32 directory, const Ref<String>& name) override;
  u32 create(u32 directory, const Ref<String>& name, u32 type) override;
  u32 reserved20(u32 a, const Ref<String>& s, u32 b) override;
  u32 rename(u32 directory, const Ref<String>& name, u32 handle) override;
  u32 entryCount(u32 directory) override;
  Ref<FSEntryInfo> entryInfo(u32 handle) override;
  Ref<FSEntryInfo> entryInfoAt(u32 directory, u32 index) override;
  Ref<FSExtentEnumerator> extents(u32 handle) override;
  bool isDirty() override;
  Ref<String> label() override;

 private:
  NtfsSyncWrapper() = default;
  Ref<Mon> mon_;
  Ref<FileSys> inner_;
};

}  // namespace Orvane14
