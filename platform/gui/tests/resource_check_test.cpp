// The build step that stops the build when a picture or font the program
// names is missing: run on a small tree, it names what is missing and
// writes its stamp only when everything is there.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/testsupport.h"

using testsupport::run;
using testsupport::shellQuote;

TEST(ResourceCheck, NamesTheMissingFileAndPassesWhenAllAreThere) {
  if (run("cmake --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "cmake is not installed";
  testsupport::TempDir dir;
  const std::string res = dir.file("resources"), src = dir.file("names.cpp"), stamp = dir.file("stamp");
  ASSERT_EQ(run("mkdir " + shellQuote(res) + " && touch " + shellQuote(res + "/kept.gif")), 0);
  const std::string script = testsupport::sourceDir() + "/cmake/check-resources.cmake";
  struct Case {
    const char* source;
    const char* made;
    bool passes;
  };
  const Case cases[] = {
      {"a(\"kept.gif\"); b(\"/emb/made.fnt\");", "/x/made.fnt|/x/other.gif", true},
      {"a(\"kept.gif\"); b(\"lost.gif\");", "/x/made.fnt", false},
      {"b(\"vty_n7.fnt\");", "", false},
      {"nothing named here (\"notes.txt\")", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(testsupport::writeFile(src, c.source));
    run("rm -f " + shellQuote(stamp));
    std::string out;
    const int status = run("cmake -DSOURCES=" + shellQuote(src) + " -DRESOURCE_DIR=" + shellQuote(res) +
                               " -DMADE=" + shellQuote(c.made) + " -DSTAMP=" + shellQuote(stamp) + " -P " +
                               shellQuote(script) + " 2>&1",
                           &out);
    EXPECT_EQ(status == 0, c.passes) << out;
    EXPECT_EQ(testsupport::readFile(stamp).empty(), !c.passes);
    if (!c.passes) {
      const std::string missing = std::string(c.source).find("lost.gif") != std::string::npos ? "lost.gif" : "vty_n7.fnt";
      EXPECT_NE(out.find(missing + " (named in " + src + ")"), std::string::npos) << out;
    }
  }
}
