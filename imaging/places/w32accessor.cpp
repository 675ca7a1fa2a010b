/*
 * Serves files and directories of a Windows drive through the file accessor interface, on top of
 * W32FileSys handles. The factory turns names relative to its drive root into full paths, opens
 * handles and passes them to small objects that close them when they are destroyed. Streams run
 * over a chain of part files named by accessor::partName: the writer starts a new part when the
 * current one would reach the part size, and the reader follows the chain until a part is missing.
 * Image directories are claimed by making and holding them, and an abandoned one is cleared
 * through the recursive unlink before it is made again.
 */
#include "imaging/places/w32accessor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/enginelog.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

bool isLeap(u32 y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads a chain of part files as one stream. The unconsumed bytes sit at the front of buffer_,
// held_ counts them, and window_ is kept showing exactly those bytes.
class W32InFilter : public InFilterBase {
 public:
  W32InFilter(Ref<W32FileSys> fs, Ref<String> base) : fs_(std::move(fs)), base_(std::move(base)) {}
  ~W32InFilter() override {
    if (handle_) fs_->close(handle_);
  }

 protected:
  void getDataInner(Ref<InMemBuffer>& window, u32 maxBytes) override {
    // Set before the early returns below, so at the end of the chain the caller still gets the
    // window with whatever is held.
    window = window_;
    if (!buffer_) buffer_.reset(new (std::nothrow) u8[accessor::kStreamBuffer]);
    if (!buffer_) return;
    if (!handle_ && !openNext()) return;
    const u32 wanted = std::min(maxBytes, accessor::kStreamBuffer);
    if (held_ >= wanted) return;
    // Only the missing bytes are read, behind the held ones: with 100 held and 4096 wanted, 3996
    // bytes go to offset 100.
    u32 got = fs_->read(handle_, position_, wanted - held_, buffer_.get() + held_);
    position_ += got;
    // Nothing read means this part is used up, so the next one is tried once. A short read is not
    // topped up from the next part; that happens on a later call.
    if (got == 0) {
      if (!openNext()) return;
      got = fs_->read(handle_, position_, wanted - held_, buffer_.get() + held_);
      position_ += got;
    }
    held_ += got;
    window_->assign(buffer_.get(), held_);
  }

  void consumeInner(u32 n) override {
    n = std::min(n, held_);
    // The rest moves to the front because getDataInner appends at offset held_. The ranges can
    // overlap, hence memmove.
    if (n && buffer_) std::memmove(buffer_.get(), buffer_.get() + n, held_ - n);
    held_ -= n;
    window_->assign(buffer_.get(), held_);
  }

 private:
  // Moves to the part numbered counter_, starting at 0. The first part that does not open sets
  // counter_ to all ones, which marks the end of the stream for good; handle_ is then 0, so the
  // destructor closes nothing twice.
  bool openNext() {
    if (counter_ == kAllOnes32) return false;
    Ref<String> name = accessor::partName(base_, counter_);
    if (handle_) fs_->close(handle_);
    handle_ = fs_->open(name, W32FileSys::kFile, false);
    position_ = 0;
    counter_ = handle_ ? counter_ + 1 : kAllOnes32;
    return handle_ != 0;
  }

  Ref<W32FileSys> fs_;
  Ref<String> base_;
  u32 handle_ = 0;
  u32 counter_ = 0;
  std::unique_ptr<u8[]> buffer_;
  Ref<InMemBuffer> window_ = InMemBuffer::create();
  u32 held_ = 0;
  u64 position_ = 0;
};

// Writes a stream into a chain of part files. A part is created only by a commit, so a stream that
// never commits a byte leaves no file.
class W32OutFilter : public OutFilterBase {
 public:
  W32OutFilter(Ref<W32FileSys> fs, Ref<String> path, u32 partSize)
      : fs_(std::move(fs)), path_(std::move(path)), partSize_(partSize) {}
  ~W32OutFilter() override { endPart(); }

 protected:
  // The same buffer is handed out each time, rewound to its start, so its bytes must be committed
  // before the next call or they are overwritten.
  void getBufferInner(Ref<MemBuffer>& out) override {
    if (!buffer_) buffer_ = MemBuffer::create(accessor::kStreamBuffer);
    if (buffer_) buffer_->setPosition(0);
    out = buffer_;
  }

  u32 commitInner(u32 n) override {
    if (!buffer_ || n == 0) return 0;
    n = std::min(n, buffer_->capacity());
    // A commit is never split over two parts. With a part size of 1000 and commits of 400, the
    // first two share a part (400, 800) and the third starts a new one, since 1200 is past the
    // limit. Reaching the limit exactly also starts a new part.
    if (!handle_ || fs_->size(handle_) + n >= partSize_) {
      if (!startPart()) return 0;
    }
    const u32 done = fs_->write(handle_, position_, n, buffer_->data());
    position_ += done;
    return done;
  }

  void eofInner() override { endPart(); }

 private:
  // Closes the current part and opens the next one empty. The file is created through a handle on
  // its parent directory, so the path is split at its last backslash first.
  bool startPart() {
    Ref<String> name = accessor::partName(path_, counter_++);
    endPart();
    const s32 cut = [&] {
      s32 last = -1;
      for (s32 i = name->find('\\'); i >= 0; i = name->find('\\', static_cast<u32>(i) + 1)) last = i;
      return last;
    }();
    if (cut >= 0) {
      const u32 d = fs_->open(name->substring(0, static_cast<u32>(cut)), W32FileSys::kDirectory, true);
      if (!d) return false;
      fs_->create(d, name->substring(static_cast<u32>(cut) + 1), W32FileSys::kFile);
      fs_->close(d);
    }
    // The result of create is not looked at, since this open decides whether the part can be used.
    // A file already there is cut to zero below, so no old bytes stay behind the new ones.
    handle_ = fs_->open(name, W32FileSys::kFile, true);
    if (!handle_) return false;
    fs_->setSize(handle_, 0);
    position_ = 0;
    return true;
  }

  void endPart() {
    if (!handle_) return;
    fs_->close(handle_);
    handle_ = 0;
  }

  Ref<W32FileSys> fs_;
  Ref<String> path_;
  u32 partSize_;
  u32 handle_ = 0;
  u32 counter_ = 0;
  Ref<MemBuffer> buffer_;
  u64 position_ = 0;
};

// Random access to one file. It takes over the handle it is given and closes it when it goes;
// reads and writes share one position, which advances by the bytes really moved.
class W32AccessorFile : public AccessorFile {
 public:
  W32AccessorFile(Ref<W32FileSys> fs, u32 handle, Ref<String> path)
      : AccessorFile(std::move(path)), fs_(std::move(fs)), handle_(handle) {}
  ~W32AccessorFile() override { fs_->close(handle_); }
  u32 position() override { return position_; }
  u32 setPosition(u32 p) override { return position_ = p; }
  u64 size() override { return fs_->size(handle_); }
  // Answers the size the file has afterwards: the requested one on success, else the one it still
  // has.
  u64 setSize(u64 s) override { return fs_->setSize(handle_, s) ? s : size(); }
  u32 read(void* buffer, u32 length) override {
    const u32 n = fs_->read(handle_, position_, length, buffer);
    position_ += n;
    return n;
  }
  u32 write(const void* buffer, u32 length) override {
    const u64 end = static_cast<u64>(position_) + length;
    // A write past the end grows the file first; a write inside it leaves the size alone.
    if (end > size()) fs_->setSize(handle_, end);
    const u32 n = fs_->write(handle_, position_, length, buffer);
    position_ += n;
    return n;
  }

 private:
  Ref<W32FileSys> fs_;
  u32 handle_;
  u32 position_ = 0;
};

class W32DirEnumerator : public AccessorDirEnumerator {
 public:
  W32DirEnumerator(Ref<W32FileSys> fs, u32 handle)
      : fs_(std::move(fs)), handle_(handle), count_(fs_->entryCount(handle)) {}
  ~W32DirEnumerator() override { fs_->close(handle_); }
  Ref<AccessorDirEntry> next() override {
    W32EntryInfo e;
    // The count is taken once, at construction, so the walk ends there even if entries are added
    // meanwhile. An entry that cannot be read also ends it.
    if (index_ >= count_ || !fs_->entry(handle_, index_++, &e)) return nullptr;
    return AccessorDirEntry::create(e.name, e.isDirectory ? 0 : 1, w32FileTimeFields(e.fileTime));
  }

 private:
  Ref<W32FileSys> fs_;
  u32 handle_;
  // Must stay declared after fs_, because its initializer calls through that member.
  u32 count_;
  u32 index_ = 0;
};

// An open, held image directory: the hold ends when it goes.
class W32DirectoryClaim : public Object {
 public:
  W32DirectoryClaim(Ref<W32FileSys> fs, u32 handle) : fs_(std::move(fs)), handle_(handle) {}
  ~W32DirectoryClaim() override { fs_->close(handle_); }

 private:
  Ref<W32FileSys> fs_;
  u32 handle_;
};

}  // namespace

// Splits a Windows file time, 100-nanosecond units since 1 January 1601, into calendar fields.
// Fractions of a second are dropped and no time zone is applied.
DateTimeFields w32FileTimeFields(u64 fileTime) noexcept {
  DateTimeFields f;
  u64 t = fileTime / 10000000ull;
  f.second = static_cast<u32>(t % 60);
  t /= 60;
  f.minute = static_cast<u32>(t % 60);
  t /= 60;
  f.hour = static_cast<u32>(t % 24);
  u64 d = t / 24;
  u32 year = 1601;
  // d is the number of whole days since 1 January 1601. With d = 365 the year 1601 is taken off,
  // which leaves day 0 of 1602, so 1 January 1602.
  while (d >= (isLeap(year) ? 366u : 365u)) {
    d -= isLeap(year) ? 366u : 365u;
    ++year;
  }
  static constexpr u32 kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  u32 month = 1;
  // d is now the zero-based day of the year. Day 59 leaves 28 after January: in a leap year that
  // is 29 February, in another year February is taken off too and it is 1 March.
  while (month <= 12) {
    const u32 len = month == 2 && isLeap(year) ? 29 : kMonth[month - 1];
    if (d < len) break;
    d -= len;
    ++month;
  }
  f.year = year;
  f.month = month;
  f.day = static_cast<u32>(d) + 1;
  return f;
}

W32FileAccessorFactory::W32FileAccessorFactory(Ref<W32FileSys> fs, u32 drive)
    : root_(String::create(static_cast<char>('A' + drive))->concat(":")), fs_(std::move(fs)) {}

Ref<W32FileAccessorFactory> W32FileAccessorFactory::create(Ref<W32FileSys> fs, u32 drive) {
  // Drives count from 0 for A, so 2 gives the root "C:"; from 26 on there is no letter.
  if (!fs || drive >= 26) return nullptr;
  return Ref<W32FileAccessorFactory>(new W32FileAccessorFactory(std::move(fs), drive));
}

// Unlike join, this neither trims backslashes nor treats "." and ".." specially. An empty or null
// name gives the root directory, such as "C:\".
Ref<String> W32FileAccessorFactory::located(const Ref<String>& name) {
  return root_->concat("\\")->concat(name ? name : String::create());
}

// No file is opened here. A missing one shows up as a stream without data, not as a null result.
Ref<InFilterBase> W32FileAccessorFactory::openRead(Ref<String> name) {
  return Ref<InFilterBase>(new W32InFilter(fs_, join(root_, name)));
}

// Makes the missing directories of the path, then returns a writer; the file itself comes with the
// first commit.
Ref<OutFilterBase> W32FileAccessorFactory::openWrite(Ref<String> name, u64 partSize) {
  Ref<String> p = join(root_, name);
  const std::string& s = p->str();
  size_t i = s.find('\\');
  // i is the backslash that ends the directory opened in this round, j the one that ends the next
  // component. For "C:\a\b.img" the first round opens "C:" and creates "a"; the second opens
  // "C:\a" and creates nothing, as "b.img" runs to the end of the path.
  while (i != std::string::npos && i < s.size()) {
    size_t j = s.find('\\', i + 1);
    if (j == std::string::npos) j = s.size();
    const u32 d = fs_->open(String::create(std::string_view(s).substr(0, i)), W32FileSys::kDirectory, true);
    if (!d) {
      elog(kLogWarning)->print("Couldn't create Vortaly Images directory").endl();
      return nullptr;
    }
    // The result is ignored because the directory may already exist; if it is really missing, the
    // open in the next round fails.
    if (j < s.size()) fs_->create(d, String::create(std::string_view(s).substr(i + 1, j - i - 1)), W32FileSys::kDirectory);
    fs_->close(d);
    i = j;
  }
  return Ref<OutFilterBase>(new W32OutFilter(fs_, p, accessor::partSizeOf(partSize)));
}

Ref<AccessorDirEnumerator> W32FileAccessorFactory::list(Ref<String> directory) {
  const u32 h = fs_->open(located(directory), W32FileSys::kDirectory, false);
  if (!h) return nullptr;
  return Ref<AccessorDirEnumerator>(new W32DirEnumerator(fs_, h));
}

// Joins two paths with exactly one backslash between them. "." gives a unchanged, and ".." gives
// the parent with its trailing backslash, so "C:\a\b" becomes "C:\a\" and a bare "C:" becomes
// empty. An empty a still gets the separator: "" and "x" give "\x".
Ref<String> W32FileAccessorFactory::join(Ref<String> a, Ref<String> b) {
  if (!a) a = String::create();
  if (!b) b = String::create();
  if (b->equals(".")) return a;
  std::string_view x = a->view();
  std::string_view y = b->view();
  while (!x.empty() && x.back() == '\\') x.remove_suffix(1);
  while (!y.empty() && y.front() == '\\') y.remove_prefix(1);
  if (y == "..") {
    const size_t i = x.rfind('\\');
    return String::create(i == std::string_view::npos ? std::string_view() : x.substr(0, i + 1));
  }
  std::string out;
  out.append(x).append("\\").append(y);
  return String::create(std::move(out));
}

bool W32FileAccessorFactory::syncFile(Ref<String> name) {
  const u32 h = fs_->open(join(root_, name), W32FileSys::kFile, false);
  if (!h) return false;
  const bool ok = fs_->sync(h);
  fs_->close(h);
  return ok;
}

bool W32FileAccessorFactory::syncDirectory(Ref<String> directory) {
  const u32 h = fs_->open(located(directory), W32FileSys::kDirectory, false);
  if (!h) return false;
  const bool ok = fs_->sync(h);
  fs_->close(h);
  return ok;
}

bool W32FileAccessorFactory::exists(Ref<String> name) {
  const u32 h = fs_->open(join(root_, name), W32FileSys::kFile, false);
  if (!h) return false;
  fs_->close(h);
  return true;
}

u64 W32FileAccessorFactory::freeSpace() {
  u64 total = 0, free = 0;
  if (!fs_->spaceQuery(root_, &total, &free)) return kFreeSpaceUnknown;
  // The figure is in sectors of 512 bytes, rounded down: 1 MiB free gives 2048.
  return free / 512;
}

bool W32FileAccessorFactory::setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) {
  Ref<String> p = located(name);
  u32 h = fs_->open(p, W32FileSys::kFile, true);
  if (!h) h = fs_->open(p, W32FileSys::kDirectory, true);
  if (!h) return false;
  const bool on = value && value->equals("true");
  const bool readonly = on && key && key->equals("readonly");
  const bool hidden = on && key && key->equals("hidden");
  fs_->setAttributes(h, readonly, hidden);
  fs_->close(h);
  return false;
}

Ref<AccessorFile> W32FileAccessorFactory::openFile(Ref<String> name, u32 mode) {
  Ref<String> p = join(root_, name);
  // Bit 0 of the mode asks for write access; the other bits are not used here. The handle then
  // belongs to the returned object.
  const u32 h = fs_->open(p, W32FileSys::kFile, (mode & 1) != 0);
  if (!h) return nullptr;
  return Ref<AccessorFile>(new W32AccessorFile(fs_, h, p));
}

Ref<FileNameSet> W32FileAccessorFactory::pathObject() { return FileNameSet::create(Ref<FileAccessorFactory>(this)); }

bool W32FileAccessorFactory::createDirectory(Ref<String> parent, Ref<String> name) {
  if (!parent) parent = String::create();
  if (!name) name = String::create();
  StdIO::stdOutPrinter()->print("createdirectory ").print(parent).endl();
  StdIO::stdOutPrinter()->print("name = ").print(name).endl();
  const u32 d = fs_->open(located(parent), W32FileSys::kDirectory, true);
  if (!d) return false;
  const bool ok = fs_->create(d, name, W32FileSys::kDirectory) != 0;
  fs_->close(d);
  return ok;
}

// Removes an entry through a handle on its parent directory. With recursive set, the contents go
// first, depth first, and the first failure stops the work and leaves the directory in place. The
// name is relative to the drive root, and so are the names passed down.
bool W32FileAccessorFactory::unlink(Ref<String> name, bool recursive) {
  if (!name) return false;
  const std::string& s = name->str();
  const size_t cut = s.rfind('\\');
  std::string_view parent = cut == std::string::npos ? std::string_view() : std::string_view(s).substr(0, cut);
  const std::string_view last = cut == std::string::npos ? std::string_view(s) : std::string_view(s).substr(cut + 1);
  if (!parent.empty() && parent.front() == '\\') parent.remove_prefix(1);
  const u32 dir = fs_->open(located(String::create(parent)), W32FileSys::kDirectory, true);
  if (!dir) return false;
  bool ok = true;
  if (recursive) {
    // A link to a directory does not open as one: it is removed below as
    // the link it is, and nothing it points to is touched.
    const u32 self = fs_->open(located(name), W32FileSys::kDirectory, true);
    if (self) {
      // The names are collected before anything is removed, since entries are read by index and
      // removals would shift them. "." and ".." are left out, or the recursion would reach the
      // directory itself and its parent.
      std::vector<Ref<String>> names;
      const u32 n = fs_->entryCount(self);
      for (u32 i = 0; i < n; ++i) {
        W32EntryInfo e;
        if (fs_->entry(self, i, &e) && !e.name->equals(".") && !e.name->equals("..")) names.push_back(e.name);
      }
      for (const Ref<String>& e : names) {
        if (!unlink(join(name, e), true)) {
          ok = false;
          break;
        }
      }
      // Closed before the removal below: Windows does not let a directory go fully while a handle
      // on it is open.
      fs_->close(self);
    }
  }
  if (ok) ok = fs_->remove(dir, String::create(last));
  fs_->close(dir);
  return ok;
}

// Claims a directory for one run by creating and holding it; the returned object keeps the hold. A
// directory that already exists is cleared and made again only if nobody holds it and mayClear
// agrees to its entries; otherwise the outcome is Taken and the result null.
Ref<Object> W32FileAccessorFactory::claimDirectory(Ref<String> name, const ClearCheck& mayClear, Claim* outcome,
                                                   std::vector<Ref<String>>* madeParents) {
  Claim c = Claim::Failed;
  Ref<Object> claim;
  std::vector<std::string> names;
  {
    const std::string& s = name ? name->str() : std::string();
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('\\', i);
      if (j == std::string::npos) j = s.size();
      // Empty components are skipped, so "\img\\x" gives "img" and "x".
      if (j > i) names.emplace_back(s.substr(i, j - i));
      i = j + 1;
    }
  }
  // Written early so that each return before the end reports Failed.
  if (outcome) *outcome = c;
  if (names.empty()) return nullptr;
  // The parents, each made where it is missing (another run may make one
  // at the same time: it is then there all the same).
  Ref<String> parent = String::create();
  for (size_t k = 0; k + 1 < names.size(); ++k) {
    const u32 d = fs_->open(located(parent), W32FileSys::kDirectory, true);
    if (!d) return nullptr;
    // The first component is used as it is, because join with an empty parent would put a
    // backslash in front of it.
    Ref<String> next = parent->length() ? join(parent, String::create(names[k])) : String::create(names[k]);
    // Only parents that this call created are reported, as paths relative to the drive root. They
    // stay in the list even if the claim fails later.
    if (fs_->create(d, String::create(names[k]), W32FileSys::kDirectory) && madeParents) madeParents->push_back(next);
    fs_->close(d);
    parent = next;
  }
  const u32 d = fs_->open(located(parent), W32FileSys::kDirectory, true);
  if (!d) return nullptr;
  // The parent stays held until the end, so making the directory, checking an existing one and
  // clearing it all happen under one hold.
  if (!fs_->hold(d, true)) {
    fs_->close(d);
    return nullptr;
  }
  Ref<String> last = String::create(names.back());
  Ref<String> path = parent->length() ? join(parent, last) : last;
  auto makeAndHold = [&]() -> Ref<Object> {
    // A create that fails sends the caller to the check of an existing directory, so a directory
    // made by another run is never mistaken for a new one.
    if (!fs_->create(d, last, W32FileSys::kDirectory)) return nullptr;
    const u32 h = fs_->open(located(path), W32FileSys::kDirectory, false);
    if (!h) return nullptr;
    if (!fs_->hold(h, false)) {
      fs_->close(h);
      return nullptr;
    }
    return Ref<Object>(new W32DirectoryClaim(fs_, h));
  };
  claim = makeAndHold();
  if (claim) {
    c = Claim::Made;
  } else {
    const u32 h = fs_->open(located(path), W32FileSys::kDirectory, false);
    c = Claim::Taken;
    if (h && fs_->hold(h, false)) {
      // Nobody holds it: a run that made it ended without finishing.
      std::vector<Ref<String>> entries;
      const u32 n = fs_->entryCount(h);
      for (u32 i = 0; i < n; ++i) {
        W32EntryInfo e;
        if (fs_->entry(h, i, &e)) entries.push_back(e.name);
      }
      // Without a mayClear check nothing is cleared. The names are not filtered, so the check also
      // sees "." and ".." where the file system lists them.
      const bool clear = mayClear && mayClear(entries);
      // This handle must go before unlink can remove the directory; the hold on the parent spans
      // the gap until makeAndHold holds the new one.
      fs_->close(h);
      if (clear) {
        elog(kLogInfo)->print("Clearing the unfinished image directory ").print(path).endl();
        claim = unlink(path, true) ? makeAndHold() : nullptr;
        c = claim ? Claim::Made : Claim::Failed;
      }
    } else if (h) {
      fs_->close(h);
    }
  }
  fs_->close(d);
  if (outcome) *outcome = c;
  return claim;
}

// Replaces a file by writing the new contents beside it as name + ".new" and renaming that over
// it. The old file is not touched until the new contents are written whole.
bool W32FileAccessorFactory::replaceFile(Ref<String> name, const void* data, u32 length) {
  if (!name) return false;
  Ref<String> p = join(root_, name);
  const s32 cut = [&] {
    s32 last = -1;
    for (s32 i = p->find('\\'); i >= 0; i = p->find('\\', static_cast<u32>(i) + 1)) last = i;
    return last;
  }();
  // join leaves no backslash for the name "." (the bare root) or ".." (empty), so neither can be
  // replaced.
  if (cut < 0) return false;
  Ref<String> dirPath = p->substring(0, static_cast<u32>(cut));
  Ref<String> last = p->substring(static_cast<u32>(cut) + 1);
  Ref<String> scratch = last->concat(".new");
  if (!accessor::writeWhole(openWrite(name->concat(".new"), kAllOnes32), data, length)) {
    elog(kLogError)->print("Cannot write ").print(p).print(".new").endl();
    return false;
  }
  const u32 d = fs_->open(dirPath, W32FileSys::kDirectory, true);
  const bool ok = d && fs_->rename(d, scratch, last);
  if (d) {
    // A failed rename takes the scratch file away again.
    if (!ok) fs_->remove(d, scratch);
    fs_->close(d);
  }
  if (!ok) elog(kLogError)->print("Cannot replace ").print(p).endl();
  return ok;
}

}  // namespace Orvane14
