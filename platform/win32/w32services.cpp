/*
 * Plays a small KERNEL32 for code that looks functions up by name. A library service hands out the
 * library, the library hands out function addresses, and the functions work on the process's own
 * descriptors and recorded arguments. Console output is converted from code page 850 to UTF-8 on
 * its way out. The command line is rebuilt from separate words, quoted so that they can be split
 * apart again.
 */
#include "platform/win32/w32services.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/core/sys.h"

namespace Orvane14 {

namespace {

// Code page 850 bytes 0x80 to 0xFF as Unicode code points. A Windows
// console shows the program's bytes in that code page; a Linux terminal
// expects UTF-8, so WriteFile turns one into the other.
constexpr u16 kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Three bytes suffice because the table holds 16-bit code points. For example 0x00C7 becomes C3
// 87, and 0x2591 becomes E2 96 91.
void appendUtf8(std::string& out, u32 cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The standard handles point at these; any other handle is refused.
int stdFds[3] = {0, 1, 2};

// A handle is the address of an element of stdFds, so writeFile can recognise it by comparing
// pointers before it reads the descriptor through it.
W32Handle getStdHandle(u32 which) {
  switch (which) {
    case kW32StdInput: return &stdFds[0];
    case kW32StdOutput: return &stdFds[1];
    case kW32StdError: return &stdFds[2];
    default: return reinterpret_cast<W32Handle>(~std::uintptr_t{0});
  }
}

s32 writeFile(W32Handle handle, const void* buffer, u32 count, u32* written, void* /*overlapped*/) {
  if (written) *written = 0;
  // The comparison comes before the handle is dereferenced, as a caller may pass the all-ones
  // handle. The input handle is refused as well.
  if (handle != &stdFds[1] && handle != &stdFds[2]) return 0;
  if (!buffer && count) return 0;
  int fd = *static_cast<int*>(handle);
  auto bytes = static_cast<const u8*>(buffer);
  std::string text;
  text.reserve(count);
  for (u32 i = 0; i < count; ++i) appendUtf8(text, bytes[i] < 0x80 ? bytes[i] : kCp850[bytes[i] - 0x80]);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Written stays 0 here, even if part of the text has already gone out.
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Counts the caller's bytes, not the UTF-8 bytes: a single 0xB0 goes out as three bytes but is
  // reported as one.
  if (written) *written = count;
  return 1;
}

const char* getCommandLineA() {
  // Built at the first call and then kept, so the returned pointer stays good from call to call.
  static const std::string line = [] {
    Ref<String> l = w32CommandLine();
    return l->str();
  }();
  return line.c_str();
}

class Kernel32 : public W32Library {
 public:
  W32Proc function(const Ref<String>& name) override {
    if (!name) return nullptr;
    if (name->equals("GetCommandLineA")) return reinterpret_cast<W32Proc>(&getCommandLineA);
    if (name->equals("GetStdHandle")) return reinterpret_cast<W32Proc>(&getStdHandle);
    if (name->equals("WriteFile")) return reinterpret_cast<W32Proc>(&writeFile);
    return nullptr;
  }
};

class LibraryService : public W32LibraryService {
 public:
  Ref<W32Library> load(const Ref<String>& name) override {
    if (!name || Sys::info(Sys::kHostedOnWindows) == 0) return nullptr;
    if (!name->equalsIgnoreCase("KERNEL32.DLL")) return nullptr;
    return Ref<W32Library>(new Kernel32());
  }
};

}  // namespace

Ref<W32LibraryService> W32ServiceDirectory::createLibraryService() {
  return Ref<W32LibraryService>(new LibraryService());
}

std::string w32QuoteWord(std::string_view word) {
  // An empty word needs quotes or it would vanish from the line. Backslashes alone do not call for
  // quoting, since they are plain characters unless a quote follows.
  if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos) return std::string(word);
  // Backslashes count only in front of a quote: each one there is doubled,
  // and the quote itself gets one more.
  std::string out = "\"";
  // Backslashes are held back until the next character shows their meaning. One before a quote
  // comes out as three and the quote; one before a letter stays one.
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A word made of a, a blank, b and one backslash ends in two backslashes and the closing quote;
  // with one, that quote would be read as part of the word.
  out.append(backslashes * 2, '\\');  // they stand before the closing quote
  out.push_back('"');
  return out;
}

Ref<String> w32CommandLine() {
  std::string line;
  u32 n = Proc::argumentCount();
  for (u32 i = 0; i < n; ++i) {
    if (i) line.push_back(' ');
    Ref<String> w = Proc::argument(i);
    // A null argument is written as an empty quoted word, so the words after it keep their
    // positions.
    line += w32QuoteWord(w ? w->view() : std::string_view());
  }
  return String::create(std::move(line));
}

}  // namespace Orvane14
