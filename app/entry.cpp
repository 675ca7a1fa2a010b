#include "app/entry.h"

#include "app/commandline.h"
#include "app/console.h"
#include "platform/core/sys.h"
#include "platform/core/thread.h"
#include "platform/filesys/file.h"
#include "platform/gui/win.h"
#include "platform/log/filelog.h"
#include "platform/stream/debug.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

bool isHostedOnWindows() { return Sys::info(Sys::kHostedOnWindows) != 0; }

void waitInputService() {
  Ref<String> marker = String::create("/logs/platinput.init.log");
  for (int probe = 0; probe < 2; ++probe) {
    Thd::sleep(1000);
    if (File::open(marker, false)) break;
  }
  Thd::sleep(1500);
}

int programMain() {
  if (!isHostedOnWindows()) waitInputService();

  StdIO::setStdOut(FileLog::out(String::create("vortaly.log"), false, 0x100000));
  StdIO::stdOutPrinter()->print(" main = ").hex().print(static_cast<u64>(reinterpret_cast<uintptr_t>(&programMain))).endl();

  if (Sys::info(Sys::kCommandLineMode) != 0) {
    // From here on the diagnostics of command-line mode go to the debug
    // channel, never into the log.
    StdIO::setStdOut(Debug::out());
    bindConsole();
    Ref<CommandLineApp> app = CommandLineApp::create();
    app->run();
    app->execute();
  }

  // Windowed mode: the application builds its window and returns; the
  // window layer runs the loop once this entry has returned.
  App::Guard gui;
  startWindowedMode();
  return 0;
}

}  // namespace Orvane14
