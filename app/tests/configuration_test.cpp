// The option store: missing values, reset, lists, ids past the count, the
// descriptions and the dump.
#include <gtest/gtest.h>

#include "app/configuration.h"
#include "platform/text/stdio.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

// Each row runs its setters on a fresh store and then asks every getter, so one row pins how the
// number, text, lists and flags of an id answer together. kOptionMissing in the number column
// means that optionGet found no number; this also holds for an id that is defined by a string or
// an empty list.
TEST(Configuration, MissingValuesResetListsAndIdsPastTheCount) {
  struct Case {
    const char* what;
    u32 id;
    void (*prepare)(Configuration&, u32);
    bool defined;
    u64 number;        // optionGet
    const char* text;  // getStr; null for none
    u32 numbers;       // getNumList count
    u32 strings;       // getStrList count
  } cases[] = {
      {"never set", optVerify, [](Configuration&, u32) {}, false, kOptionMissing, nullptr, 0, 0},
      {"a number", optVerify, [](Configuration& c, u32 id) { c.setNum(id, 0); }, true, 0, nullptr, 1, 0},
      {"a full 64-bit number", optSrcAreaEnd, [](Configuration& c, u32 id) { c.setNum(id, kAllOnes64); },
       true, kAllOnes64, nullptr, 1, 0},
      {"a string only", optSrcLetter, [](Configuration& c, u32 id) { c.setStr(id, String::create("C")); }, true,
       kOptionMissing, "C", 0, 1},
      {"setNum keeps the string", optBaseDirectory,
       [](Configuration& c, u32 id) {
         c.setStr(id, String::create("d"));
         // The number goes in second, so the row fails if setNum drops a string already stored
         // under the same id.
         c.setNum(id, 7);
       },
       true, 7, "d", 1, 1},
      {"reset", optVerify,
       [](Configuration& c, u32 id) {
         c.setNum(id, 1);
         c.setStr(id, String::create("x"));
         // Disabled before the reset, because the shared check below expects each id under the
         // count to be enabled: reset has to switch it back on. The lists are expected to answer
         // one entry each even though optionGet and getStr find nothing.
         c.setEnabled(id, false);
         c.reset(id);
       },
       false, kOptionMissing, nullptr, 1, 1},
      {"an empty number list", optDstPhysDriveNr,
       [](Configuration& c, u32 id) { c.setNumList(id, NumList::create()); }, true, kOptionMissing, nullptr, 0,
       0},
      {"an empty string list", optDstLetter, [](Configuration& c, u32 id) { c.setStrList(id, StrList::create()); },
       true, kOptionMissing, nullptr, 0, 0},
      {"the id of the count", kOptionCount,
       [](Configuration& c, u32 id) {
         // Valid ids run from 0 to kOptionCount - 1, so this is the first one outside. All four
         // setters must leave no trace, and the getters must still answer.
         c.setNum(id, 1);
         c.setStr(id, String::create("x"));
         c.setEnabled(id, true);
         c.setDesc(id, String::create("x"));
       },
       false, kOptionMissing, nullptr, 0, 0},
      {"far past the count", 0xFFFFFFFFu, [](Configuration& c, u32 id) { c.setNumList(id, NumList::create()); },
       false, kOptionMissing, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    Ref<Configuration> config = Configuration::create(kOptionCount);
    c.prepare(*config, c.id);
    EXPECT_EQ(config->isDefined(c.id), c.defined) << c.what;
    EXPECT_EQ(config->optionGet(c.id), c.number) << c.what;
    Ref<String> s = config->getStr(c.id);
    // A null text asks for a null reference, which is not the same as an empty string.
    if (c.text) {
      EXPECT_TRUE(s && s->equals(c.text)) << c.what;
    } else {
      EXPECT_FALSE(s) << c.what;
    }
    // The list getters are dereferenced unchecked, so they must return a list, if an empty one,
    // even for an id past the count.
    EXPECT_EQ(config->getNumList(c.id)->count(), c.numbers) << c.what;
    EXPECT_EQ(config->getStrList(c.id)->count(), c.strings) << c.what;
    EXPECT_EQ(config->isEnabled(c.id), c.id < kOptionCount) << c.what;
    if (c.id >= kOptionCount) {
      EXPECT_FALSE(config->getDesc(c.id)) << c.what;
    }
  }
}

TEST(Configuration, ListsAreCopiesBothWays) {
  Ref<Configuration> c = Configuration::create(kOptionCount);
  Ref<NumList> drives = NumList::create();
  drives->append(1);
  drives->append(2);
  c->setNumList(optDstPhysDriveNr, drives);
  drives->append(3);  // the store kept its own copy
  Ref<NumList> back = c->getNumList(optDstPhysDriveNr);
  ASSERT_EQ(back->count(), 2u);
  EXPECT_EQ(back->get(1), 2u);
  // The other direction: changing the list that was handed out must not reach the store, so a
  // second fetch still counts 2.
  back->append(9);
  EXPECT_EQ(c->getNumList(optDstPhysDriveNr)->count(), 2u);
  EXPECT_EQ(c->optionGet(optDstPhysDriveNr), 1u);  // the first number
}

TEST(Configuration, DescriptionsAndDump) {
  Ref<Configuration> c = Configuration::create(kOptionCount);
  setOptionNames(c);
  for (u32 id = 0; id < kOptionCount; ++id) {
    // These three ids have no description. Comparing both ways fails when another option lacks its
    // text and also when one of these gains one.
    bool none = id == optReserved29 || id == optSparsa2 || id == optReserved59;
    EXPECT_EQ(!c->getDesc(id), none) << id;
  }
  EXPECT_TRUE(c->getDesc(optSrcMultiSectorPio)->equals("SRC MULTISECTOR PRIO"));
  EXPECT_TRUE(c->getDesc(optDstCooldown)->equals("DST COOLDOWN"));
  EXPECT_TRUE(c->getDesc(optSrcDriveNr)->equals("Src Vortaly Drive Nr"));

  c->setNum(optVerify, 1);
  // Two strings under one id, so the dump has to print a -valueStr line for each entry.
  Ref<StrList> letters = StrList::create();
  letters->append(String::create("E"));
  letters->append(String::create("F"));
  c->setStrList(optDstLetter, letters);
  auto out = testsupport::CaptureStrm::create();
  // dump() prints to whatever stream StdIO holds, so the old one is kept and put back. Nothing
  // between the two calls may leave the test early, or later output would still go to the capture.
  Ref<OutStrm> old = StdIO::stdOut();
  StdIO::setStdOut(out);
  c->dump();
  StdIO::setStdOut(old);
  std::string d = out->text();
  // rfind with position 0 can only match at the very start, so the result 0 means the dump begins
  // with this text.
  EXPECT_EQ(d.rfind("Dump configuration:\noption nr = 0\n-desc = Pellow\n-defined = false\n-enabled = true\n", 0), 0u);
  EXPECT_NE(d.find("option nr = 2\n-desc = Verify\n-defined = true\n-enabled = true\n-valueNr   = 1\n"), std::string::npos);
  // The match runs on into the header of option 49, which proves that option 48 prints exactly
  // these two values and no -valueNr line.
  EXPECT_NE(d.find("option nr = 48\n-desc = Dst Letter\n-defined = true\n-enabled = true\n"
                   "-valueStr  = E\n-valueStr  = F\noption nr = 49\n"),
            std::string::npos);
  size_t groups = 0;
  // Counts the headers, resuming one character past each hit. Options that were never set have to
  // be dumped too, or the count falls short of kOptionCount.
  for (size_t p = d.find("option nr = "); p != std::string::npos; p = d.find("option nr = ", p + 1)) ++groups;
  EXPECT_EQ(groups, kOptionCount);
}
