/*
 * Opens a log file and wraps it in a stream that owns the descriptor and cuts writes at the limit.
 * The size is taken once on opening and then counted under a mutex, so bytes added through another
 * descriptor go unnoticed.
 */
#include "platform/log/filelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace Orvane14 {

namespace {

class LimitedFileStrm : public OutStrm {
 public:
  LimitedFileStrm(int fd, u64 size, u32 limit) : fd_(fd), size_(size), limit_(limit) {}
  ~LimitedFileStrm() override { ::close(fd_); }

  // Dropped bytes are not a failure of the caller's write: a full log keeps
  // the program going.
  u32 write(const void* buffer, u32 len) override {
    std::lock_guard<std::mutex> g(m_);
    // A file already past the limit leaves no room; the test keeps the unsigned subtraction from
    // wrapping.
    u64 room = size_ >= limit_ ? 0 : limit_ - size_;
    u32 n = static_cast<u32>(std::min<u64>(room, len));
    auto p = static_cast<const char*>(buffer);
    u32 done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<u32>(w);
    }
    size_ += done;
    // With limit 100 and size 90, a write of 30 stores 10 and answers 30; a failed write answers
    // the bytes stored.
    return done == n ? len : done;
  }

 private:
  std::mutex m_;
  int fd_;
  u64 size_;
  const u64 limit_;
};

}  // namespace

Ref<OutStrm> FileLog::out(const Ref<String>& name, bool append, u32 limit) {
  if (!name || name->isEmpty()) return NullOutStrm::create();
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(name->c_str(), flags, 0644);
  if (fd < 0) return NullOutStrm::create();
  struct stat st;
  u64 size = (fstat(fd, &st) == 0) ? static_cast<u64>(st.st_size) : 0;
  return Ref<OutStrm>(new LimitedFileStrm(fd, size, limit));
}

}  // namespace Orvane14
