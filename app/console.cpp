/*
 * Gives command-line mode one process-wide printer and one word list, both built from the host's
 * own console functions. bindConsole looks up three KERNEL32 functions and fills a single shared
 * state object; the accessors read that state and, while it is empty, answer with a discarding
 * printer or with no words. Printed text passes through the printer into ConsoleStream, which
 * converts a copy byte by byte before handing it to the host.
 */
#include "app/console.h"

#include <vector>

#include "platform/core/sys.h"
#include "platform/text/stringutil.h"

namespace Orvane14 {

namespace {

// Latin-1 0xA0 to 0xFF in code page 850, which holds every one of them.
constexpr u8 kLatin1To850[96] = {
    0xFF, 0xAD, 0xBD, 0x9C, 0xCF, 0xBE, 0xDD, 0xF5, 0xF9, 0xB8, 0xA6, 0xAE, 0xAA, 0xF0, 0xA9, 0xEE,
    0xF8, 0xF1, 0xFD, 0xFC, 0xEF, 0xE6, 0xF4, 0xFA, 0xF7, 0xFB, 0xA7, 0xAF, 0xAC, 0xAB, 0xF3, 0xA8,
    0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80, 0xD4, 0x90, 0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8,
    0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x9E, 0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE8, 0xE1,
    0x85, 0xA0, 0x83, 0xC6, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0xD0, 0xA4, 0x95, 0xA2, 0x93, 0xE4, 0x94, 0xF6, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0xEC, 0xE7, 0x98,
};

struct ConsoleState {
  Ref<CharPrinter> printer;
  Ref<TVector<Ref<String>>> words;
};

// The state is built at its first use, so a caller that runs early still finds it constructed.
ConsoleState& console() {
  static ConsoleState s;
  return s;
}

[[noreturn]] void noConsole() {
  static const char kLine[] =
      "vortaly: this system offers no console for the command line; start the program without "
      "arguments\n";
  FdOutStrm::create(2)->write(kLine, sizeof kLine - 1);
  Sys::command(Sys::kEndProcess, 2);
  Proc::exit(2);  // not reached
}

}  // namespace

u8 consoleByte(u8 latin1) {
  if (latin1 < 0x80) return latin1;
  if (latin1 < 0xA0) return '?';
  // The table starts at 0xA0, so 0xE9 reads entry 73, which is 0x82.
  return kLatin1To850[latin1 - 0xA0];
}

Ref<ConsoleStream> ConsoleStream::create(W32WriteFile writeFile, W32Handle handle) {
  if (!writeFile) return nullptr;
  return Ref<ConsoleStream>(new ConsoleStream(writeFile, handle));
}

// The conversion works on a copy because the caller's buffer is const. One byte in gives one byte
// out, so the host's count is also a count of the caller's bytes. A failed call answers 0.
u32 ConsoleStream::write(const void* buffer, u32 len) {
  if (len == 0) return 0;
  auto in = static_cast<const u8*>(buffer);
  std::vector<u8> copy(in, in + len);
  for (u8& b : copy) b = consoleByte(b);
  u32 written = 0;
  if (!writeFile_(handle_, copy.data(), len, &written, nullptr)) return 0;
  return written;
}

void bindConsole() {
  Ref<W32LibraryService> service = W32ServiceDirectory::createLibraryService();
  Ref<W32Library> kernel = service ? service->load(String::create("KERNEL32.DLL")) : nullptr;
  if (!kernel) noConsole();
  auto getCommandLine = reinterpret_cast<W32GetCommandLineA>(kernel->function(String::create("GetCommandLineA")));
  auto writeFile = reinterpret_cast<W32WriteFile>(kernel->function(String::create("WriteFile")));
  auto getStdHandle = reinterpret_cast<W32GetStdHandle>(kernel->function(String::create("GetStdHandle")));
  // All three functions are tested before the shared state is touched, so it is never left half
  // filled.
  if (!getCommandLine || !writeFile || !getStdHandle) noConsole();

  ConsoleState& s = console();
  s.printer = CharPrinter::create(CharWriter::create(ConsoleStream::create(writeFile, getStdHandle(kW32StdOutput))));
  const char* line = getCommandLine();
  s.words = StringUtil::split(String::create(line ? line : ""));
}

Ref<CharPrinter> consolePrinter() {
  ConsoleState& s = console();
  // The discarding printer is stored, and bindConsole later replaces it; a caller that kept the
  // earlier reference goes on discarding.
  if (!s.printer) s.printer = CharPrinter::create(CharWriter::create(NullOutStrm::create()));
  return s.printer;
}

u32 argumentCount() {
  const ConsoleState& s = console();
  return s.words ? s.words->count() : 0;
}

Ref<String> argument(u32 i) {
  ConsoleState& s = console();
  if (!s.words) s.words = TVector<Ref<String>>::create();
  return s.words->at(i);  // past the count ends the process, as every vector does
}

}  // namespace Orvane14
