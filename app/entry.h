// The program's entry: chooses command-line or windowed mode and prepares
// what both share (the wait for the boot system's input service and the
// log that becomes standard output).
#pragma once

#include "platform/core/types.h"

namespace Orvane14 {

// True when the program runs hosted on Windows; asked afresh each time.
bool isHostedOnWindows();

// On the boot system: waits for the input service's start-up marker (two
// probes, a second apart), then another one and a half seconds.
void waitInputService();

// The entry proper, called by the C++ entry after Proc::init. Command-line
// mode ends the process itself; windowed mode returns the process result.
int programMain();

// Creates the windowed application and builds its window, with the GUI
// lock held; defined by the window's own folder, above this one.
void startWindowedMode();

// Exit status of a mode this build cannot run.
inline constexpr int kExitNotAvailable = 2;

}  // namespace Orvane14
