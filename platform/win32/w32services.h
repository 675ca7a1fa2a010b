// Windows library functions by name.
//
// Linux plays the Windows host, so the layer serves the one library the
// program looks up itself, "KERNEL32.DLL", with the console functions it
// needs: GetCommandLineA, GetStdHandle and WriteFile. On the boot-system
// road there is no Windows host and no library loads.
#pragma once

#include "platform/core/string.h"

namespace Orvane14 {

// A handle of the pseudo library; the invalid handle is all ones.
using W32Handle = void*;
// Function addresses are handed out in this neutral form and cast by the
// caller to the function's own type (below).
using W32Proc = void (*)();

// The signatures of the functions served, as the Windows host has them.
using W32GetCommandLineA = const char* (*)();
using W32GetStdHandle = W32Handle (*)(u32 which);  // -10 input, -11 output, -12 error
using W32WriteFile = s32 (*)(W32Handle handle, const void* buffer, u32 count, u32* written,
                             void* overlapped);

inline constexpr u32 kW32StdInput = static_cast<u32>(-10);
inline constexpr u32 kW32StdOutput = static_cast<u32>(-11);
inline constexpr u32 kW32StdError = static_cast<u32>(-12);

class W32Library : public virtual Object {
 public:
  // The function of that name (exact spelling), or null.
  virtual W32Proc function(const Ref<String>& name) = 0;
};

class W32LibraryService : public virtual Object {
 public:
  // The library of that name (any case), or null when there is none.
  virtual Ref<W32Library> load(const Ref<String>& name) = 0;
};

struct W32ServiceDirectory {
  static Ref<W32LibraryService> createLibraryService();
};

// The command line that GetCommandLineA answers, built from the words
// recorded by Proc::init: words joined with blanks, a word that is empty or
// holds a blank, a tab or a double quote written in double quotes, with the
// host's backslash rule for quotes (StringUtil::split reads it back word
// for word).
Ref<String> w32CommandLine();
// One word in the form above.
std::string w32QuoteWord(std::string_view word);

}  // namespace Orvane14
