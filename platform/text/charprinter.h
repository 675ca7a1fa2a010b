// Text output: a character layer over a byte stream and printers of text
// and numbers on top of it.
//
// A printer collects one line and hands it to its writer whole at the end
// of the line, and the writer puts each piece it is given into its stream in
// one locked write: lines of different threads never interleave, however
// many printers share a writer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/string.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

class CharWriter : public virtual Object {
 public:
  static Ref<CharWriter> create(Ref<OutStrm> stream);
  // Writes the characters in one piece; false when the stream refused them.
  bool write(std::string_view text);
  bool flush();
  Ref<OutStrm> stream() const { return stream_; }

 private:
  explicit CharWriter(Ref<OutStrm> s) : stream_(std::move(s)) {}
  Ref<OutStrm> stream_;
  std::mutex m_;
};

class CharPrinter : public virtual Object {
 public:
  static Ref<CharPrinter> create(Ref<CharWriter> writer);
  ~CharPrinter() override;

  virtual CharPrinter& print(const char* text);
  virtual CharPrinter& print(std::string_view text);
  virtual CharPrinter& print(const Ref<String>& text);
  virtual CharPrinter& print(char c);
  virtual CharPrinter& print(bool b);  // "true" or "false"
  virtual CharPrinter& print(u32 n);
  virtual CharPrinter& print(s32 n);
  virtual CharPrinter& print(u64 n);
  virtual CharPrinter& print(s64 n);
  // The next number only is printed in hexadecimal (upper-case digits, no
  // prefix; a signed number as its two's complement).
  virtual CharPrinter& hex();
  // Ends the line and passes it on.
  virtual CharPrinter& endl();
  // Passes on what the current line holds so far.
  virtual CharPrinter& flush();

 protected:
  explicit CharPrinter(Ref<CharWriter> writer) : writer_(std::move(writer)) {}
  // Hands the collected text on; the string printer keeps it instead.
  virtual void emit(std::string& text);
  bool takeHex() noexcept { bool h = hexNext_; hexNext_ = false; return h; }

  std::string line_;

 private:
  template <class U>
  CharPrinter& printUnsigned(U n, bool hexDigits);

  Ref<CharWriter> writer_;
  bool hexNext_ = false;
};

// A printer into a string.
class StringPrinter : public CharPrinter {
 public:
  static Ref<StringPrinter> create();
  ~StringPrinter() override;
  // Everything printed so far, the unfinished line included.
  Ref<String> string() const;

 protected:
  void emit(std::string& text) override;

 private:
  StringPrinter() : CharPrinter(nullptr) {}
  std::string text_;
};

}  // namespace Orvane14
