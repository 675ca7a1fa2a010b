#include "imaging/places/fileaccessor.h"

#include "engine/enginelog.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

Ref<AccessorDirEntry> AccessorDirEntry::create(Ref<String> name, u32 isFile, const DateTimeFields& date) {
  return Ref<AccessorDirEntry>(new AccessorDirEntry(std::move(name), isFile, date));
}

Ref<String> AccessorFile::name() const {
  const std::string& p = path_->str();
  const size_t i = p.rfind('/');
  return i == std::string::npos ? path_ : String::create(std::string_view(p).substr(i + 1));
}

Ref<String> AccessorFile::parentPath() const {
  const std::string& p = path_->str();
  const size_t i = p.rfind('/');
  return i == std::string::npos ? path_ : String::create(std::string_view(p).substr(0, i));
}

Ref<FileNameSet> FileNameSet::create(Ref<FileAccessorFactory> factory) {
  return Ref<FileNameSet>(new FileNameSet(std::move(factory), {}));
}

Ref<FileNameSet> FileNameSet::append(Ref<String> name) const {
  std::vector<Ref<String>> c = components_;
  c.push_back(std::move(name));
  return Ref<FileNameSet>(new FileNameSet(factory_, std::move(c)));
}

Ref<FileNameSet> FileNameSet::parent() const {
  std::vector<Ref<String>> c = components_;
  if (!c.empty()) c.pop_back();
  return Ref<FileNameSet>(new FileNameSet(factory_, std::move(c)));
}

Ref<String> FileNameSet::toString() const {
  Ref<String> s = String::create();
  for (const Ref<String>& c : components_) s = factory_->join(s, c);
  return s;
}

// A place of this kind lies on a volume that the run has locked for
// itself, so no other run is making an image there: a directory that is
// there is left from one that ended, and one that holds only what an
// unfinished image leaves is taken over (removed first where the place
// can remove).
Ref<Object> FileAccessorFactory::claimDirectory(Ref<String> name, const ClearCheck& mayClear, Claim* outcome,
                                               std::vector<Ref<String>>*) {
  Claim c = Claim::Made;
  if (!name) {
    c = Claim::Failed;
  } else if (Ref<AccessorDirEnumerator> e = list(name)) {
    std::vector<Ref<String>> entries;
    for (Ref<AccessorDirEntry> entry = e->next(); entry; entry = e->next()) entries.push_back(entry->name());
    e = nullptr;
    if (mayClear && mayClear(entries)) {
      // A folder cleared only in part would mix what is left of the old
      // run with the new image's files: then no writer.
      if (!unlink(name, true)) {
        elog(kLogError)->print("What an unfinished image left cannot be removed: ").print(name).endl();
        c = Claim::Failed;
      }
    } else {
      c = Claim::Taken;
    }
  } else if (exists(name)) {
    c = Claim::Taken;
  }
  // The directory is made here, each missing folder on its way too: a
  // place whose folders cannot be read or made gets no writer, and so
  // nothing written, instead of a writer whose files have nowhere to go.
  if (c == Claim::Made && !makeDirectories(name)) c = Claim::Failed;
  if (outcome) *outcome = c;
  return c == Claim::Made ? Ref<Object>(new Object()) : nullptr;
}

bool FileAccessorFactory::makeDirectories(const Ref<String>& path) {
  const std::string& s = path->str();
  Ref<String> parent = String::create();
  size_t from = 0;
  while (from <= s.size()) {
    // The places join with either separator.
    size_t to = s.find_first_of("/\\", from);
    if (to == std::string::npos) to = s.size();
    if (to > from) {
      Ref<String> leaf = String::create(std::string_view(s).substr(from, to - from));
      Ref<String> here = join(parent, leaf);
      if (!list(here) && !createDirectory(parent, leaf)) return false;
      parent = here;
    }
    from = to + 1;
  }
  return true;
}

bool FileAccessorFactory::syncFile(Ref<String>) {
  flush();
  return true;
}

bool FileAccessorFactory::syncDirectory(Ref<String>) {
  flush();
  return true;
}

bool FileAccessorFactory::replaceFile(Ref<String> name, const void* data, u32 length) {
  return accessor::writeWhole(openWrite(std::move(name), kAllOnes32), data, length);
}

namespace accessor {

bool writeWhole(const Ref<OutFilterBase>& out, const void* data, u32 length) {
  if (!out) return false;
  const auto* p = static_cast<const u8*>(data);
  u32 done = 0;
  while (done < length) {
    const u32 n = out->write(p + done, length - done);
    if (n == 0) break;
    done += n;
  }
  out->eof();
  return done == length;
}

Ref<String> partName(const Ref<String>& base, u32 counter) {
  if (counter == 0) return base;
  return base->concat(".")->concat(StrConv::str(counter, 16));
}

Ref<String> joinSlash(const Ref<String>& a, const Ref<String>& b) {
  std::string_view x = a ? a->view() : std::string_view();
  std::string_view y = b ? b->view() : std::string_view();
  while (!x.empty() && x.back() == '/') x.remove_suffix(1);
  while (!y.empty() && y.front() == '/') y.remove_prefix(1);
  std::string out;
  out.reserve(x.size() + 1 + y.size());
  out.append(x).append("/").append(y);
  return String::create(std::move(out));
}

bool isPlainName(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool isContainedPath(std::string_view path) noexcept {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !isPlainName(c)) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace accessor

}  // namespace Orvane14
