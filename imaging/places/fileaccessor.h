// A place where image files live: one file system, reached through the
// platform file-system interface, the engine's FAT driver or the host's
// Windows file system. Image code opens, lists and names files only
// through this interface, so one writer and one reader serve all three.
//
// Data files are written and read as streams split into part files: a
// stream with part size P is the file `name`, then `name.1`, `name.2`, ...
// (counter in hexadecimal); a new part starts before a chunk would make
// the current one reach P bytes.
#pragma once

#include <functional>
#include <vector>

#include "imaging/streams/filters.h"
#include "platform/core/string.h"

namespace Orvane14 {

class FileAccessorFactory;

// The free space of a place that cannot tell it: more than any image
// needs, so that a check for room lets the image be tried (it then fails
// in writing, if at all, with what the place says), never "no room".
inline constexpr u64 kFreeSpaceUnknown = kAllOnes64;

// Day (1-31), month (1-12), year, hour, minute, second.
struct DateTimeFields {
  u32 day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const DateTimeFields&) const = default;
};

class AccessorDirEntry : public virtual Object {
 public:
  static Ref<AccessorDirEntry> create(Ref<String> name, u32 isFile, const DateTimeFields& date);
  Ref<String> name() const { return name_; }
  // 0 for a directory, 1 for anything else.
  u32 isFile() const noexcept { return isFile_; }
  void date(DateTimeFields* out) const noexcept {
    if (out) *out = date_;
  }

 private:
  AccessorDirEntry(Ref<String> name, u32 isFile, const DateTimeFields& date)
      : name_(std::move(name)), isFile_(isFile), date_(date) {}
  Ref<String> name_;
  u32 isFile_;
  DateTimeFields date_;
};

class AccessorDirEnumerator : public virtual Object {
 public:
  // Null after the last entry.
  virtual Ref<AccessorDirEntry> next() = 0;
};

// A random-access file with its item roles (name, parent, full path).
class AccessorFile : public virtual Object {
 public:
  virtual u32 position() = 0;
  // Answers the resulting position.
  virtual u32 setPosition(u32 position) = 0;
  virtual u64 size() = 0;
  virtual u64 setSize(u64 size) = 0;
  // At the position, which moves on by what was transferred.
  virtual u32 read(void* buffer, u32 length) = 0;
  virtual u32 write(const void* buffer, u32 length) = 0;

  Ref<String> fullPath() const { return path_; }
  // After the last '/'.
  Ref<String> name() const;
  // Before the last '/' (the whole path without one).
  Ref<String> parentPath() const;
  u64 itemSize() { return size(); }
  u32 itemType() const noexcept { return 2; }

 protected:
  explicit AccessorFile(Ref<String> path) : path_(std::move(path)) {}
  Ref<String> path_;
};

// A path as a list of names over a factory; immutable.
class FileNameSet : public virtual Object {
 public:
  static Ref<FileNameSet> create(Ref<FileAccessorFactory> factory);
  Ref<FileNameSet> append(Ref<String> name) const;
  // Without the last name (the root stays the root).
  Ref<FileNameSet> parent() const;
  // Each name joined on with the factory's join, from an empty string.
  Ref<String> toString() const;
  u32 componentCount() const noexcept { return static_cast<u32>(components_.size()); }

 private:
  FileNameSet(Ref<FileAccessorFactory> factory, std::vector<Ref<String>> components)
      : factory_(std::move(factory)), components_(std::move(components)) {}
  Ref<FileAccessorFactory> factory_;
  std::vector<Ref<String>> components_;
};

class FileAccessorFactory : public virtual Object {
 public:
  // openRead opens `name` and its continuation parts; a missing file is a
  // stream without data.
  virtual Ref<InFilterBase> openRead(Ref<String> name) = 0;
  virtual Ref<OutFilterBase> openWrite(Ref<String> name, u64 partSize) = 0;
  virtual Ref<AccessorDirEnumerator> list(Ref<String> directory) = 0;
  virtual Ref<String> join(Ref<String> a, Ref<String> b) = 0;
  virtual bool exists(Ref<String> name) = 0;
  // In 512-byte units; kFreeSpaceUnknown when the place cannot tell.
  virtual u64 freeSpace() = 0;
  // Keys "readonly" and "hidden", values "true" or anything else.
  virtual bool setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) = 0;
  virtual void flush() = 0;
  // What was written to the file `name` (one file: the parts of a stream
  // are files of their own) is on the medium once this answers true. By
  // default the whole place is flushed.
  virtual bool syncFile(Ref<String> name);
  // The entries of a directory likewise.
  virtual bool syncDirectory(Ref<String> directory);
  // Mode bit 0: for writing; bit 1: create when missing.
  virtual Ref<AccessorFile> openFile(Ref<String> name, u32 mode) = 0;
  // The root: no names.
  virtual Ref<FileNameSet> pathObject() = 0;
  virtual bool createDirectory(Ref<String> parent, Ref<String> name) = 0;
  virtual bool unlink(Ref<String> name, bool recursive) = 0;
  // Makes `name` hold exactly `length` bytes of `data` (never split into
  // parts). False when that did not happen; where the file system can
  // rename, the previous content then stays whole (the new bytes are
  // written beside it first). By default the file is rewritten in place.
  virtual bool replaceFile(Ref<String> name, const void* data, u32 length);

  // What claiming a directory for one run came to.
  enum class Claim { Made, Taken, Failed };
  // Whether a directory that is there, held by no run, with these entry
  // names, may be removed and made anew.
  using ClearCheck = std::function<bool(const std::vector<Ref<String>>& entries)>;
  // Makes the directory `name` for this run alone and holds it while the
  // answer lives: of two runs that claim one name, one makes it and the
  // other is told `Taken`. A directory that is there already is `Taken`
  // unless no run holds it and `mayClear` allows it to be removed and made
  // anew. Parents are made as needed; those made here are appended to
  // `madeParents`, outermost first. Null unless `Made`. By default (a place
  // on a volume the run has locked) nothing is held: a directory that is
  // there counts as left by an ended run, is taken over when `mayClear`
  // allows it and `Taken` otherwise; a new one is made here with every
  // missing folder on its way, and `Failed` when one cannot be.
  virtual Ref<Object> claimDirectory(Ref<String> name, const ClearCheck& mayClear, Claim* outcome,
                                     std::vector<Ref<String>>* madeParents);

 private:
  // Every folder of `path` that cannot be listed is made; false when one
  // cannot be.
  bool makeDirectories(const Ref<String>& path);
};

// Shared pieces of the factories.
namespace accessor {

inline constexpr u32 kStreamBuffer = 0x20000;
// `base` for counter 0, else base + "." + counter in hexadecimal.
Ref<String> partName(const Ref<String>& base, u32 counter);
// a without trailing '/', "/", b without leading '/'.
Ref<String> joinSlash(const Ref<String>& a, const Ref<String>& b);
// Whether one name of a '/'-separated path keeps inside its directory:
// not empty, not "." or "..", no separator, no control character.
bool isPlainName(std::string_view name) noexcept;
// Whether every name of a '/'-separated path is plain (empty names from
// doubled or outer separators are passed over).
bool isContainedPath(std::string_view path) noexcept;
// A u64 part size as the streams keep it: its low 32 bits.
// Writes all of `data` into `out` and ends it; false on a short write.
bool writeWhole(const Ref<OutFilterBase>& out, const void* data, u32 length);
inline u32 partSizeOf(u64 partSize) noexcept { return static_cast<u32>(partSize); }

}  // namespace accessor

}  // namespace Orvane14
