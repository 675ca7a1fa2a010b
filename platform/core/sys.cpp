#include "platform/core/sys.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Orvane14 {

namespace {

std::atomic<int> closeSignals{0};
std::atomic<int> firstCloseSignal{0};
std::atomic<bool> handlersInstalled{false};
// Holds taken on the forced end, and whether one came while they were.
// Both sides store first and look second, so a forced end is never lost
// between a release and a signal on another thread.
std::atomic<int> forcedEndHolds{0};
std::atomic<bool> forcedEndWaiting{false};
constexpr int kForcedEndStatus = 128 + SIGINT;

std::mutex argMutex;
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}

extern "C" void onCloseSignal(int sig) {
  int none = 0;
  firstCloseSignal.compare_exchange_strong(none, sig);
  // A second interrupt ends the process at once, the user insists; under a
  // hold it ends the process when the hold is given back.
  if (closeSignals.fetch_add(1) > 0 && sig == SIGINT) {
    forcedEndWaiting.store(true);
    if (forcedEndHolds.load() == 0) _exit(kForcedEndStatus);
  }
}

void installHandlers() {
  if (handlersInstalled.exchange(true)) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onCloseSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

u32 envNumber(const char* name, u32 fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 0);
  return (end && *end == '\0') ? static_cast<u32>(n) : fallback;
}

bool commandLineMode() {
  std::lock_guard<std::mutex> g(argMutex);
  const auto& a = args();
  if (a.size() > 1) return true;
  if (a.empty()) return false;
  const std::string& prog = a[0];
  auto slash = prog.rfind('/');
  std::string base = slash == std::string::npos ? prog : prog.substr(slash + 1);
  return base == "vortaly-cl";
}

// The registered flushes: a fixed few places, filled at load, read at an
// end of the process.
constexpr u32 kEndFlushPlaces = 8;
std::atomic<void (*)()> endFlushes[kEndFlushPlaces];
std::atomic<u32> endFlushCount{0};

void flushLayerStreams() {
  const u32 n = std::min(endFlushCount.load(), kEndFlushPlaces);
  for (u32 i = 0; i < n; ++i)
    if (void (*flush)() = endFlushes[i].load()) flush();
}

}  // namespace

u32 Sys::info(u32 code) {
  switch (code) {
    case kTick: {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      u64 ms = static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
      return static_cast<u32>(ms);
    }
    case kTicksPerSecond:
      return 1000;
    case kBootFlags:
      // By default the boot system starts none of the ATA, SCSI and FireWire
      // driver programs: there is no hardware behind them here.
      return envNumber("VORTALY_BOOTFLAGS", 0x830);
    case kHostedOnWindows: {
      const char* host = std::getenv("VORTALY_HOST");
      return (host && std::strcmp(host, "boot") == 0) ? 0 : 1;
    }
    case kCommandLineMode:
      return commandLineMode() ? 1 : 0;
    default:
      return 0;
  }
}

u32 Sys::command(u32 code, u32 argument) {
  switch (code) {
    case kEndProcess:
      flushLayerStreams();
      _exit(static_cast<int>(argument & 0xFF));
    case kCloseRequest:
      installHandlers();
      return closeSignals.load() > 0 ? 1 : 0;
    case kCloseKey:
      flushLayerStreams();
      _exit(0);
    default:
      return 0;
  }
}

u32 Sys::closeSignal() {
  installHandlers();
  return static_cast<u32>(firstCloseSignal.load());
}

ForcedEndHold::ForcedEndHold() {
  installHandlers();
  forcedEndHolds.fetch_add(1);
}

ForcedEndHold::~ForcedEndHold() {
  if (forcedEndHolds.fetch_sub(1) == 1 && forcedEndWaiting.load()) {
    flushLayerStreams();
    _exit(kForcedEndStatus);
  }
}

bool ForcedEndHold::pending() { return forcedEndWaiting.load(); }

void Proc::init(int argc, char** argv) {
  {
    std::lock_guard<std::mutex> g(argMutex);
    auto& a = args();
    a.clear();
    for (int i = 0; i < argc; ++i) a.emplace_back(argv[i] ? argv[i] : "");
  }
  installHandlers();
}

bool Proc::addEndFlush(void (*flush)()) {
  if (!flush) return false;
  const u32 at = endFlushCount.fetch_add(1);
  if (at >= kEndFlushPlaces) return false;
  endFlushes[at].store(flush);
  return true;
}

void Proc::exit(u32 code) {
  flushLayerStreams();
  _exit(static_cast<int>(code));
}

u32 Proc::current() { return static_cast<u32>(getpid()); }

u32 Proc::argumentCount() {
  std::lock_guard<std::mutex> g(argMutex);
  return static_cast<u32>(args().size());
}

Ref<String> Proc::argument(u32 i) {
  std::lock_guard<std::mutex> g(argMutex);
  const auto& a = args();
  return i < a.size() ? String::create(std::string_view(a[i])) : nullptr;
}

void vectorIndexFault(u32 /*index*/, u32 /*count*/) { Proc::exit(1); }

}  // namespace Orvane14
