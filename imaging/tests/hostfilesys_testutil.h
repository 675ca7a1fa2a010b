// A file system of the platform interface over a host directory, for the
// tests of the file-system-backed accessor; writes can be made to fail.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filesys/filesys.h"

namespace imagingtest {

using namespace Orvane14;

// Serves the FileSys interface from a host directory: paths are resolved below a root, and reads,
// writes and changes go to the host through POSIX calls. Opening an entry puts its descriptor,
// host path and, for a directory, its names into a table and returns a number, which the other
// calls look up. A fixed handle stands for the file system itself and is never in the table. Each
// interface call holds one mutex for its whole length. Entry info objects are copies and don't
// follow later changes.
class HostEntryInfo : public FSEntryInfo {
 public:
  HostEntryInfo(std::string name, u32 type, u64 size) : name_(std::move(name)), type_(type), size_(size) {}
  u64 size() override { return size_; }
  PackedDateTime lastAccessTime() override { return 0; }
  PackedDateTime creationTime() override { return packDateTime({2026, 12, 26, 13, 45, 31, 0}); }
  PackedDateTime modificationTime() override { return 0; }
  Ref<String> name() override { return String::create(name_); }
  u32 type() override { return type_; }

 private:
  std::string name_;
  u32 type_;
  u64 size_;
};

class HostFileSys : public FileSys {
 public:
  static Ref<HostFileSys> create(std::string root) { return Ref<HostFileSys>(new HostFileSys(std::move(root))); }
  ~HostFileSys() override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    for (auto& [h, o] : open_) ::close(o.fd);
  }

  // Set and read from different threads by the image task tests.
  std::atomic<bool> failWrites{false};
  // Only the figure that capacity reports; write doesn't check against it.
  std::atomic<u64> capacityBytes{64ull << 20};
  u32 openCount() const { return static_cast<u32>(open_.size()); }

  // The type asked for must agree with the host: a directory opened as a file, or the reverse,
  // returns 0. An empty path or "/" is the root and counts as a directory whatever type says.
  u32 open(const Ref<String>& path, u32 type, bool write) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (type == fsTypeFileSystem) return fsHandleFileSystem;
    std::string p = path ? path->str() : std::string();
    // Compares whole components, the last one too: "a/../b" is refused at i = 2, while "a..b"
    // passes.
    for (size_t i = 0; i <= p.size();) {  // no way out of the root
      size_t j = std::min(p.find('/', i), p.size());
      if (p.compare(i, j - i, "..") == 0) return 0;
      i = j + 1;
    }
    std::string host = root_ + (p.empty() || p[0] != '/' ? "/" : "") + p;
    struct stat st {};
    // lstat looks at a link itself, which is neither a directory nor a regular file, so the type
    // check below refuses it.
    if (lstat(host.c_str(), &st) != 0) return 0;
    const bool dir = S_ISDIR(st.st_mode);
    if (p.size() < 2) type = fsTypeDirectory;
    if ((type == fsTypeDirectory) != dir || (!dir && !S_ISREG(st.st_mode))) return 0;
    int fd = ::open(host.c_str(), dir ? O_RDONLY | O_DIRECTORY : (write ? O_RDWR : O_RDONLY));
    if (fd < 0) return 0;
    Open o{fd, type, write, host, {}};
    if (dir) {
      DIR* d = opendir(host.c_str());
      while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != "..") o.names.push_back(n);
      }
      if (d) closedir(d);
      // readdir gives no fixed order, and entryInfoAt goes by index. The list is taken once, so
      // entries made later show up only after a new open.
      std::sort(o.names.begin(), o.names.end());
    }
    open_[next_] = o;
    return next_++;
  }
  u32 type(u32 h) override {
    const std::lock_guard<std::recursive_mutex> guard(m_); return h == fsHandleFileSystem ? fsTypeFileSystem : open_.count(h) ? open_[h].type : 0; }
  bool flush(u32 h) override {
    const std::lock_guard<std::recursive_mutex> guard(m_); return h == fsHandleFileSystem; }
  void close(u32 h) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    auto it = open_.find(h);
    if (it == open_.end()) return;
    ::close(it->second.fd);
    open_.erase(it);
  }
  u64 capacity(u32 h) override {
    const std::lock_guard<std::recursive_mutex> guard(m_); return h == fsHandleFileSystem ? capacityBytes.load() : 0; }
  // The host file isn't touched: the first byte of value goes into attributes under the host path,
  // a colon and the name. value must not be null, and its length is ignored.
  u32 setAttribute(u32 h, const Ref<String>& name, const void* value, u32) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (!open_.count(h)) return fsStatusBadHandle;
    if (!name->equals("system") && !name->equals("hidden")) return fsStatusUnsupported;
    attributes[open_[h].host + ":" + name->str()] = *static_cast<const u8*>(value);
    return fsStatusOk;
  }
  // pread takes the position itself, so calls share no file offset. Near the end of the file it
  // returns fewer bytes, past it 0, as on an error.
  u32 read(u32 h, MemAddr b, u64 pos, u32 len) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (!isFile(h)) return 0;
    ssize_t n = pread(open_[h].fd, b.address(), len, static_cast<off_t>(pos));
    return n > 0 ? static_cast<u32>(n) : 0;
  }
  u32 write(u32 h, MemAddr b, u64 pos, u32 len) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    // failWrites stops only this call; setSize, create and remove still change the host.
    if (!isFile(h) || !open_[h].write || failWrites) return 0;
    ssize_t n = pwrite(open_[h].fd, b.address(), len, static_cast<off_t>(pos));
    return n > 0 ? static_cast<u32>(n) : 0;
  }
  u64 size(u32 h) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (h == fsHandleFileSystem) return 1ull << 20;
    struct stat st {};
    if (!open_.count(h) || fstat(open_[h].fd, &st) != 0) return 0;
    return static_cast<u64>(st.st_size);
  }
  u32 setSize(u32 h, u64 s) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (!isFile(h) || !open_[h].write || ftruncate(open_[h].fd, static_cast<off_t>(s)) != 0) return 0;
    return static_cast<u32>(s);
  }
  bool remove(u32 d, const Ref<String>& name) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (!open_.count(d) || open_[d].type != fsTypeDirectory) return false;
    std::string p = open_[d].host + "/" + name->str();
    // unlink fails on a directory; rmdir then takes it, but only when it is empty.
    return ::unlink(p.c_str()) == 0 || ::rmdir(p.c_str()) == 0;
  }
  // Returns 1, not a handle: the caller has to open the new entry by its path.
  u32 create(u32 d, const Ref<String>& name, u32 type) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (!open_.count(d) || open_[d].type != fsTypeDirectory || name->isEmpty() || name->find('/') >= 0) return 0;
    std::string p = open_[d].host + "/" + name->str();
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0) return 0;
    if (type == fsTypeDirectory) return mkdir(p.c_str(), 0755) == 0;
    if (type != fsTypeFile) return 0;
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
  }
  u32 rename(u32 d, const Ref<String>& name, u32 h) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (!open_.count(d) || !open_.count(h)) return 0;
    std::string to = open_[d].host + "/" + name->str();
    struct stat st {};
    // The host's rename would replace an existing file, so a taken name is refused first.
    if (lstat(to.c_str(), &st) == 0 || ::rename(open_[h].host.c_str(), to.c_str()) != 0) return 0;
    // The descriptor survives the move, but setAttribute builds its key from this path.
    open_[h].host = to;
    return 1;
  }
  u32 entryCount(u32 d) override {
    const std::lock_guard<std::recursive_mutex> guard(m_); return open_.count(d) ? static_cast<u32>(open_[d].names.size()) : 0; }
  Ref<FSEntryInfo> entryInfoAt(u32 d, u32 i) override {
    const std::lock_guard<std::recursive_mutex> guard(m_);
    if (!open_.count(d) || i >= open_[d].names.size()) return nullptr;
    std::string p = open_[d].host + "/" + open_[d].names[i];
    struct stat st {};
    lstat(p.c_str(), &st);
    // If the entry has gone since the directory was opened, st stays zeroed and the entry reports
    // type 2 and size 0.
    return Ref<FSEntryInfo>(new HostEntryInfo(open_[d].names[i], S_ISDIR(st.st_mode) ? 1 : 2, static_cast<u64>(st.st_size)));
  }

  std::map<std::string, u8> attributes;

 private:
  explicit HostFileSys(std::string root) : root_(std::move(root)) {}
  bool isFile(u32 h) { return open_.count(h) && open_[h].type == fsTypeFile; }
  struct Open {
    int fd;
    u32 type;
    bool write;
    std::string host;
    std::vector<std::string> names;
  };
  std::string root_;
  std::map<u32, Open> open_;
  // The images' writers and readers reach one place from several threads.
  std::recursive_mutex m_;
  // Goes up with each open and isn't reused, so a closed handle doesn't come to mean another file.
  u32 next_ = 101;
};

}  // namespace imagingtest
