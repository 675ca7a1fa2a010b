/*
 * Collects text and formatted numbers in a line held by each printer, then hands that line through
 * emit() to a writer, which passes it to its stream under a mutex. endl() and flush() trigger
 * this, and the destructor sends what is left. StringPrinter overrides emit() to gather the text
 * in memory. The line and the hex switch have no lock, so threads may share a writer but not a
 * printer.
 */
#include "platform/text/charprinter.h"

#include <charconv>

namespace Orvane14 {

Ref<CharWriter> CharWriter::create(Ref<OutStrm> stream) {
  if (!stream) stream = NullOutStrm::create();
  return Ref<CharWriter>(new CharWriter(std::move(stream)));
}

bool CharWriter::write(std::string_view text) {
  if (text.empty()) return true;
  std::lock_guard<std::mutex> g(m_);
  return stream_->write(text.data(), static_cast<u32>(text.size())) == text.size();
}

bool CharWriter::flush() {
  std::lock_guard<std::mutex> g(m_);
  return stream_->flush();
}

Ref<CharPrinter> CharPrinter::create(Ref<CharWriter> writer) {
  if (!writer) writer = CharWriter::create(nullptr);
  return Ref<CharPrinter>(new CharPrinter(std::move(writer)));
}

// Text that never saw its line end still reaches the stream.
CharPrinter::~CharPrinter() {
  // Goes straight to the writer, since a virtual call from a destructor would not reach an
  // override in a derived class.
  if (!line_.empty() && writer_) writer_->write(line_);
}

CharPrinter& CharPrinter::print(const char* text) {
  if (text) line_.append(text);
  return *this;
}

CharPrinter& CharPrinter::print(std::string_view text) {
  line_.append(text);
  return *this;
}

CharPrinter& CharPrinter::print(const Ref<String>& text) {
  if (text) line_.append(text->view());
  return *this;
}

CharPrinter& CharPrinter::print(char c) {
  line_.push_back(c);
  return *this;
}

CharPrinter& CharPrinter::print(bool b) {
  line_.append(b ? "true" : "false");
  return *this;
}

template <class U>
CharPrinter& CharPrinter::printUnsigned(U n, bool hexDigits) {
  // The longest result is a u64 in decimal with 20 digits, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n, hexDigits ? 16 : 10);
  for (char* p = buf; p < r.ptr; ++p)
    if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
  line_.append(buf, r.ptr);
  return *this;
}

CharPrinter& CharPrinter::print(u32 n) { return printUnsigned(n, takeHex()); }
CharPrinter& CharPrinter::print(u64 n) { return printUnsigned(n, takeHex()); }

CharPrinter& CharPrinter::print(s32 n) {
  if (takeHex()) return printUnsigned(static_cast<u32>(n), true);
  if (n < 0) {
    line_.push_back('-');
    // Negating as unsigned avoids signed overflow: -2147483648 becomes 2147483648, which no s32
    // can hold.
    return printUnsigned(0u - static_cast<u32>(n), false);
  }
  return printUnsigned(static_cast<u32>(n), false);
}

CharPrinter& CharPrinter::print(s64 n) {
  if (takeHex()) return printUnsigned(static_cast<u64>(n), true);
  if (n < 0) {
    line_.push_back('-');
    return printUnsigned(u64{0} - static_cast<u64>(n), false);
  }
  return printUnsigned(static_cast<u64>(n), false);
}

CharPrinter& CharPrinter::hex() {
  hexNext_ = true;
  return *this;
}

CharPrinter& CharPrinter::endl() {
  line_.push_back('\n');
  emit(line_);
  // Cleared whether or not the write succeeded, so refused text is not sent again.
  line_.clear();
  return *this;
}

CharPrinter& CharPrinter::flush() {
  emit(line_);
  line_.clear();
  return *this;
}

void CharPrinter::emit(std::string& text) {
  if (writer_) writer_->write(text);
}

Ref<StringPrinter> StringPrinter::create() { return Ref<StringPrinter>(new StringPrinter()); }

// There is no writer to receive the unfinished line, so it is dropped.
StringPrinter::~StringPrinter() { line_.clear(); }

Ref<String> StringPrinter::string() const { return String::create(text_ + line_); }

void StringPrinter::emit(std::string& text) { text_.append(text); }

}  // namespace Orvane14
