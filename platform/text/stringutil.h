// Splitting text into words, and reading text lines from a stream.
#pragma once

#include <string>

#include "platform/core/containers.h"
#include "platform/core/string.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

struct StringUtil {
  // Words separated by blanks and tabs. A double quote starts or ends a
  // group in which blanks belong to the word; the quotes themselves are
  // dropped, so `-DSTDIR:"my images"` is one word and `""` an empty one.
  // Backslashes are plain characters except in front of a quote, where
  // each pair stands for one backslash and an odd one left over makes the
  // quote part of the word (`a\"b` is the word a"b), as a Windows host
  // reads its command line.
  static Ref<TVector<Ref<String>>> split(const Ref<String>& text);
};

// Lines of a text stream: split at line feeds, carriage returns dropped.
class CharReader : public virtual Object {
 public:
  static Ref<CharReader> create(Ref<InStrm> input);
  // The next line, or null when the stream has no more.
  Ref<String> readLine();

 private:
  explicit CharReader(Ref<InStrm> in) : in_(std::move(in)) {}
  bool fill();
  Ref<InStrm> in_;
  char buf_[4096];
  u32 pos_ = 0;
  u32 len_ = 0;
  bool eof_ = false;
};

}  // namespace Orvane14
