// The files of one NTFS volume as boot repair reaches them: directories
// listed by path, whole files read into memory, and whole files replaced
// so that they never end up mixed (the NTFS library's replace by record).
#pragma once

#include <string>
#include <vector>

#include "ntfscore/ntfilesystem.h"

namespace Orvane14 {

class VolumeFiles : public virtual Object {
 public:
  enum class Load : u8 { Missing, Loaded, TooLarge, Failed };
  enum class Find : u8 { Found, Missing, Unreadable };
  struct Entry {
    std::string name;  // as stored, its case kept
    bool directory = false;
  };

  static Ref<VolumeFiles> create(Ref<NTFileSystem> fs);

  // The entries of a directory ("" or "/" for the root); false when it
  // cannot be read.
  bool list(const std::string& directory, std::vector<Entry>* out);
  static std::string join(const std::string& directory, const std::string& name);
  // The first entry of `directory` of the kind asked for and named `name`
  // without regard to case. Unreadable when `directory` (or one on its
  // way) cannot be read: whether the entry is there cannot be told.
  Find findEntry(const std::string& directory, const std::string& name, bool wantDirectory, Entry* out);
  // The path of the entries named `names` one below the other, each found
  // without regard to case and spelt as on disk: directories, then a file.
  // Empty when one is missing or a directory on the way cannot be read;
  // `unreadable` (when given) then names that directory, and is empty when
  // the entry is simply not there.
  std::string walk(const std::vector<std::string>& names, std::string* unreadable = nullptr);

  // The whole file at `path`, at most `limit` bytes, and its record.
  // Missing only when a directory on the way says that it is not there; a
  // directory that cannot be read makes it Failed.
  Load read(const std::string& path, u64 limit, std::vector<u8>* out, u32* record);
  bool writable() const { return fs_->writable(); }
  // The whole contents of file record `record` replaced by `bytes`.
  bool replace(u32 record, const std::vector<u8>& bytes, std::string* reason);
  bool flush() { return fs_->flush(); }
  Ref<NTFileSystem> fileSystem() const { return fs_; }

 private:
  explicit VolumeFiles(Ref<NTFileSystem> fs) : fs_(std::move(fs)) {}
  // Record of the entry at `path`; kAllOnes32 when there is none, with
  // `unreadable` set when a directory on the way could not be read.
  u32 lookup(const std::string& path, bool* directory, bool* unreadable);
  Find listing(const std::string& directory, std::vector<Entry>* out);
  bool entriesOf(u32 record, std::vector<Entry>* out, std::vector<u32>* records);
  Ref<NTFileSystem> fs_;
};

}  // namespace Orvane14
