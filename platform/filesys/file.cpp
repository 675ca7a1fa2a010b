/*
 * Each object owns one descriptor, which a factory opens and the destructor closes. Transfers pass
 * an explicit offset taken from pos_, so the kernel's own file position plays no part. Failures
 * show only as null, false, zero or a short count.
 */
#include "platform/filesys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Orvane14 {

Ref<File> File::open(const Ref<String>& name, bool write) {
  if (!name || name->isEmpty()) return nullptr;
  int fd = ::open(name->c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // A directory can be opened for reading, so it is turned away here, and the descriptor closed
  // because no File owns it yet.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return Ref<File>(new File(fd, write));
}

Ref<File> File::create(const Ref<String>& name) {
  if (!name || name->isEmpty()) return nullptr;
  int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return Ref<File>(new File(fd, true));
}

File::~File() { ::close(fd_); }

u64 File::size() const {
  struct stat st;
  return fstat(fd_, &st) == 0 ? static_cast<u64>(st.st_size) : 0;
}

bool File::setSize(u64 size) {
  return writable_ && ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

u32 File::read(void* buffer, u32 len) {
  auto p = static_cast<char*>(buffer);
  u32 done = 0;
  while (done < len) {
    // pos_ stands still until the loop ends: from 100 with 30 bytes done, this reads at 130.
    ssize_t n = ::pread(fd_, p + done, len - done, static_cast<off_t>(pos_ + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error keeps the bytes already read.
    if (n <= 0) break;
    done += static_cast<u32>(n);
  }
  pos_ += done;
  return done;
}

u32 File::write(const void* buffer, u32 len) {
  if (!writable_) return 0;
  auto p = static_cast<const char*>(buffer);
  u32 done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd_, p + done, len - done, static_cast<off_t>(pos_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<u32>(n);
  }
  pos_ += done;
  return done;
}

bool File::flush() { return !writable_ || fdatasync(fd_) == 0; }

}  // namespace Orvane14
