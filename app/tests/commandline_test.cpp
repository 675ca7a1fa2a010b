// Reading the command line into the option store: what is stored, the
// defaults per mode, the usage texts of every language.
#include <gtest/gtest.h>

#include <map>

#include "app/commandline.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Puts "vortaly" in the first slot, ahead of the test's own arguments, so each list starts with a
// word that is not an option.
Ref<TVector<Ref<String>>> words(std::initializer_list<const char*> args) {
  auto w = TVector<Ref<String>>::create();
  w->append(String::create("vortaly"));
  for (const char* a : args) w->append(String::create(a));
  return w;
}

// Cuts at each newline and drops it, keeping blank lines: "a\n\nb\n" gives "a", "", "b". The text
// has to end with a newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Wanted values are otherwise 0 or 1, so a negative number is free as the marker. This is why the
// table is signed and each value is cast to u64 before comparing.
constexpr s64 U = -1;  // undefined

}  // namespace

TEST(CommandLine, DefaultsPerModeWithAndWithoutRawAndSmart) {
  // The order here is the column order of want: want[i] belongs to ids[i]. A new option needs an
  // entry here, a larger array and a value in every row, because a missing trailing value becomes
  // 0, not U.
  const u32 ids[] = {optSparsa,      optSparsa2,         optInterpartitions, optRawImage,
                     optCompress,    optBackupTempFiles, optStoreDefragInfo, optStoreResizeInfo,
                     optTimestamp,   optOverwrite,       optDoDefrag};
  // The D2I rows show how the two switches interact. With neither, optSparsa stays undefined; with
  // -RAW:ON alone it is 0; with -RAW:ON and -SMART:ON it is 1. In the D2D and P2P rows it is 1
  // without any switch.
  struct Case {
    std::initializer_list<const char*> args;
    s64 want[11];
  } cases[] = {
      //                                                       sp sp2 int raw cmp tmp sdf srz ts ovw dfg
      {{"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {1, 1, 0, U, U, U, U, U, U, U, 0}},
      {{"-MODE:P2D", "-SRCVOL:C", "-DSTDRV:1", "-SMART:OFF"}, {0, 0, 0, U, U, U, U, U, U, U, 0}},
      {{"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:D", "-FREESPACE:ON", "-DEFRAG:ON"}, {1, 1, 1, U, U, U, U, U, U, U, 1}},
      {{"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:E", "-DSTIMG:b"}, {U, 1, 0, 0, 0, 0, 1, 1, 1, 0, U}},
      {{"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:E", "-DSTIMG:b", "-RAW:ON"}, {0, 0, 1, 1, 0, 1, 0, 0, 1, 0, U}},
      {{"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:E", "-DSTIMG:b", "-RAW:ON", "-SMART:ON"}, {1, 1, 1, 1, 0, 1, 0, 0, 1, 0, U}},
      {{"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:E", "-DSTIMG:b", "-RAW:OFF", "-SMART:OFF", "-COMPRESSION:ON",
        "-TIMESTAMP:OFF", "-SWAPFILES:ON"},
       {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, U}},
      {{"-MODE:I2D", "-SRCVOL:C", "-SRCIMG:b", "-DSTDRV:0"}, {U, U, U, U, U, U, U, U, U, U, 0}},
      {{"-MODE:I2P", "-SRCVOL:C", "-SRCIMG:b", "-DSTVOL:D", "-DEFRAG:ON", "-RESIZEINFO:OFF"},
       {U, U, U, U, U, U, U, 0, U, U, 1}},
  };
  for (const Case& c : cases) {
    // A fresh store for each row, since an option left over from the previous row would spoil the
    // isDefined checks.
    Ref<Configuration> config = Configuration::create(kOptionCount);
    CommandLineResult r = parseCommandLine(config, *words(c.args));
    std::string shown = *c.args.begin() + std::string(" ... ") + *(c.args.end() - 1);
    // A failure here leaves the whole test, so later rows are not tried; the parser's message is
    // printed if there is one.
    ASSERT_EQ(r.kind, CommandLineResult::kReady) << shown << ": " << (r.message ? r.message->str() : "");
    for (size_t i = 0; i < std::size(ids); ++i) {
      if (c.want[i] == U) {
        EXPECT_FALSE(config->isDefined(ids[i])) << shown << " option " << ids[i];
        // Reading an undefined option must give the kOptionMissing marker, not a plain 0.
        EXPECT_EQ(config->optionGet(ids[i]), kOptionMissing) << shown << " option " << ids[i];
      } else {
        EXPECT_EQ(config->optionGet(ids[i]), static_cast<u64>(c.want[i])) << shown << " option " << ids[i];
      }
    }
    // The same on every road.
    EXPECT_TRUE(config->getStr(optBaseDirectory)->equals("Vortaly Images"));
    for (auto [id, v] : std::map<u32, u64>{{optVerify, 0}, {optPellow, 1}, {optBrisola, 1}, {optVss, 1},
                                           {optVolumesUsable, 1}, {optBrenvik, 1}, {optErrorThresholdActive, 0},
                                           {optErrorThresholdValue, 4096}, {optAlignment, 0}, {optReserved59, 0}})
      EXPECT_EQ(config->optionGet(id), v) << shown << " option " << id;
    // Stays undefined even in the rows that name a source with -SRCVOL.
    EXPECT_FALSE(config->isDefined(optSrcPartNr));
  }
}

TEST(CommandLine, WhatTheArgumentsStore) {
  Ref<Configuration> c = Configuration::create(kOptionCount);
  // Covers lower-case names and values, leading zeros, repeated options, blanks around a value and
  // a Latin-1 byte. The escape \xE4 ends before the r because r is no hex digit.
  CommandLineResult r = parseCommandLine(
      c, *words({"-mode:d2d", "-SRCDRV:007", "-DSTDRV:1", "-DSTDRV:2", "-DSTVOL:e", "-dstvol: F: ",
                 "-SRCDIR:C:\\x\\y", "-DSTIMG: My Backup ", "-SRCIMG:b\xE4r"}));
  ASSERT_EQ(r.kind, CommandLineResult::kReady);
  EXPECT_EQ(c->optionGet(optSrcType), kKindDrive);
  EXPECT_EQ(c->optionGet(optDstType), kKindDrive);
  EXPECT_EQ(c->optionGet(optSrcPhysDriveNr), 7u);
  Ref<NumList> drives = c->getNumList(optDstPhysDriveNr);
  // Repeating -DSTDRV appends in the order given. The count is asserted first so that get() is not
  // called past the end.
  ASSERT_EQ(drives->count(), 2u);
  EXPECT_EQ(drives->get(0), 1u);
  EXPECT_EQ(drives->get(1), 2u);
  Ref<StrList> letters = c->getStrList(optDstLetter);
  ASSERT_EQ(letters->count(), 2u);
  EXPECT_TRUE(letters->get(0)->equals("e"));  // stored as given, compared by letter
  EXPECT_TRUE(letters->get(1)->equals("F:"));
  // Backslashes are stored as forward slashes.
  EXPECT_TRUE(c->getStr(optBaseDirectory)->equals("C:/x/y"));
  // Only the outer blanks are trimmed; the one inside the name stays.
  EXPECT_TRUE(c->getStr(optDstImageName)->equals("My Backup"));
  EXPECT_TRUE(c->getStr(optSrcImageName)->equals("b\xE4r"));

  // A later directory replaces an earlier one.
  Ref<Configuration> d = Configuration::create(kOptionCount);
  // Both options write optBaseDirectory, so the last one wins. No mode is given and the result is
  // not checked; only the stored value matters.
  parseCommandLine(d, *words({"-SRCDIR:a", "-DSTDIR:b"}));
  EXPECT_TRUE(d->getStr(optBaseDirectory)->equals("b"));

  // -HELP ends the reading; what came before it is stored, nothing after.
  Ref<Configuration> h = Configuration::create(kOptionCount);
  EXPECT_EQ(parseCommandLine(h, *words({"-MODE:P2P", "-HELP:whatever", "-VERIFY:ON"})).kind,
            CommandLineResult::kHelp);
  EXPECT_EQ(h->optionGet(optSrcType), kKindPartition);
  EXPECT_FALSE(h->isDefined(optVerify));
  EXPECT_FALSE(h->isDefined(optBaseDirectory));  // no defaults either
}

TEST(CommandLine, UsageTextsShareOneLayout) {
  std::string en = usageText(String::create("en"))->str();
  // Compared byte for byte, so any change to the English text needs the same change in the golden
  // file.
  EXPECT_EQ(en, testsupport::readFile(testsupport::sourceDir() + "/app/tests/usage_en.golden"));
  // An unknown language code falls back to English.
  EXPECT_EQ(usageText(String::create("xx"))->str(), en);
  std::vector<std::string> english = lines(en);
  for (const char* code : {"de", "it", "pt", "pl", "fr"}) {
    std::string t = usageText(String::create(code))->str();
    // Because of that fallback, a language without a translation would come back as English and
    // fail here.
    EXPECT_NE(t, en) << code;
    EXPECT_EQ(t.back(), '\n') << code;
    // This also means a translation cannot contain a real question mark.
    EXPECT_EQ(t.find('?'), std::string::npos) << code << ": a character outside Latin-1";
    std::vector<std::string> tr = lines(t);
    // The loop pairs lines by index, so unequal counts must stop the test before tr[i] is read.
    ASSERT_EQ(tr.size(), english.size()) << code;
    for (size_t i = 0; i < tr.size(); ++i) {
      const std::string& e = english[i];
      const std::string& l = tr[i];
      EXPECT_EQ(l.empty(), e.empty()) << code << " line " << i;
      // A line of dashes only is an underline. Its length follows the translated heading above it,
      // not the English one, and the first line can't be one because tr[i - 1] is read.
      if (!e.empty() && e.find_first_not_of('-') == std::string::npos) {
        EXPECT_EQ(l, std::string(tr[i - 1].size(), '-')) << code << " line " << i;  // underlines its heading
        continue;
      }
      // Parameter words stand where they stand in English, and so do the
      // descriptions (column 21); the lists of required parameters stay.
      size_t colon = e.find(':');
      // False as well for a blank line, where the search returns npos.
      bool leftColumn = e.find_first_not_of(' ') < 20;
      if (e.size() > 21 && e[20] == ' ' && e[21] != ' ' && leftColumn) {
        size_t word = e.find_first_not_of(' ');
        // Compares from the start of the line, so the indentation counts too. The cut at '<', '['
        // or a blank leaves placeholders free to be translated: "  -X:<n>" is compared as "  -X:".
        EXPECT_EQ(l.substr(0, l.find_first_of("<[ ", word)), e.substr(0, e.find_first_of("<[ ", word)))
            << code << " line " << i;
        // Guards the reads of l[20] and l[21] below.
        ASSERT_GT(l.size(), 21u) << code << " line " << i;
        EXPECT_TRUE(l[20] == ' ' && l[21] != ' ') << code << " line " << i << ": " << l;
      } else if (e.size() > 21 && e[20] == ' ' && !leftColumn) {
        // Takes everything from the first " -" on, which the translation must end with unchanged;
        // the words before it may differ. Each English line of this shape needs a " -", since
        // substr throws on npos.
        std::string params = e.substr(e.find(" -"));
        EXPECT_EQ(l.substr(0, 21), std::string(21, ' ')) << code << " line " << i;
        EXPECT_EQ(l.substr(l.size() - params.size()), params) << code << " line " << i;
      } else if (i == 4 && colon != std::string::npos) {
        // Index 4 is the fifth line, and it must be the same in every language.
        EXPECT_EQ(l, e) << code;  // the mode line
      }
    }
  }
}

TEST(CommandLine, KeyboardLayoutByLanguage) {
  struct Case {
    const char* code;
    const char* path;
  } cases[] = {{"de", "/emb/de.klayout"}, {"en", "/emb/us.klayout"}, {"pl", "/emb/us.klayout"},
               {"pt", "/emb/pt.klayout"}, {"it", "/emb/it.klayout"}, {"fr", nullptr}};
  for (const Case& c : cases) {
    // A null result means there is no layout for that language, as for "fr", while "en" and "pl"
    // share one file. The pointer is tested before equals() is called on it.
    Ref<String> p = keyboardMapPath(String::create(c.code));
    if (c.path) {
      EXPECT_TRUE(p && p->equals(c.path)) << c.code;
    } else {
      EXPECT_FALSE(p) << c.code;
    }
  }
}
