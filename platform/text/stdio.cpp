#include "platform/text/stdio.h"

#include <mutex>

#include "platform/core/sys.h"

namespace Orvane14 {

namespace {

struct StdOutState {
  std::mutex m;
  Ref<OutStrm> stream;
  Ref<CharWriter> writer;
};

StdOutState& state() {
  static StdOutState* s = [] {
    auto* st = new StdOutState;  // lives to the end of the process
    st->stream = FdOutStrm::create(1);
    st->writer = CharWriter::create(st->stream);
    return st;
  }();
  return *s;
}

// Whatever stands as standard output then is flushed at every end of the
// process.
[[maybe_unused]] const bool kFlushedAtEnd = Proc::addEndFlush([] {
  if (auto out = StdIO::stdOut()) out->flush();
});

}  // namespace

Ref<OutStrm> StdIO::stdOut() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.stream;
}

void StdIO::setStdOut(Ref<OutStrm> stream) {
  if (!stream) stream = FdOutStrm::create(1);
  Ref<CharWriter> writer = CharWriter::create(stream);
  auto& s = state();
  std::lock_guard<std::mutex> g(s.m);
  s.stream = std::move(stream);
  s.writer = std::move(writer);
}

Ref<CharPrinter> StdIO::stdOutPrinter() {
  auto& s = state();
  Ref<CharWriter> w;
  {
    std::lock_guard<std::mutex> g(s.m);
    w = s.writer;
  }
  return CharPrinter::create(std::move(w));
}

}  // namespace Orvane14
