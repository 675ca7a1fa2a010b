// Loading the resources: the order of the files, the catalogue among them,
// and the text lines of embedded files.
#include <gtest/gtest.h>

#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/graphic.h"

using namespace Orvane14;

TEST(Resources, LoadedInTheirOrderWithTheCatalogueAfterTheFrameIcon) {
  // The other tests here load the resources too, so the request log and the catalogue are both
  // reset: what is found afterwards comes from this call. The log is compared as one exact list,
  // so a name added, dropped, moved or asked for twice fails the test.
  clearGraphicRequests();
  textCatalog = nullptr;
  EXPECT_TRUE(loadResources());
  const std::vector<std::string> order = {
      "vortaly.4.modes.gif", "vortaly.4.banner.gif", "vty_n7.fnt", "vty_b7.fnt", "vty_b13.fnt",
      "dummyicon.gif", "opticon.gif", "opticonbig.gif", "cycle32.gif",
      "harddisk16.gif", "harddisk32.gif", "harddisk64x51.gif", "harddisk.mult.64x51.gif", "grayharddisk64x51.gif",
      "image16.gif", "image32.gif", "image64x51.gif", "grayimage64x51.gif",
      "partition16.gif", "partition32.gif", "partition64x51.gif", "partition.mult.64x51.gif",
      "graypartition64x51.gif",
      "bthelp.gif", "bthelp-m.gif", "bthelp-mp.gif", "bthelp-p.gif",
      "btclose.gif", "btclose-m.gif", "btclose-mp.gif", "btclose-p.gif",
      "btspeedtest.gif", "vortaly.sparsaon.gif", "vortaly.sparsaoff.gif", "vortaly.sparsadisabled.gif",
      "run.gif", "vortaly.icon.16.aura.gif",
      // the text catalogue is read here
      "arrow_dd.gif", "arrow_dp.gif", "arrow_di.gif", "arrow_pd.gif", "arrow_pp.gif", "arrow_pi.gif",
      "arrow_id.gif", "arrow_ip.gif", "format16.gif", "defrag.32.gif", "zip.cramp.32.gif",
  };
  // 45 pictures, each decoded once, and three fonts.
  EXPECT_EQ(graphicRequests(), order);
  ASSERT_TRUE(textCatalog);
  EXPECT_EQ(textCatalog->text(641)->str(), "Error");
  // The fonts are made at build time and embedded: all three load.
  EXPECT_TRUE(Res::fontN7);
  EXPECT_TRUE(Res::fontB7);
  EXPECT_TRUE(Res::fontB13);
  // Each decoded once (above), one image in the three references.
  for (const Ref<Image>* shared : {Res::defrag32, Res::zipCramp32}) {
    // Three null references would compare equal too, so the first must hold an image before the
    // comparison proves anything.
    ASSERT_TRUE(shared[0]);
    EXPECT_TRUE(shared[0] == shared[1] && shared[1] == shared[2]);
  }
}

// A null picture or a difference in size counts as not the same. The size check comes first so
// that x and y stay inside both pictures.
static bool samePixels(const Ref<Image>& a, const Ref<Image>& b) {
  if (!a || !b || a->width() != b->width() || a->height() != b->height()) return false;
  for (u32 y = 0; y < a->height(); ++y)
    for (u32 x = 0; x < a->width(); ++x)
      if (a->pixel(x, y) != b->pixel(x, y)) return false;
  return true;
}

TEST(Resources, EveryReferenceHoldsItsPicture) {
  ASSERT_TRUE(loadResources());
  using namespace Res;
  // Filled only after the load, since the table copies the references as they stand at that
  // moment. It has 43 of the 45 pictures; the chooser and the run picture are kept as frames and
  // checked further down.
  const std::pair<const char*, Ref<Image>> stills[] = {
      {"banner", banner}, {"dummyicon", dummyIcon}, {"opticon", optIcon}, {"opticonbig", optIconBig},
      {"cycle32", cycle32}, {"harddisk16", harddisk16}, {"harddisk32", harddisk32},
      {"harddisk64x51", harddisk64x51}, {"harddisk.mult", harddiskMult64x51}, {"grayharddisk", grayHarddisk64x51},
      {"image16", image16}, {"image32", image32}, {"image64x51", image64x51}, {"grayimage", grayImage64x51},
      {"partition16", partition16}, {"partition32", partition32}, {"partition64x51", partition64x51},
      {"partition.mult", partitionMult64x51}, {"graypartition", grayPartition64x51},
      {"bthelp", btHelp}, {"bthelp-m", btHelpM}, {"bthelp-mp", btHelpMp}, {"bthelp-p", btHelpP},
      {"btclose", btClose}, {"btclose-m", btCloseM}, {"btclose-mp", btCloseMp}, {"btclose-p", btCloseP},
      {"btspeedtest", btSpeedTest}, {"sparsaon", sparsaOn}, {"sparsaoff", sparsaOff},
      {"sparsadisabled", sparsaDisabled}, {"frame icon", frameIcon},
      {"arrow_dd", arrowDd}, {"arrow_dp", arrowDp}, {"arrow_di", arrowDi}, {"arrow_pd", arrowPd},
      {"arrow_pp", arrowPp}, {"arrow_pi", arrowPi}, {"arrow_id", arrowId}, {"arrow_ip", arrowIp},
      {"format16", format16}, {"defrag", defrag32[0]}, {"zip.cramp", zipCramp32[0]},
  };
  // EXPECT rather than ASSERT lets one run name every missing picture.
  for (const auto& [name, picture] : stills) EXPECT_TRUE(picture) << name;
  // The sizes the names give.
  EXPECT_EQ(harddisk16->width(), 16u);
  EXPECT_EQ(partition32->height(), 32u);
  EXPECT_EQ(image64x51->width(), 64u);
  EXPECT_EQ(image64x51->height(), 51u);
  // Frame 2 x kind + 1 of the copy-type chooser for the six kinds.
  ASSERT_TRUE(modesFrames);
  // The last kind, 5, uses frame 2 x 5 + 1 = 11, so frames 0 to 11 are needed.
  EXPECT_EQ(modesFrames->count(), 12u);
  ASSERT_TRUE(runFrames);
  EXPECT_GT(runFrames->count(), 1u);
  EXPECT_TRUE(fontN7 && fontB7 && fontB13);
}

TEST(Resources, TheBannerKeepsOnlyItsFirstFrame) {
  ASSERT_TRUE(loadResources());
  Ref<ImageFrames> frames = loadGifFrames(String::create("vortaly.4.banner.gif"));
  // With a single frame the loop below would have nothing to compare.
  ASSERT_GT(frames->count(), 1u);
  EXPECT_TRUE(samePixels(Res::banner, frames->at(0)));
  // Each later frame must differ from the banner; otherwise a match with frame 0 would not tell
  // which frame was kept.
  for (u32 i = 1; i < frames->count(); ++i) EXPECT_FALSE(samePixels(Res::banner, frames->at(i))) << i;
}

TEST(Resources, TextLinesOfEmbeddedFiles) {
  Ref<TList<Ref<String>>> lines = loadTextLines(String::create("vortaly.i18n.txt"));
  ASSERT_GT(lines->count(), 680u);
  // The last entry is the last text itself: the final line is not dropped and no empty one follows
  // it.
  EXPECT_EQ(lines->get(lines->count() - 1)->str(), "695 = \"Boot repair failed on: \"");
  EXPECT_EQ(loadTextLines(String::create("/emb/vortaly.i18n.txt"))->count(), lines->count());
  // A name that is not found gives an empty list, not null, so the count can be read without a
  // check.
  EXPECT_EQ(loadTextLines(String::create("no such file.hlp"))->count(), 0u);
}
