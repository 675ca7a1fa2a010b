/*
 * Unpacks the program's build text and answers it line by line. init descrambles a stack copy of
 * the constant block, drops control characters, splits the text and appends the lines to one list
 * shared by the process, then prints the version dump. line, lineCount and languageCode read that
 * list, so init has to run first; nothing here locks it.
 */
#include "app/buildinfo.h"

#include <cstring>

#include "platform/stream/emb.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

// Made at build time from the build text (cmake/scramble.cmake).
extern const u8 kBuildBlock[kBuildBlockSize];
extern const u8 kBuildKey;
extern const u8 kBuildMultiplier;
extern const u8 kBuildMask;

namespace {

Ref<TList<Ref<String>>>& lines() {
  // Made on first use, so it does not depend on the order in which static objects are initialised.
  static Ref<TList<Ref<String>>> l = TList<Ref<String>>::create();
  return l;
}

}  // namespace

u8 descrambleByte(u8 byte, u8* key) {
  // Subtraction wraps at 256: byte 5 under key 10 gives 251. The next key depends on this plain
  // byte, so bytes must be decoded in order from the first.
  u8 d = static_cast<u8>(byte - *key);
  *key = static_cast<u8>(*key + kBuildMultiplier * (static_cast<u8>(~d) & kBuildMask));
  return d;
}

void descramble(u8* buffer, u8* key, u32 length) {
  for (u32 i = 0; i < length; ++i) {
    buffer[i] = descrambleByte(buffer[i], key);
    if (buffer[i] == 0) break;
  }
}

std::string stripControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The cast keeps characters above 127, which a signed char would make negative and so drop.
  for (char c : text)
    if (static_cast<u8>(c) >= 32 || c == '\n') out.push_back(c);
  return out;
}

std::vector<std::string> splitBuildLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

void BuildInfo::init() {
  u8 buffer[kBuildBlockSize];
  std::memcpy(buffer, kBuildBlock, sizeof buffer);
  u8 key = kBuildKey;
  descramble(buffer, &key, kBuildBlockSize);
  // descramble may reach the end without meeting a 0, and the string constructor below reads up to
  // one.
  buffer[kBuildBlockSize - 1] = 0;
  std::string text(reinterpret_cast<const char*>(buffer));
  // Empty lines are appended too, so that line numbers stay those of the text.
  for (std::string& l : splitBuildLines(stripControlCharacters(text))) lines()->append(String::create(std::move(l)));
  versionDump();
}

Ref<String> BuildInfo::line(u32 n) { return lines()->get(n); }

u32 BuildInfo::lineCount() { return lines()->count(); }

void BuildInfo::versionDump() {
  auto printLines = [](std::initializer_list<u32> which) {
    for (u32 n : which) {
      Ref<String> l = line(n);
      if (l && !l->isEmpty()) StdIO::stdOutPrinter()->print(l).endl();
    }
    StdIO::stdOutPrinter()->endl();
  };
  StdIO::stdOutPrinter()->print("Vortaly Version Info:").endl();
  printLines({10, 11, 13});
  printLines({0, 1, 2, 3});
  for (u32 i = 0; i < EmbFS::count(); ++i) {
    EmbFileInfo info;
    if (!EmbFS::info(i, &info) || !info.name) continue;
    if (!info.name->equalsIgnoreCase("vortaly.exe") && !info.name->equalsIgnoreCase("sparsalib.dll")) continue;
    Ref<CharPrinter> p = StdIO::stdOutPrinter();
    p->print("FileInfo = ").print(info.name->toUpper()).endl();
    p->print("year   = ").print(info.year).endl();
    p->print("month  = ").print(info.month).endl();
    p->print("day    = ").print(info.day).endl();
    p->print("hour   = ").print(info.hour).endl();
    p->print("minute = ").print(info.minute).endl();
    p->print("second = ").print(info.second).endl();
    p->print("size = ").print(info.size).endl();
  }
}

Ref<String> languageCodeOf(const Ref<String>& line) {
  static const struct {
    const char* word;
    const char* code;
  } kLanguages[] = {{"ENGLISH", "en"}, {"ITALIAN", "it"}, {"PORTUGUES", "pt"}, {"POLISH", "pl"}, {"FRAN", "fr"}};
  if (line) {
    Ref<String> upper = line->toUpper();
    // The first word found decides, and a part of a word is enough: "Portuguese" gives "pt".
    for (const auto& l : kLanguages)
      if (upper->find(std::string_view(l.word)) >= 0) return String::create(l.code);
  }
  return String::create("de");
}

Ref<String> languageCode() { return languageCodeOf(BuildInfo::line(12)); }

}  // namespace Orvane14
