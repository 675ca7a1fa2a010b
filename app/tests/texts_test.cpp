// The text catalogue, the build information and the language rule.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/buildinfo.h"
#include "app/texttable.h"
#include "platform/ini/inifile.h"
#include "platform/text/stdio.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

Ref<TextTable> tableOf(const std::string& text, const char* language) {
  static testsupport::TempDir dir;
  static int n = 0;
  std::string path = dir.file("catalogue" + std::to_string(n++) + ".txt");
  testsupport::writeFile(path, text);
  return TextTable::create(String::create(path), String::create(language));
}

}  // namespace

TEST(TextTable, TextsByNumberWithEnglishAsFallback) {
  const std::string cat =
      "[en]\n"
      "0 = \",\"\n"
      "1 = \"Back\"\n"
      "2 = \"Next\"\n"
      "3 = x\n"            // one character: empty
      "5 = \"  padded \"\n"  // 4 is missing: 5 keeps its number
      "007 = \"spelled oddly\"\n"
      "name = \"not a number\"\n"
      "[de]\n"
      "1 = \"Zur\xFC" "ck\"\n"
      "6 = \"nur deutsch\"\n";
  struct Case {
    const char* language;
    u32 id;
    const char* text;
  } cases[] = {
      {"de", 0, ","},           {"de", 1, "Zur\xFC" "ck"}, {"de", 2, "Next"},
      {"en", 1, "Back"},        {"en", 3, ""},             {"en", 4, ""},
      {"en", 5, "  padded "},   {"en", 6, ""},             {"de", 6, "nur deutsch"},
      {"fr", 2, "Next"},        {"en", 7, "<undefined>"},  {"en", 0xFFFFFFFFu, "<undefined>"},
  };
  for (const Case& c : cases) {
    Ref<TextTable> t = tableOf(cat, c.language);
    EXPECT_EQ(t->count(), 7u);
    EXPECT_EQ(t->text(c.id)->str(), c.text) << c.language << " " << c.id;
  }
  // A catalogue that cannot be read gives an empty table.
  Ref<TextTable> none = TextTable::create(String::create("/nonexistent/catalogue.txt"), String::create("en"));
  EXPECT_EQ(none->count(), 0u);
  EXPECT_EQ(none->text(0)->str(), "<undefined>");
  // Numbers past the bound are not read, so they cannot make the table huge.
  EXPECT_EQ(tableOf("[en]\n99999999 = \"x\"\n1 = \"a\"\n", "en")->count(), 2u);
}

TEST(TextTable, TheShippedCatalogueIsWholeAndQuoted) {
  // Read the way the program reads it: by its embedded name.
  Ref<IniFile> ini = IniFile::create(String::create("vortaly.i18n.txt"));
  ASSERT_TRUE(ini);
  for (u32 s = 0; s < ini->sectionCount(); ++s) {
    std::string section = ini->sectionName(s)->str();
    u32 keys = ini->keyCount(section);
    for (u32 k = 0; k < keys; ++k) {
      // Keys 0, 1, 2 ... in order, no gap, no repeat.
      EXPECT_EQ(ini->keyAt(section, k)->str(), std::to_string(k)) << section;
      Ref<String> v = ini->value(section, std::to_string(k));
      ASSERT_TRUE(v && v->length() >= 2) << section << " " << k;
      EXPECT_TRUE(v->at(0) == '"' && v->at(v->length() - 1) == '"') << section << " " << k;
    }
    if (section == "en") {
      EXPECT_EQ(keys, 696u);
    }
  }
  Ref<TextTable> t = TextTable::create(String::create("vortaly.i18n.txt"), String::create("en"));
  EXPECT_EQ(t->count(), 696u);
  // The command line's texts are all worded.
  for (u32 id = 597; id <= 633; ++id) EXPECT_FALSE(t->text(id)->isEmpty()) << id;
  for (u32 id : {0u, 639u, 641u, 642u, 690u, 691u, 692u, 693u, 694u}) EXPECT_FALSE(t->text(id)->isEmpty()) << id;
  EXPECT_EQ(t->text(641)->str(), "Error");
}

TEST(TextTable, TheWindowsTextsAreWrittenAndServeEveryLanguage) {
  // Every text the main window, its wizard pages and its dialogs show, by
  // ranges of numbers; numbers between the ranges are not shown by them.
  const std::pair<u32, u32> shown[] = {
      {1, 24},    {26, 35},   {39, 39},   {60, 63},   {74, 74},   {81, 82},   {95, 97},   {101, 129},
      {131, 162}, {186, 192}, {195, 196}, {216, 233}, {244, 274}, {309, 310}, {312, 314}, {316, 328},
      {346, 346}, {348, 348}, {350, 357}, {367, 371}, {374, 375}, {416, 424}, {426, 449}, {463, 465},
      {473, 473}, {480, 492}, {494, 496}, {499, 504}, {523, 526}, {528, 535}, {537, 538}, {571, 572},
      {539, 553}, {555, 565}, {592, 594}, {634, 637}, {640, 640}, {645, 657}, {677, 678}, {695, 695},
  };
  Ref<TextTable> en = TextTable::create(String::create("vortaly.i18n.txt"), String::create("en"));
  ASSERT_EQ(en->count(), 696u);
  // The catalogue has only its English section: every language the build
  // can name takes the English text, and so does an unknown one.
  std::vector<Ref<TextTable>> others;
  for (const char* language : {"de", "fr", "it", "pl", "pt", "xx"})
    others.push_back(TextTable::create(String::create("vortaly.i18n.txt"), String::create(language)));
  u32 written = 0;
  for (auto [first, last] : shown) {
    for (u32 id = first; id <= last; ++id, ++written) {
      std::string text = en->text(id)->str();
      EXPECT_FALSE(text.empty()) << id;
      EXPECT_EQ(text.find('"'), std::string::npos) << id;
      for (const Ref<TextTable>& t : others) EXPECT_EQ(t->text(id)->str(), text) << id;
    }
  }
  EXPECT_EQ(written, 324u);
  // Texts the program composes with values keep the blanks at their joins.
  EXPECT_EQ(en->text(131)->str() + "3" + en->text(132)->str(), "The copy to all 3 targets is complete.");
  EXPECT_EQ(en->text(310)->str() + "C" + ": " + en->text(312)->str(), "Volume C: cannot be locked for reading.");
  EXPECT_EQ(en->text(314)->str() + "C:" + " / " + "D:" + " " + en->text(316)->str(),
            "Volumes C: / D: cannot be locked for reading.");
  EXPECT_EQ(en->text(107)->str() + "12" + en->text(108)->str(),
            "The difference is 12 MB: what does not fit is not copied.");
}

TEST(BuildInfo, TheStoredBlockDescramblesToTheBuildText) {
  {
    Ref<OutStrm> old = StdIO::stdOut();
    StdIO::setStdOut(testsupport::CaptureStrm::create());  // its version dump
    BuildInfo::init();
    StdIO::setStdOut(old);
  }
  std::string text = testsupport::readFile(testsupport::sourceDir() + "/app/buildinfo.txt");
  std::string placeholder = "@VORTALY_VERSION@";
  text.replace(text.find(placeholder), placeholder.size(), VORTALY_VERSION);
  std::vector<std::string> want = splitBuildLines(text);
  ASSERT_EQ(BuildInfo::lineCount(), want.size());
  for (u32 i = 0; i < want.size(); ++i) EXPECT_EQ(BuildInfo::line(i)->str(), want[i]) << i;
  EXPECT_FALSE(BuildInfo::line(static_cast<u32>(want.size())));
  EXPECT_EQ(languageCode()->str(), "en");

  // The version dump leaves out empty and missing lines.
  auto out = testsupport::CaptureStrm::create();
  Ref<OutStrm> old = StdIO::stdOut();
  StdIO::setStdOut(out);
  BuildInfo::versionDump();
  StdIO::setStdOut(old);
  std::string rule(72, '=');
  EXPECT_EQ(out->text().rfind("Vortaly Version Info:\n" + rule + "\nVortaly - disk and volume cloning and imaging\n" +
                                  rule + "\n\nVortaly " + VORTALY_VERSION +
                                  "\nClones drives and volumes, creates and restores images\n\nFileInfo = ",
                              0),
            0u);
}

TEST(BuildInfo, DescramblerSplitterAndControlCharacters) {
  // The descrambler stops after the first plain 0 byte: what follows is
  // filler and stays as stored.
  u8 key = 0x5A;
  u8 probe = key;
  u8 plain0 = descrambleByte(static_cast<u8>('V' + 0x5A), &probe);
  EXPECT_EQ(plain0, 'V');
  u8 buffer[4] = {static_cast<u8>('V' + 0x5A), 0, 0, 0x77};
  buffer[1] = probe;  // a 0 byte under the moved key
  descramble(buffer, &key, 4);
  EXPECT_EQ(buffer[0], 'V');
  EXPECT_EQ(buffer[1], 0);
  EXPECT_EQ(buffer[3], 0x77);

  EXPECT_EQ(stripControlCharacters("a\r\nb\tc\x01\x7F\xE9"), "a\nbc\x7F\xE9");
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"\n\n", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitBuildLines(c.text), c.lines) << c.text;
}

TEST(BuildInfo, LanguageOfTheBuildLine) {
  struct Case {
    const char* line;
    const char* code;
  } cases[] = {
      {"Language: ENGLISH", "en"},       {"english build", "en"},       {"Versione ITALIANA", "it"},
      {"Portuguese (Brasil)", "pt"},     {"POLISH", "pl"},              {"Fran\xE7" "ais", "fr"},
      {"Version francaise", "fr"},       {"ENGLISH and POLISH", "en"},  {"POLISH, ITALIAN", "it"},
      {"Deutsch", "de"},                 {"", "de"},
  };
  for (const Case& c : cases) EXPECT_EQ(languageCodeOf(String::create(c.line))->str(), c.code) << c.line;
  EXPECT_EQ(languageCodeOf(nullptr)->str(), "de");
}
