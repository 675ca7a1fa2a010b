// The engine's levelled diagnostic log, one per process.
//
// A line of level L is written when L is at most the threshold. Each call of
// log() gives a printer of its own for one line; the line reaches the sink
// whole at its end, so lines of threads logging at once never mix.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/text/charprinter.h"

namespace Orvane14 {

enum LogLevel : s32 {
  kLogInfo = 1,
  kLogFatal = 2,
  kLogError = 3,
  kLogWarning = 4,
  kLogTrace = 5,
};

// Swallows a whole line whatever it is given, so that a call site can chain
// its line in one expression at every level.
class NullPrinter : public CharPrinter {
 public:
  static Ref<CharPrinter> create();
  CharPrinter& print(const char*) override { return *this; }
  CharPrinter& print(std::string_view) override { return *this; }
  CharPrinter& print(const Ref<String>&) override { return *this; }
  CharPrinter& print(char) override { return *this; }
  CharPrinter& print(bool) override { return *this; }
  CharPrinter& print(u32) override { return *this; }
  CharPrinter& print(s32) override { return *this; }
  CharPrinter& print(u64) override { return *this; }
  CharPrinter& print(s64) override { return *this; }
  CharPrinter& hex() override { return *this; }
  CharPrinter& endl() override { return *this; }
  CharPrinter& flush() override { return *this; }

 private:
  NullPrinter() : CharPrinter(nullptr) {}
};

class EngineLog : public virtual Object {
 public:
  static constexpr s32 kInitialThreshold = kLogError;

  static Ref<EngineLog> instance();

  // The printer for one line of `level`: a NullPrinter above the threshold,
  // else a printer that already holds the line prefix (levels with a name)
  // and writes the line at its end.
  Ref<CharPrinter> log(s32 level);
  void setLevel(s32 threshold) noexcept { threshold_.store(threshold, std::memory_order_relaxed); }
  s32 level() const noexcept { return threshold_.load(std::memory_order_relaxed); }
  // Sink 0 only: the following lines go to `stream`. Any other sink number
  // changes nothing and answers false.
  bool setOutput(s32 which, Ref<OutStrm> stream);

  // The name of a level, or null for a level without one.
  static const char* levelName(s32 level) noexcept;

 private:
  EngineLog();
  std::atomic<s32> threshold_{kInitialThreshold};
  std::mutex sinkMutex_;
  Ref<CharWriter> sink_;
};

// Shorthand for EngineLog::instance()->log(level).
inline Ref<CharPrinter> elog(s32 level) { return EngineLog::instance()->log(level); }

}  // namespace Orvane14
