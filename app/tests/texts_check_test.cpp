// The build step that stops the build when the window's code asks for a
// text that the English catalogue lacks or leaves empty: run on a small
// source tree, it names the number and the file, and writes its stamp only
// when every text is there.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/testsupport.h"

using testsupport::run;
using testsupport::shellQuote;

namespace {

const char* const kCatalogue =
    "; a small catalogue\n"
    "[en]\n"
    "0 = \",\"\n"
    "1 = \"Back\"\n"
    "2 = \"Next\"\n"
    "3 = \"\"\n"        // present but empty
    "4 = x\n"           // one character: empty once read
    "005 = \"odd\"\n"   // no text number
    "  9 = \"  Padded \"\n"
    "[de]\n"
    "1 = \"Zur\xFC" "ck\"\n"
    "6 = \"nur deutsch\"\n"
    "[EN]\n"
    "7 = \"a second English section is not read\"\n";

struct Outcome {
  int status;
  std::string out;
  std::string stamp;
};

}  // namespace

TEST(TextCheck, NamesTheMissingOrEmptyTextAndItsFileAndPassesOtherwise) {
  if (run("python3 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  testsupport::TempDir dir;
  const std::string cat = dir.file("vortaly.i18n.txt"), stamp = dir.file("texts-checked.txt");
  ASSERT_TRUE(testsupport::writeFile(cat, kCatalogue));
  ASSERT_EQ(run("mkdir " + shellQuote(dir.file("dialogs")) + " " + shellQuote(dir.file("wizard")) + " " +
                shellQuote(dir.file("window"))),
            0);
  const std::string script = testsupport::sourceDir() + "/scripts/check-texts.py";
  auto check = [&](const std::string& dialogs, const std::string& wizard) {
    ASSERT_TRUE(testsupport::writeFile(dir.file("dialogs/dlg.cpp"), dialogs));
    ASSERT_TRUE(testsupport::writeFile(dir.file("wizard/page.h"), wizard));
    ASSERT_TRUE(testsupport::writeFile(stamp, "left from an earlier build\n"));
  };
  auto outcome = [&]() {
    Outcome o;
    o.status = run("python3 " + shellQuote(script) + " " + shellQuote(cat) + " " + shellQuote(stamp) + " " +
                       shellQuote(dir.file("dialogs/dlg.cpp")) + " " + shellQuote(dir.file("wizard/page.h")) + " 2>&1",
                   &o.out);
    o.stamp = testsupport::readFile(stamp);
    return o;
  };
  struct Case {
    const char* dialogs;
    const char* wizard;
    const char* complaint;  // null: the check passes
    const char* stamp;
  };
  const Case cases[] = {
      // Every form the check reads, with texts that are there.
      {"t = catalogText(1);\nu = catalogText( 2u );\n", "enum { txtNext = 2, txtPadded = 9 };\nv = textCatalog->text(0);\n",
       nullptr, "0\n1\n2\n9\n"},
      // A number that reaches the call through a variable is not seen.
      {"t = catalogText(id);\nu = catalogText(12 + row);\n", "", nullptr, ""},
      {"t = catalogText(1);\n\nu = catalogText(8);\n", "", "dlg.cpp:3: text 8 is missing from the English section", nullptr},
      {"", "constexpr u32 txtNothing = 3;\n", "page.h:1: text 3 is empty in the English section", nullptr},
      {"x = catalogText(4);\n", "", "dlg.cpp:1: text 4 is empty", nullptr},
      {"x = catalogText(5);\n", "", "dlg.cpp:1: text 5 is missing", nullptr},
      {"x = catalogText(6);\n", "", "dlg.cpp:1: text 6 is missing", nullptr},
      {"x = catalogText(7);\n", "", "dlg.cpp:1: text 7 is missing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dialogs) + c.wizard);
    check(c.dialogs, c.wizard);
    Outcome o = outcome();
    EXPECT_EQ(o.status == 0, c.complaint == nullptr) << o.out;
    if (c.complaint) {
      EXPECT_NE(o.out.find(c.complaint), std::string::npos) << o.out;
      EXPECT_NE(o.out.find(dir.path()), std::string::npos) << o.out;  // the file with its folder
      EXPECT_TRUE(o.stamp.empty()) << "a failed check leaves no stamp behind";
    } else {
      EXPECT_EQ(o.stamp, c.stamp);
    }
  }
  // With no sources at all (the window's folders empty) nothing is asked for.
  ASSERT_EQ(run("python3 " + shellQuote(script) + " " + shellQuote(cat) + " " + shellQuote(stamp)), 0);
  // A catalogue that cannot be read fails the check.
  EXPECT_NE(run("python3 " + shellQuote(script) + " " + shellQuote(dir.file("none.txt")) + " " + shellQuote(stamp) +
                " 2>/dev/null"),
            0);
}

TEST(TextCheck, TheShippedCatalogueHoldsEveryTextTheWindowAsksFor) {
  // What the build checks, run once more on the tree itself.
  if (run("python3 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  testsupport::TempDir dir;
  const std::string src = testsupport::sourceDir();
  std::string out;
  int status = run("cd " + shellQuote(src) + " && python3 scripts/check-texts.py resources/vortaly.i18n.txt " +
                       shellQuote(dir.file("stamp")) +
                       " $(ls dialogs/*.cpp dialogs/*.h wizard/*.cpp wizard/*.h window/*.cpp window/*.h 2>/dev/null)"
                       " 2>&1",
                   &out);
  EXPECT_EQ(status, 0) << out;
}
