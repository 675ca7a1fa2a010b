// The C++ entry: the layer records the arguments and installs its signal
// handlers before anything of the program runs; then the window layer runs
// the program's entry and, when it showed a window, the loop.
#include "app/entry.h"
#include "platform/core/sys.h"
#include "platform/gui/win.h"

int main(int argc, char** argv) {
  Orvane14::Proc::init(argc, argv);
  return Orvane14::App::main(Orvane14::programMain);
}
