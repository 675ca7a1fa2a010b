// System information and commands, the process and the debug channel.
#pragma once

#include "platform/core/string.h"

namespace Orvane14 {

struct Sys {
  // Information codes.
  static constexpr u32 kTick = 0;             // millisecond tick, wraps at 32 bits
  static constexpr u32 kTicksPerSecond = 6;
  static constexpr u32 kBootFlags = 11;       // start flags of the boot system
  static constexpr u32 kHostedOnWindows = 40;
  static constexpr u32 kCommandLineMode = 0x20011;

  // Command codes.
  static constexpr u32 kEndProcess = 0x8002;  // never returns
  static constexpr u32 kCloseRequest = 0x8003;
  static constexpr u32 kCloseKey = 0x4000;
  static constexpr u32 kDriversStarted = 0x8013;

  static u32 info(u32 code);
  // kEndProcess ends the process with `argument` as its exit status.
  static u32 command(u32 code, u32 argument = 0);
  // Non-zero once the host asked the program to close (SIGINT, SIGTERM, SIGHUP).
  static bool closeRequested() { return command(kCloseRequest) != 0; }
  // The number of the first close signal that arrived, 0 before any: a run
  // that ends because of it exits with 128 + that number, as shells expect.
  static u32 closeSignal();
};

// A second interrupt ends the process at once, unless a hold is taken: then
// it ends the process when the last hold is given back. A change that must
// not be cut in half (the boot structures of a disk) runs under a hold.
class ForcedEndHold {
 public:
  ForcedEndHold();
  ~ForcedEndHold();
  ForcedEndHold(const ForcedEndHold&) = delete;
  ForcedEndHold& operator=(const ForcedEndHold&) = delete;

  // A forced end came while a hold was taken and waits for its release.
  static bool pending();
};

struct Proc {
  // Records the program's arguments and installs the close-request signal
  // handlers; called once by the real entry point.
  static void init(int argc, char** argv);
  // Flushes the layer's streams and ends the process with `code`.
  [[noreturn]] static void exit(u32 code);
  // The layers that keep process-wide streams (standard output, the debug
  // channel) register their flush here, once each, as the library loads;
  // every end of the process through this layer (exit, the end commands,
  // a forced end after a hold) runs them. Their order is not fixed, so each
  // flush stands on its own. False when the few places are taken.
  static bool addEndFlush(void (*flush)());
  static u32 current();
  static u32 argumentCount();
  static Ref<String> argument(u32 i);
};

}  // namespace Orvane14
