// Standard output of the process, shared by every library.
#pragma once

#include "platform/text/charprinter.h"

namespace Orvane14 {

struct StdIO {
  // The current standard output stream (file descriptor 1 until changed).
  static Ref<OutStrm> stdOut();
  // Makes `stream` standard output; null restores file descriptor 1.
  static void setStdOut(Ref<OutStrm> stream);
  // A printer over standard output: a new printer each call over the one
  // shared writer, so that callers on different threads never share a line.
  static Ref<CharPrinter> stdOutPrinter();
};

}  // namespace Orvane14
