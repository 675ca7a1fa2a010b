// The format question and the status window over fixture disks on the boot
// system: the question names the blank partition, a declined question
// writes nothing, the status window waits for the job and then says which
// targets were formatted (fsck.fat judges them) and which failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/drivepartition.h"
#include "app/imageplace.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/tests/app_testutil.h"
#include "app/tests/drive_testutil.h"
#include "app/texttable.h"
#include "dialogs/formatstatusdialog.h"
#include "dialogs/messagedialogs.h"
#include "platform/gui/testing/harness.h"

using namespace Orvane14;
using apptest::sha;
using testsupport::run;
using testsupport::shellQuote;

namespace {

bool fatClean(const std::string& image, unsigned long start, unsigned long sectors) {
  std::string vol = image + ".vol", out;
  const bool ok = apptest::checkFat(image, start, sectors, vol, &out) == 0;
  run("rm -f " + shellQuote(vol));
  if (!ok) ADD_FAILURE() << out;
  return ok;
}

std::vector<std::string> statusTexts(GuiHarness& gui) {
  std::vector<std::string> out;
  Ref<Dialog> w = FormatStatusDialog::window();
  for (const Ref<Comp>& c : gui.all())
    if (w && c->window() == w.get() && std::string(c->className()) == "Label")
      if (Ref<String> t = c->text()) out.push_back(t->str());
  return out;
}

Ref<Frame> plainFrame(GuiHarness& gui) {
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1);
  frame->setPosition(Point(0, 0));
  frame->setSize(Dim(640, 480));
  frame->content()->setStyle(Container::kFilled);
  frame->content()->setBackground(0x06274E);
  frame->show();
  gui.runUntilIdle();
  return frame;
}

// Ticks the window's timer until the job is done and the result is in.
void waitForResult(GuiHarness& gui, const Ref<FormatJob>& job, const Ref<FormatStatusDialog>& panel) {
  ASSERT_TRUE(job->wait(60000));
  for (int i = 0; i < 5 && !panel->finished(); ++i) gui.advance(1000);
  ASSERT_TRUE(panel->finished());
}

struct Disks {
  testsupport::TempDir dir;
  std::vector<std::string> images;
  std::unique_ptr<drivetest::Host> host;
  // Each a 48 MiB disk with one blank 40 MiB partition; `options` per disk.
  explicit Disks(const std::vector<std::string>& options) {
    std::string list;
    for (size_t i = 0; i < options.size(); ++i) {
      const char* names[] = {"a.img", "b.img", "c.img"};
      images.push_back(dir.file(names[i]));
      EXPECT_TRUE(drivetest::mkdisk(images.back(), "-s 48M -p raw:40M"));
      if (i) list.append(",");
      list.append(images.back());
      if (!options[i].empty()) list.append("#").append(options[i]);
    }
    host = std::make_unique<drivetest::Host>(list, nullptr, true);
    KivHW::start();
    KivHW::requestRescan();
    KivHW::waitReady();
  }
};

}  // namespace

TEST(FormatStatus, QuestionThenStatusOfOneBlankPartition) {
  ASSERT_TRUE(loadResources());
  Disks disks({""});
  const std::string before = sha(disks.images[0]);
  GuiHarness gui;
  Ref<Frame> frame = plainFrame(gui);
  Ref<TVector<u32>> drives = TVector<u32>::create(), parts = TVector<u32>::create();
  drives->append(0);
  parts->append(0);

  EXPECT_FALSE(placeEnumerator(KivHW::drive(0), 0));
  // The question names the drive and the partition; declining writes nothing.
  FormatConfirmDialog(frame, drives, parts);
  gui.runUntilIdle();
  bool namesPartition = false;
  Ref<DrivePartition> p = KivHW::drive(0)->partition(0);
  ASSERT_TRUE(p);
  for (const Ref<Comp>& c : gui.all())
    if (Ref<String> t = c->text(); t && t->str().find(partitionText(p)->str()) != std::string::npos)
      namesPartition = true;
  EXPECT_TRUE(namesPartition);
  gui.snapshot("format-confirm");
  gui.key(HostKey::Escape);
  gui.runUntilIdle();
  EXPECT_EQ(sha(disks.images[0]), before);

  // The answer yes: the status waits, then reports and offers Close.
  Ref<FormatJob> job = startFormatWithStatus(frame, {0}, {0});
  ASSERT_TRUE(job);
  gui.runUntilIdle();
  ASSERT_TRUE(FormatStatusDialog::window());
  EXPECT_TRUE(FormatStatusDialog::window()->isShown());
  Ref<Comp> close = gui.findText(catalogText(461)->str());
  ASSERT_TRUE(close);
  EXPECT_FALSE(close->isEnabled());
  ASSERT_TRUE(job->wait(60000));
  // The window still waits until its timer sees the job done.
  EXPECT_EQ(statusTexts(gui), std::vector<std::string>{catalogText(452)->str()});
  gui.snapshot("format-status-waiting");
  gui.advance(1000);
  gui.runUntilIdle();
  EXPECT_EQ(statusTexts(gui), std::vector<std::string>{catalogText(453)->str()});
  EXPECT_TRUE(close->isEnabled());
  gui.snapshot("format-status");
  EXPECT_TRUE(fatClean(disks.images[0], 2048, 81920));
  // The drive was read again: the image page finds a file system there,
  // where before it found none.
  Ref<ImageEnumerator> place = placeEnumerator(KivHW::drive(0), 0);
  ASSERT_TRUE(place);
  EXPECT_TRUE(place->list(place->rootPath()));
  ASSERT_TRUE(gui.click(close));
  EXPECT_FALSE(FormatStatusDialog::window()->isShown());
}

// A target whose writes fail is reported as not formatted; of three
// targets whose second fails, the first and third are named as formatted.
TEST(FormatStatus, FailedTargetsAreNamed) {
  ASSERT_TRUE(loadResources());
  Disks disks({"", "badwrite=0-200000", ""});
  GuiHarness gui;
  Ref<Frame> frame = plainFrame(gui);

  Ref<FormatJob> one = startFormatWithStatus(frame, {1}, {0});
  ASSERT_TRUE(one);
  gui.runUntilIdle();
  ASSERT_NO_FATAL_FAILURE(waitForResult(gui, one, FormatStatusDialog::create(frame, one)));
  EXPECT_EQ(statusTexts(gui), (std::vector<std::string>{catalogText(454)->str(), catalogText(455)->str()}));

  Ref<FormatJob> three = startFormatWithStatus(frame, {0, 1, 2}, {0, 0, 0});
  ASSERT_TRUE(three);
  ASSERT_NO_FATAL_FAILURE(waitForResult(gui, three, FormatStatusDialog::create(frame, three)));
  EXPECT_EQ(statusTexts(gui), (std::vector<std::string>{catalogText(458)->str(), catalogText(460)->str() + "#1:1, #3:1",
                                                        catalogText(459)->str(), catalogText(460)->str() + "#2:1"}));
  gui.snapshot("format-status-failed");
  EXPECT_TRUE(fatClean(disks.images[0], 2048, 81920));
  EXPECT_TRUE(fatClean(disks.images[2], 2048, 81920));
}
