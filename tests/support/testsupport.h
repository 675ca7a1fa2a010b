// Helpers shared by the test suites: temporary directories, running the
// field's tools, and fixture disks built at test time.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR, removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command; answers its exit status and, when `out` is given,
// its standard output.
int run(const std::string& command, std::string* out = nullptr);

// Quotes a word for the shell.
std::string shellQuote(const std::string& s);

// The source tree (for scripts such as the fixture builder).
std::string sourceDir();

// Reads or writes a whole host file.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& content);

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace testsupport

#include <algorithm>
#include <mutex>

#include "platform/stream/stream.h"

namespace testsupport {

// An output stream that keeps what it is given; safe for several writers.
class CaptureStrm : public Orvane14::OutStrm {
 public:
  static Orvane14::Ref<CaptureStrm> create() { return Orvane14::Ref<CaptureStrm>(new CaptureStrm()); }
  Orvane14::u32 write(const void* buffer, Orvane14::u32 len) override {
    std::lock_guard<std::mutex> g(m_);
    text_.append(static_cast<const char*>(buffer), len);
    ++writes_;
    return len;
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(m_);
    return text_;
  }
  size_t writes() const {
    std::lock_guard<std::mutex> g(m_);
    return writes_;
  }

 private:
  CaptureStrm() = default;
  mutable std::mutex m_;
  std::string text_;
  size_t writes_ = 0;
};

// An input stream over a string, handing out at most `chunk` bytes a read.
class StringInStrm : public Orvane14::InStrm {
 public:
  static Orvane14::Ref<StringInStrm> create(std::string text, Orvane14::u32 chunk = 0xFFFFFFFF) {
    return Orvane14::Ref<StringInStrm>(new StringInStrm(std::move(text), chunk));
  }
  Orvane14::u32 read(void* buffer, Orvane14::u32 len) override {
    size_t n = std::min<size_t>({len, chunk_, text_.size() - pos_});
    text_.copy(static_cast<char*>(buffer), n, pos_);
    pos_ += n;
    ++reads_;
    return static_cast<Orvane14::u32>(n);
  }
  size_t reads() const { return reads_; }

 private:
  StringInStrm(std::string t, Orvane14::u32 chunk) : text_(std::move(t)), chunk_(chunk) {}
  std::string text_;
  size_t pos_ = 0;
  Orvane14::u32 chunk_;
  size_t reads_ = 0;
};

}  // namespace testsupport
