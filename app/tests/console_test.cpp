// The console of command-line mode: the bytes that reach the terminal, the
// host's console functions and the command line's words.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "app/console.h"
#include "platform/core/sys.h"
#include "platform/text/stringutil.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Filled by captureWrite and never emptied by it, so a test clears it before each write it wants
// to judge alone.
std::string handedOver;
// Takes the place of the host's WriteFile: it keeps the bytes, reports all of them as written and
// returns nonzero for success. The handle is ignored, which is why the stream can be created with
// a null one.
s32 captureWrite(W32Handle, const void* buffer, u32 count, u32* written, void*) {
  handedOver.append(static_cast<const char*>(buffer), count);
  *written = count;
  return 1;
}

// Handles code points up to 0x7FF, enough for Latin-1. For 0xE9 the lead byte is 0xC0 | 3 = 0xC3
// and the second is 0x80 | 0x29 = 0xA9.
std::string utf8(u32 cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

Ref<W32Library> kernel32() {
  return W32ServiceDirectory::createLibraryService()->load(String::create("KERNEL32.DLL"));
}

}  // namespace

TEST(Console, BytesHandedToTheHostAreCodePage850) {
  struct Case {
    u8 latin1, cp850;
  } cases[] = {
      {'A', 'A'},   {'\n', '\n'}, {0xE9, 0x82}, {0xC4, 0x8E}, {0xDF, 0xE1}, {0xFF, 0x98}, {0xA0, 0xFF},
      {0xA2, 0xBD}, {0xA4, 0xCF}, {0xA5, 0xBE}, {0xA6, 0xDD}, {0xA7, 0xF5}, {0xAD, 0xF0}, {0xB7, 0xFA},
      {0xDE, 0xE8}, {0xFE, 0xE7}, {0x80, '?'},  {0x85, '?'},  {0x9F, '?'},
  };
  Ref<ConsoleStream> s = ConsoleStream::create(captureWrite, nullptr);
  for (const Case& c : cases) {
    handedOver.clear();
    EXPECT_EQ(s->write(&c.latin1, 1), 1u);
    EXPECT_EQ(handedOver, std::string(1, static_cast<char>(c.cp850))) << std::hex << unsigned(c.latin1);
  }
  // The caller's bytes stay as they were.
  char text[] = "\xE9t\xE9";
  handedOver.clear();
  EXPECT_EQ(s->write(text, 3), 3u);
  EXPECT_STREQ(text, "\xE9t\xE9");
  // Both accented bytes are converted and the plain letter between them is kept, in a single
  // write.
  EXPECT_EQ(handedOver, "\x82t\x82");

  // A progress line goes out without its end and is written over in place.
  Ref<CharPrinter> p = CharPrinter::create(CharWriter::create(s));
  handedOver.clear();
  p->print("\rProgress = ").print(u32{5}).print(" %").flush();
  EXPECT_EQ(handedOver, "\rProgress = 5 %");
}

TEST(Console, LatinOneReachesDescriptorOneAsUtf8) {
  Ref<W32Library> k = kernel32();
  ASSERT_TRUE(k);
  // function() gives an untyped address, so the cast has to name the signature that the host
  // function really has.
  auto writeFile = reinterpret_cast<W32WriteFile>(k->function(String::create("WriteFile")));
  auto getStdHandle = reinterpret_cast<W32GetStdHandle>(k->function(String::create("GetStdHandle")));
  ASSERT_TRUE(writeFile && getStdHandle);
  Ref<ConsoleStream> s = ConsoleStream::create(writeFile, getStdHandle(kW32StdOutput));

  std::string input, want;
  for (u32 b = 0x20; b < 0x100; ++b) {
    // DEL is left out of the sweep, as are the control characters below 0x20; only CR and LF are
    // added at the end.
    if (b == 0x7F) continue;
    input.push_back(static_cast<char>(b));
    // 0x80 to 0x9F have no counterpart in code page 850 and arrive as question marks. The rest
    // must survive the way through code page 850 to UTF-8 unchanged.
    want += (b >= 0x80 && b < 0xA0) ? std::string("?") : utf8(b);
  }
  input += "\r\n";
  want += "\r\n";

  testsupport::TempDir dir;
  std::string path = dir.file("fd1");
  // Empties the C buffer first, or text already waiting there could land in the file once
  // descriptor 1 is redirected.
  fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  // No check stands between the two dup2 calls: its message would go into the file, and an early
  // return would leave descriptor 1 redirected.
  u32 n = s->write(input.data(), static_cast<u32>(input.size()));
  dup2(saved, 1);
  close(saved);
  // The count is in the caller's bytes, not in those that reach the file: 225 go in, while the
  // UTF-8 text has 321.
  EXPECT_EQ(n, input.size());
  std::string got = testsupport::readFile(path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find('\0'), std::string::npos);

  // Only the output and error handles write.
  u32 written = 7;
  EXPECT_EQ(writeFile(getStdHandle(kW32StdInput), "x", 1, &written, nullptr), 0);
  // It started at 7, so the 0 must come from the failed call itself.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(writeFile(getStdHandle(0), "x", 1, &written, nullptr), 0);
}

// The library's name matches in any case, a function's name only exactly as spelled.
TEST(Console, TheLibraryAndItsFunctionsByName) {
  Ref<W32LibraryService> service = W32ServiceDirectory::createLibraryService();
  EXPECT_TRUE(service->load(String::create("kernel32.dll")));
  EXPECT_FALSE(service->load(String::create("USER32.DLL")));
  Ref<W32Library> k = kernel32();
  for (const char* f : {"GetCommandLineA", "WriteFile", "GetStdHandle"}) EXPECT_TRUE(k->function(String::create(f))) << f;
  EXPECT_FALSE(k->function(String::create("getcommandlinea")));
  EXPECT_FALSE(k->function(String::create("ReadFile")));
  // The service was created before this change, so the refusal below shows that the host is looked
  // up at each load and not once at creation.
  testsupport::ScopedEnv boot("VORTALY_HOST", "boot");
  EXPECT_FALSE(service->load(String::create("KERNEL32.DLL")));  // no Windows host on the boot system
}

// A round trip: the words go in through Proc::init, w32CommandLine joins them into one line and
// split must take it apart again. Empty words, tabs, quotes and backslashes before a quote or at a
// word's end are where the quoting could lose something.
TEST(Console, TheCommandLineGivesTheWordsBack) {
  const std::vector<std::string> cases[] = {
      {"vortaly", "-MODE:D2D", "-SRCDRV:0"},
      {"/opt/my tools/vortaly-cl", "-DSTDIR:my images", "\tlead", "trail\t", "", "-DSTIMG:"},
      {"vortaly", "q\"uote", "\"", "\"\"", "back\\slash", "C:\\x\\y\\", "\\\"", "\\\\\"", "a\\\\b c\\"},
      {"vortaly", "8bit \xE9\xFF\x80", "-x:\"quoted value\"", "  ", "\\"},
  };
  for (const auto& argvWords : cases) {
    std::vector<char*> argv;
    // argv needs writable characters, so the row is copied. The pointers lead into this copy,
    // which must stay unchanged and alive until the words are compared.
    std::vector<std::string> store = argvWords;
    for (auto& w : store) argv.push_back(w.data());
    Proc::init(static_cast<int>(argv.size()), argv.data());
    Ref<TVector<Ref<String>>> words = StringUtil::split(w32CommandLine());
    // Stops on a wrong count, since the loop below indexes the expected words by the number that
    // split returned.
    ASSERT_EQ(words->count(), argvWords.size()) << w32CommandLine()->str();
    for (u32 i = 0; i < words->count(); ++i) EXPECT_EQ(words->at(i)->str(), argvWords[i]) << w32CommandLine()->str();
  }
  // Drops the arguments of the last row, whose strings are gone by now, so that no later test sees
  // them.
  Proc::init(0, nullptr);
}
