/*
 * Builds log lines: log() tests the level against the threshold, copies the sink reference under
 * the mutex and formats the prefix outside it, while setOutput() swaps the sink under the same
 * mutex.
 */
#include "engine/enginelog.h"

#include "platform/core/sys.h"
#include "platform/core/thread.h"
#include "platform/stream/debug.h"

namespace Orvane14 {

Ref<CharPrinter> NullPrinter::create() { return Ref<CharPrinter>(new NullPrinter()); }

EngineLog::EngineLog() : sink_(CharWriter::create(Debug::out())) {}

Ref<EngineLog> EngineLog::instance() {
  // Created on first use and kept for the life of the process.
  static EngineLog* log = [] {
    auto* l = new EngineLog();
    // This count belongs to the static pointer, so callers dropping their Refs cannot destroy the
    // log.
    l->incRef();
    return l;
  }();
  return Ref<EngineLog>(log);
}

const char* EngineLog::levelName(s32 level) noexcept {
  switch (level) {
    case kLogInfo: return "INFO";
    case kLogFatal: return "FATAL";
    case kLogError: return "ERROR";
    case kLogWarning: return "WARNING";
    case kLogTrace: return "TRACE";
    default: return nullptr;
  }
}

Ref<CharPrinter> EngineLog::log(s32 level) {
  // At the initial threshold of 3, level 4 is swallowed here, while level 0 passes and gets no
  // prefix.
  if (level > threshold_.load(std::memory_order_relaxed)) return NullPrinter::create();
  Ref<CharWriter> sink;
  {
    std::lock_guard<std::mutex> g(sinkMutex_);
    sink = sink_;
  }
  Ref<CharPrinter> p = CharPrinter::create(std::move(sink));
  if (const char* name = levelName(level)) {
    p->print('[').print(Sys::info(Sys::kTick)).print(' ');
    p->hex().print(Proc::current()).print(':').hex().print(Thd::current());
    p->print(' ').print(name).print("] ");
  }
  return p;
}

bool EngineLog::setOutput(s32 which, Ref<OutStrm> stream) {
  if (which != 0) return false;
  Ref<CharWriter> w = CharWriter::create(std::move(stream));
  // A printer already handed out keeps its reference to the old sink; later log() calls pick up
  // the new one.
  std::lock_guard<std::mutex> g(sinkMutex_);
  sink_ = std::move(w);
  return true;
}

}  // namespace Orvane14
