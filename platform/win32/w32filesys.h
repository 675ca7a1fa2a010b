// The Windows file system for image files, played by host directories.
//
// A path is a drive ("C:") followed by '\\'-separated names; the drive is
// the registry volume of that letter and stands for its directory (the
// mount point, or the directory given in VORTALY_VOLUMES). Names never
// leave that directory: "..", a '/' inside a name, control characters and
// symbolic links on the way are refused, and nothing follows a link.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/string.h"

namespace Orvane14 {

struct W32EntryInfo {
  Ref<String> name;
  bool isDirectory = false;
  u64 fileTime = 0;  // 100-nanosecond units since 1 January 1601
};

class W32FileSys : public virtual Object {
 public:
  static constexpr u32 kDirectory = 1;
  static constexpr u32 kFile = 2;

  static Ref<W32FileSys> create();
  ~W32FileSys() override;

  // A handle, or 0. A directory opened for writing may be created in.
  u32 open(const Ref<String>& path, u32 type, bool write);
  void close(u32 handle);
  // Creates `name` in an open directory (an existing file stays and
  // counts as created; an existing directory does not). Non-zero on success.
  u32 create(u32 directory, const Ref<String>& name, u32 type);
  // Removes `name` from an open directory: a file or a link as such, a
  // directory only when empty.
  bool remove(u32 directory, const Ref<String>& name);
  // Renames the file or directory `from` to `to` inside an open directory,
  // replacing `to` (a file, or an empty directory) at once (no moment
  // without either).
  bool rename(u32 directory, const Ref<String>& from, const Ref<String>& to);
  u32 read(u32 handle, u64 position, u32 length, void* buffer);
  u32 write(u32 handle, u64 position, u32 length, const void* buffer);
  u64 size(u32 handle);
  // What was written to the file, or the entries of the directory, on the
  // host's medium.
  bool sync(u32 handle);
  bool setSize(u32 handle, u64 size);
  // Entries of an open directory as they were when it was opened, in name
  // order, without "." and "..".
  u32 entryCount(u32 directory);
  bool entry(u32 directory, u32 index, W32EntryInfo* out);
  // Bytes in all and bytes free on the drive of `path`.
  bool spaceQuery(const Ref<String>& path, u64* total, u64* free);
  // Read-only clears the write permission of a file; directories keep
  // theirs (the mark only decorates a folder). Hidden has no host form.
  bool setAttributes(u32 handle, bool readonly, bool hidden);
  // Holds an open directory for this handle alone until it is closed: a
  // second hold of the same directory, from this process or another, is
  // refused (or, with `wait`, waits for the first to end). A process that
  // ends in any way lets go of its holds.
  bool hold(u32 directory, bool wait);

  // Whether `name` may be used as one name inside a directory.
  static bool isPlainName(std::string_view name) noexcept;

 private:
  W32FileSys() = default;
  struct Open {
    int fd = -1;
    u32 type = 0;
    bool writable = false;
    std::vector<W32EntryInfo> entries;
  };
  // The open descriptor of the named entry, or -1.
  int resolve(const Ref<String>& path, u32 type, bool write);
  bool lookup(u32 handle, Open* out);

  std::mutex lock_;
  std::map<u32, Open> open_;
  u32 next_ = 1;
};

// The host directory of a drive letter (0 = A), "" when there is none.
std::string w32DriveRoot(u32 letter);

}  // namespace Orvane14
