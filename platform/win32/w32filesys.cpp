/*
 * Answers Windows-style file calls with host directories and files. Opening walks from the drive's
 * root down to the entry, one name at a time, and stores the resulting descriptor in a table under
 * a numeric handle. Calls that take a handle look it up there, check its type and write flag where
 * these matter, and then work on the descriptor; entries are named relative to an open directory.
 * The mutex guards the table and the handle counter, while reads, writes and syncs run outside it.
 */
#include "platform/win32/w32filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/blockdev/device_registry.h"

namespace Orvane14 {

namespace {

constexpr u64 kUnixEpochIn1601Seconds = 11644473600ull;

u64 fileTimeOf(const struct stat& st) {
  const u64 secs = static_cast<u64>(st.st_mtim.tv_sec) + kUnixEpochIn1601Seconds;
  // Ten million units make a second, and 100 nanoseconds make one unit: one second after the Unix
  // epoch becomes 116444736010000000.
  return secs * 10000000ull + static_cast<u64>(st.st_mtim.tv_nsec) / 100;
}

// "C:" -> 2; all ones when the path does not start with a drive.
u32 driveOf(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return kAllOnes32;
  const char c = String::upper(path[0]);
  if (c < 'A' || c > 'Z') return kAllOnes32;
  return static_cast<u32>(c - 'A');
}

std::vector<W32EntryInfo> listEntries(int fd) {
  std::vector<W32EntryInfo> out;
  // closedir closes the descriptor it was given, so it gets a duplicate and fd stays open for the
  // handle.
  const int copy = dup(fd);
  if (copy < 0) return out;
  DIR* d = fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // An entry that vanished since readdir is skipped. A link is described as itself, so a link to
    // a directory is not listed as a directory.
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({String::create(n), S_ISDIR(st.st_mode), fileTimeOf(st)});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const W32EntryInfo& a, const W32EntryInfo& b) {
    return a.name->str() < b.name->str();
  });
  return out;
}

}  // namespace

std::string w32DriveRoot(u32 letter) {
  auto reg = DeviceRegistry::current();
  const RegistryVolume* v = reg ? reg->volume(letter) : nullptr;
  return v ? v->root : std::string();
}

Ref<W32FileSys> W32FileSys::create() { return Ref<W32FileSys>(new W32FileSys()); }

W32FileSys::~W32FileSys() {
  for (auto& [h, o] : open_) ::close(o.fd);
}

// Keeps a name from reaching another directory. The cast to unsigned lets bytes from 0x80 up pass,
// where a signed char would count as a control character.
bool W32FileSys::isPlainName(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// Opens each name relative to the directory before it, without following links, so a directory
// swapped for a link during the walk makes the open fail. One descriptor is held at a time, and
// each failing path closes it. The caller owns the result.
int W32FileSys::resolve(const Ref<String>& path, u32 type, bool write) {
  if (!path) return -1;
  const std::string_view p = path->view();
  const u32 drive = driveOf(p);
  if (drive == kAllOnes32) return -1;
  const std::string root = w32DriveRoot(drive);
  if (root.empty()) return -1;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The drive's own directory may be reached through a link; nothing below it.
  std::vector<std::string> names;
  // Starts behind the drive and its colon. Empty parts are dropped, so doubled, leading and
  // trailing backslashes make no difference, and a path without a backslash after the colon also
  // starts at the root.
  size_t i = 2;
  while (i <= p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (!isPlainName(c)) {
      ::close(fd);
      return -1;
    }
    names.emplace_back(c);
  }
  for (size_t k = 0; k < names.size(); ++k) {
    const bool last = k + 1 == names.size();
    int flags = O_CLOEXEC | O_NOFOLLOW;
    // A directory is opened read-only even when writing is asked for, as the host refuses to open
    // one for writing. The wish to write is kept in the handle's writable flag, which create,
    // remove and rename check.
    if (!last || type == kDirectory) {
      flags |= O_RDONLY | O_DIRECTORY;
    } else {
      flags |= write ? O_RDWR : O_RDONLY;
    }
    const int next = openat(fd, names[k].c_str(), flags);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  struct stat st {};
  // Refuses devices, pipes and sockets. When the path held no names, fd is still the drive's root,
  // so asking for a file fails here too.
  if (fstat(fd, &st) != 0 || (type == kDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

u32 W32FileSys::open(const Ref<String>& path, u32 type, bool write) {
  if (type != kDirectory && type != kFile) return 0;
  const int fd = resolve(path, type, write);
  if (fd < 0) return 0;
  Open o;
  o.fd = fd;
  o.type = type;
  o.writable = write;
  // The listing is read before the lock is taken, so a long directory does not hold up calls on
  // other handles.
  if (type == kDirectory) o.entries = listEntries(fd);
  std::lock_guard<std::mutex> g(lock_);
  const u32 h = next_++;
  // Zero means failure to the caller, so the counter passes over it when it wraps.
  if (next_ == 0) next_ = 1;
  open_[h] = std::move(o);
  return h;
}

void W32FileSys::close(u32 handle) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = open_.find(handle);
  if (it == open_.end()) return;
  ::close(it->second.fd);
  open_.erase(it);
}

// Copies the descriptor, type and write flag but not the entries, so entryCount and entry must go
// to the table themselves.
bool W32FileSys::lookup(u32 handle, Open* out) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = open_.find(handle);
  if (it == open_.end()) return false;
  out->fd = it->second.fd;
  out->type = it->second.type;
  out->writable = it->second.writable;
  return true;
}

u32 W32FileSys::create(u32 directory, const Ref<String>& name, u32 type) {
  Open d;
  if (!name || !isPlainName(name->view()) || !lookup(directory, &d) || d.type != kDirectory ||
      !d.writable)
    return 0;
  if (type == kDirectory) return mkdirat(d.fd, name->c_str(), 0755) == 0 ? 1 : 0;
  if (type != kFile) return 0;
  // Without O_TRUNC an existing file keeps its contents, and without O_EXCL it does not make the
  // call fail.
  const int fd = openat(d.fd, name->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  struct stat st {};
  // The open can also succeed on something existing that is not a regular file, which must not
  // count as created.
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? 1 : 0;
}

bool W32FileSys::remove(u32 directory, const Ref<String>& name) {
  Open d;
  if (!name || !isPlainName(name->view()) || !lookup(directory, &d) || d.type != kDirectory ||
      !d.writable)
    return false;
  struct stat st {};
  if (fstatat(d.fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // unlinkat removes a directory only with AT_REMOVEDIR. A link was looked at as itself, so it is
  // unlinked and its target stays.
  return unlinkat(d.fd, name->c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

bool W32FileSys::rename(u32 directory, const Ref<String>& from, const Ref<String>& to) {
  Open d;
  if (!from || !to || !isPlainName(from->view()) || !isPlainName(to->view()) || !lookup(directory, &d) ||
      d.type != kDirectory || !d.writable)
    return false;
  struct stat st {};
  if (fstatat(d.fd, from->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    return false;
  // The source is synced before the rename, so that after a crash the new name does not stand for
  // contents that had not reached the medium. Syncing the directory afterwards makes the change of
  // name itself lasting.
  const int fd = openat(d.fd, from->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  ::close(fd);
  // False does not prove that nothing changed: the rename may be done and only the directory sync
  // have failed.
  return synced && renameat(d.fd, from->c_str(), d.fd, to->c_str()) == 0 && fsync(d.fd) == 0;
}

bool W32FileSys::hold(u32 directory, bool wait) {
  Open d;
  if (!lookup(directory, &d) || d.type != kDirectory) return false;
  for (;;) {
    // The lock belongs to the open file description, and each open call makes a new one. Two
    // handles on the same directory therefore exclude each other even within one process, and
    // closing the handle lets go.
    if (flock(d.fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool W32FileSys::sync(u32 handle) {
  Open o;
  return lookup(handle, &o) && fsync(o.fd) == 0;
}

u32 W32FileSys::read(u32 handle, u64 position, u32 length, void* buffer) {
  Open o;
  if (!lookup(handle, &o) || o.type != kFile || !buffer) return 0;
  u32 done = 0;
  // pread may deliver less than asked, so the loop goes on until the length is reached, the file
  // ends or an error occurs. The caller sees the last two alike, as a short count.
  while (done < length) {
    const ssize_t n = pread(o.fd, static_cast<u8*>(buffer) + done, length - done,
                            static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<u32>(n);
  }
  return done;
}

u32 W32FileSys::write(u32 handle, u64 position, u32 length, const void* buffer) {
  Open o;
  if (!lookup(handle, &o) || o.type != kFile || !o.writable || !buffer) return 0;
  u32 done = 0;
  while (done < length) {
    const ssize_t n = pwrite(o.fd, static_cast<const u8*>(buffer) + done, length - done,
                             static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    // An error after some progress still reports the bytes written so far, so the caller must
    // compare the result with length.
    if (n <= 0) break;
    done += static_cast<u32>(n);
  }
  return done;
}

u64 W32FileSys::size(u32 handle) {
  Open o;
  struct stat st {};
  if (!lookup(handle, &o) || fstat(o.fd, &st) != 0) return 0;
  return static_cast<u64>(st.st_size);
}

bool W32FileSys::setSize(u32 handle, u64 size) {
  Open o;
  if (!lookup(handle, &o) || o.type != kFile || !o.writable) return false;
  return ftruncate(o.fd, static_cast<off_t>(size)) == 0;
}

u32 W32FileSys::entryCount(u32 directory) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = open_.find(directory);
  return it == open_.end() ? 0 : static_cast<u32>(it->second.entries.size());
}

bool W32FileSys::entry(u32 directory, u32 index, W32EntryInfo* out) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = open_.find(directory);
  // The index refers to the listing taken at open; later creates and removes do not shift it.
  if (it == open_.end() || index >= it->second.entries.size() || !out) return false;
  *out = it->second.entries[index];
  return true;
}

bool W32FileSys::spaceQuery(const Ref<String>& path, u64* total, u64* free) {
  if (!path) return false;
  const u32 drive = driveOf(path->view());
  if (drive == kAllOnes32) return false;
  const std::string root = w32DriveRoot(drive);
  struct statvfs sv {};
  if (root.empty() || statvfs(root.c_str(), &sv) != 0) return false;
  if (total) *total = static_cast<u64>(sv.f_blocks) * sv.f_frsize;
  // f_bavail leaves out blocks reserved for the superuser, so this can be less than the total
  // minus the used space.
  if (free) *free = static_cast<u64>(sv.f_bavail) * sv.f_frsize;
  return true;
}

bool W32FileSys::setAttributes(u32 handle, bool readonly, bool /*hidden*/) {
  Open o;
  struct stat st {};
  if (!lookup(handle, &o) || fstat(o.fd, &st) != 0) return false;
  if (o.type != kFile) return true;
  // Read-only clears all three write bits, but undoing it gives back the owner's alone: 0664
  // becomes 0444 and then 0644.
  const mode_t mode = readonly ? (st.st_mode & ~static_cast<mode_t>(0222)) : (st.st_mode | S_IWUSR);
  // st_mode also carries the file type, which the mask removes before fchmod.
  return fchmod(o.fd, mode & 07777) == 0;
}

}  // namespace Orvane14
