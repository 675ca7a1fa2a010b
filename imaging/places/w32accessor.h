// Image files on a drive of the host's Windows file system (a host
// directory here). Names are '\\'-separated paths below the drive root
// ("C:"); nothing outside the drive's directory is opened.
#pragma once

#include "imaging/places/fileaccessor.h"
#include "platform/win32/w32filesys.h"

namespace Orvane14 {

// Windows file time (100 ns since 1601) as calendar fields, UTC.
DateTimeFields w32FileTimeFields(u64 fileTime) noexcept;

class W32FileAccessorFactory : public FileAccessorFactory {
 public:
  static Ref<W32FileAccessorFactory> create(Ref<W32FileSys> fs, u32 drive);

  Ref<InFilterBase> openRead(Ref<String> name) override;
  Ref<OutFilterBase> openWrite(Ref<String> name, u64 partSize) override;
  Ref<AccessorDirEnumerator> list(Ref<String> directory) override;
  Ref<String> join(Ref<String> a, Ref<String> b) override;
  // A directory does not count.
  bool exists(Ref<String> name) override;
  u64 freeSpace() override;
  // Answers false in every case (the attributes are set all the same).
  bool setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) override;
  // Files are written through to the host as they go; syncFile and
  // syncDirectory put them on its medium.
  void flush() override {}
  bool syncFile(Ref<String> name) override;
  bool syncDirectory(Ref<String> directory) override;
  Ref<AccessorFile> openFile(Ref<String> name, u32 mode) override;
  Ref<FileNameSet> pathObject() override;
  bool createDirectory(Ref<String> parent, Ref<String> name) override;
  // Removes a file, or with `recursive` a directory tree; links are
  // removed as links, never followed.
  bool unlink(Ref<String> name, bool recursive) override;

  // Writes the new bytes beside the file, then renames them over it.
  bool replaceFile(Ref<String> name, const void* data, u32 length) override;

  // Made with mkdir's exclusion and held with the host's directory lock,
  // under the lock of the parent, so that no run clears a directory that
  // another has just made.
  Ref<Object> claimDirectory(Ref<String> name, const ClearCheck& mayClear, Claim* outcome,
                             std::vector<Ref<String>>* madeParents) override;

  Ref<String> root() const { return root_; }

 private:
  W32FileAccessorFactory(Ref<W32FileSys> fs, u32 drive);
  Ref<String> located(const Ref<String>& name);
  Ref<String> root_;
  Ref<W32FileSys> fs_;
};

}  // namespace Orvane14
