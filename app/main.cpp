// The C++ entry: the layer records the arguments and installs its signal
// handlers before anything of the program runs.
#include "app/entry.h"
#include "platform/core/sys.h"

int main(int argc, char** argv) {
  Orvane14::Proc::init(argc, argv);
  return Orvane14::programMain();
}
