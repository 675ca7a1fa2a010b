// Image files on a file system served through the platform file-system
// interface (an NTFS volume mounted by the NTFS library, or any other
// implementation of Orvane14::FileSys). Names are '/'-separated paths from
// the file system's root.
#pragma once

#include "imaging/places/fileaccessor.h"
#include "platform/filesys/filesys.h"

namespace Orvane14 {

class FileSysFileAccessorFactory : public FileAccessorFactory {
 public:
  static Ref<FileSysFileAccessorFactory> create(Ref<FileSys> fileSys);

  Ref<InFilterBase> openRead(Ref<String> name) override;
  Ref<OutFilterBase> openWrite(Ref<String> name, u64 partSize) override;
  Ref<AccessorDirEnumerator> list(Ref<String> directory) override;
  Ref<String> join(Ref<String> a, Ref<String> b) override;
  bool exists(Ref<String> name) override;
  u64 freeSpace() override;
  bool setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) override;
  void flush() override;
  Ref<AccessorFile> openFile(Ref<String> name, u32 mode) override;
  Ref<FileNameSet> pathObject() override;
  bool createDirectory(Ref<String> parent, Ref<String> name) override;
  // Not available on this accessor: always false.
  bool unlink(Ref<String> name, bool recursive) override;

  // Writes the new bytes beside the file, then puts them in its place.
  bool replaceFile(Ref<String> name, const void* data, u32 length) override;

  Ref<FileSys> fileSys() const { return fileSys_; }

 private:
  explicit FileSysFileAccessorFactory(Ref<FileSys> fileSys) : fileSys_(std::move(fileSys)) {}
  Ref<FileSys> fileSys_;
};

}  // namespace Orvane14
