// The console of command-line mode: the host's standard output reached
// through its console functions, and the words of the command line.
#pragma once

#include "platform/core/containers.h"
#include "platform/stream/stream.h"
#include "platform/text/charprinter.h"
#include "platform/win32/w32services.h"

namespace Orvane14 {

// Writes through the host's WriteFile. The program's texts are Latin-1;
// the console shows code page 850, so every byte from 0x80 on is turned
// into the 850 byte of the same character first.
class ConsoleStream : public OutStrm {
 public:
  static Ref<ConsoleStream> create(W32WriteFile writeFile, W32Handle handle);
  // Answers the bytes the host took.
  u32 write(const void* buffer, u32 len) override;

 private:
  ConsoleStream(W32WriteFile w, W32Handle h) : writeFile_(w), handle_(h) {}
  W32WriteFile writeFile_;
  W32Handle handle_;
};

// The code page 850 byte of a Latin-1 byte. Bytes below 0x80 stay; the
// Latin-1 control codes 0x80 to 0x9F, which 850 cannot show, become '?'.
u8 consoleByte(u8 latin1);

// Looks up the console functions of "KERNEL32.DLL" and sets up the console
// printer and the argument words. When the host has no such functions (the
// boot system) the process ends with a line on standard error and status 2.
void bindConsole();

// The printer of the console; one that discards before bindConsole.
Ref<CharPrinter> consolePrinter();
// The command line's words; word 0 is the program.
u32 argumentCount();
Ref<String> argument(u32 i);

}  // namespace Orvane14
