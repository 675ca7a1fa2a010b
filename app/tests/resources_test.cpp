// Loading the resources: the order of the files, the catalogue among them,
// and the text lines of embedded files.
#include <gtest/gtest.h>

#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/graphic.h"

using namespace Orvane14;

TEST(Resources, LoadedInTheirOrderWithTheCatalogueAfterTheFrameIcon) {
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
  // Nothing decodes yet: the references stay empty, never half made.
  EXPECT_FALSE(Res::banner);
  ASSERT_TRUE(Res::modesFrames);
  EXPECT_EQ(Res::modesFrames->count(), 0u);
  EXPECT_TRUE(Res::defrag32[0] == Res::defrag32[2]);
}

TEST(Resources, TextLinesOfEmbeddedFiles) {
  Ref<TList<Ref<String>>> lines = loadTextLines(String::create("vortaly.i18n.txt"));
  ASSERT_GT(lines->count(), 680u);
  EXPECT_EQ(lines->get(lines->count() - 1)->str(), "689 = \"Verify pass: NOT complete\"");
  EXPECT_EQ(loadTextLines(String::create("/emb/vortaly.i18n.txt"))->count(), lines->count());
  EXPECT_EQ(loadTextLines(String::create("no such file.hlp"))->count(), 0u);
}
