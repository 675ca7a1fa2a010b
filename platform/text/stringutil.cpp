/*
 * Splits a command line into words in a single pass, and cuts a byte stream into lines. The
 * splitter keeps two flags, one for being in a word and one for being in quotes. The line reader
 * takes bytes from a fixed buffer and refills it when it is used up, so a line may span several
 * reads.
 */
#include "platform/text/stringutil.h"

namespace Orvane14 {

Ref<TVector<Ref<String>>> StringUtil::split(const Ref<String>& text) {
  auto words = TVector<Ref<String>>::create();
  if (!text) return words;
  std::string word;
  bool inWord = false, quoted = false;
  std::string_view t = text->view();
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\\') {
      size_t run = 1;
      while (i + run < t.size() && t[i + run] == '\\') ++run;
      // Leaves i on the last backslash of the run, so that the next character is the one after it.
      i += run - 1;
      inWord = true;
      if (i + 1 < t.size() && t[i + 1] == '"') {
        // Before a quote, pairs of backslashes stand for one each; an odd one
        // left over makes the quote a character of the word.
        word.append(run / 2, '\\');
        // Three backslashes and a quote give one backslash and a literal quote. Two give one
        // backslash, and the quote is then handled in the next round as a group mark.
        if (run % 2) {
          word.push_back('"');
          ++i;
        }
      } else {
        word.append(run, '\\');
      }
    } else if (c == '"') {
      quoted = !quoted;
      // Set even if no character follows, so that an empty pair of quotes still yields a word.
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words->append(String::create(std::move(word)));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words->append(String::create(std::move(word)));
  return words;
}

Ref<CharReader> CharReader::create(Ref<InStrm> input) {
  if (!input) return nullptr;
  return Ref<CharReader>(new CharReader(std::move(input)));
}

bool CharReader::fill() {
  if (eof_) return false;
  len_ = in_->read(buf_, sizeof buf_);
  pos_ = 0;
  if (len_ == 0) eof_ = true;
  return len_ > 0;
}

Ref<String> CharReader::readLine() {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ == len_ && !fill()) break;
    any = true;
    char c = buf_[pos_++];
    if (c == '\n') return String::create(std::move(line));
    if (c != '\r') line.push_back(c);
  }
  // A last line without a line feed is still returned.
  return any ? String::create(std::move(line)) : nullptr;
}

}  // namespace Orvane14
