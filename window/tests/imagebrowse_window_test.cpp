// The image page's browse and format buttons through the whole window, on
// real places: a FAT and an NTFS partition, a folder of the host, a blank
// partition and one whose writes fail. The browser enters a directory and
// goes back up, makes a directory that the place's own tools see (and
// nothing outside the place), and its OK fills the page; names that would
// leave the directory are neither typed nor taken. The format question
// names the blank partition; declined, nothing is written; answered, the
// status follows, the volume passes fsck.fat and the page offers the place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "app/drivepartition.h"
#include "app/kivhw.h"
#include "app/sizetext.h"
#include "app/tests/app_testutil.h"
#include "app/texttable.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/formatstatusdialog.h"
#include "platform/blockdev/device_registry.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"
#include "wizard/driveselector.h"
#include "wizard/imagebrowser.h"
#include "wizard/imageselector.h"
#include "wizard/scanwaitdialog.h"

using namespace Orvane14;
using apptest::run;
using apptest::shellQuote;

namespace {

using windowtest::shown;

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 60) {
  return windowtest::stepUntil(gui, done, {1000, 20, seconds});
}

// Every text shown in a window, top to bottom.
std::vector<std::string> textsOf(GuiHarness& gui, const Window* w, const char* className = nullptr) {
  std::vector<std::string> out;
  for (const Ref<Comp>& c : gui.all())
    if (w && c->window() == w && c->isShowing() && (!className || std::string(c->className()) == className))
      if (Ref<String> t = c->text(); t && t->length() > 0) out.push_back(t->str());
  return out;
}

// The source, a disk of places (FAT16, NTFS, a blank partition), a disk
// whose one blank partition cannot be written, and a folder of the host.
enum Disk : u32 { kSource, kPlaces, kFailing, kDisks };

struct Road {
  const char* name;
  const char* host;  // VORTALY_HOST, null for the hosted road
};

class ImageBrowseWindow : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    const char* names[kDisks] = {"src.img", "places.img", "failing.img"};
    for (u32 d = 0; d < kDisks; ++d) paths_[d] = dir_.file(names[d]);
    folder_ = dir_.file("folder");
    make(kSource, "-s 16M -p fat16:8M");
    make(kPlaces, "-s 72M -p fat16:16M -p ntfs:8M -p raw:40M");
    make(kFailing, "-s 48M -p raw:40M");
    ASSERT_EQ(run("mkdir -p " + shellQuote(folder_ + "/Older")), 0);
    setenv("VORTALY_DRIVES", (paths_[kSource] + "," + paths_[kPlaces] + "," + paths_[kFailing] + "#badwrite=0-200000")
                                 .c_str(),
           1);
    setenv("VORTALY_VOLUMES", ("C=0:1,F=1:1,N=1:2,B=1:3,X=2:1,Q=" + folder_).c_str(), 1);
    if (GetParam().host)
      setenv("VORTALY_HOST", GetParam().host, 1);
    else
      unsetenv("VORTALY_HOST");
    // Each test has disks of its own: the platform reads the lists anew.
    DeviceRegistry::reload();
  }
  void TearDown() override {
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
    unsetenv("VORTALY_HOST");
    DeviceRegistry::reload();
  }
  void make(u32 d, const std::string& shape) {
    ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                  shellQuote(paths_[d]) + " " + shape + " >/dev/null 2>&1"),
              0)
        << shape;
  }
  bool hosted() const { return GetParam().host == nullptr; }
  std::string shot(const std::string& name) const { return name + (hosted() ? "-hosted" : ""); }

  std::map<u32, std::string> sums() {
    std::map<u32, std::string> m;
    for (u32 d = 0; d < kDisks; ++d) m[d] = apptest::sha(paths_[d]);
    return m;
  }
  // Every name under the test's folder (the disk images as names only).
  std::string listing() {
    std::string out;
    run("cd " + shellQuote(dir_.path()) + " && find . -name '*.vol' -prune -o -print | sort", &out);
    return out;
  }

  // The window up to the target page of a drive-to-image copy of the
  // source: the notice, the copy type, the source drive.
  Ref<VortalyApp> toTargetPage(GuiHarness& gui) { return toImagePage(gui, true); }
  // `target` false: the source page of an image-to-drive copy.
  Ref<VortalyApp> toImagePage(GuiHarness& gui, bool target) {
    Ref<VortalyApp> app = windowtest::startWindow(gui, false);
    Ref<ControlBox> box = app->controlBox();
    Ref<CopyTypeChooser> chooser = box->typeChooser();
    for (u32 i = 0; i < CopyTypeChooser::kItems; ++i)
      if (chooser->item(i)->srcType() == (target ? 1u : 3u) && chooser->item(i)->dstType() == (target ? 3u : 1u)) {
        EXPECT_TRUE(gui.click(Ref<Comp>(chooser->item(i)->container())));
      }
    next(gui, app);
    if (!target) return app;
    Ref<DriveSelector> sources = box->sourceDrives();
    for (u32 r = 0; r < sources->list()->rowCount(); ++r)
      if (sources->list()->rowText(r)->str().find("src.img") != std::string::npos) chooseRow(gui, sources->list(), r);
    next(gui, app);
    EXPECT_EQ(box->currentPage(), 2u);
    return app;
  }
  void next(GuiHarness& gui, const Ref<VortalyApp>& app) {
    ASSERT_TRUE(app->controlBox()->nextButton()->isEnabled());
    gui.click(Ref<Comp>(app->controlBox()->nextButton()));
    EXPECT_TRUE(stepUntil(gui, [&] { return windowtest::pageWaitsClosed(app); }));
  }

  // A row of a list by the keys: a click on its first row for the focus,
  // then the arrows.
  void chooseRow(GuiHarness& gui, const Ref<TextList>& list, u32 row) {
    ASSERT_LT(row, list->rowCount());
    ASSERT_TRUE(list->isRowEnabled(row)) << row;
    Rect s = list->screenBounds();
    if (list->parent()) s = s.intersect(list->parent()->screenBounds());
    gui.click(Point(s.l + 12, s.t + list->rowHeight() / 2));
    for (int i = 0; i < 100 && list->selected() != static_cast<s32>(row); ++i) {
      const s32 at = list->selected() < 0 ? list->cursor() : list->selected();
      gui.key(at < static_cast<s32>(row) ? HostKey::Down : HostKey::Up);
    }
    ASSERT_EQ(list->selected(), static_cast<s32>(row));
  }

  // The place row of partition `type` of drive `d` (boot road), or of the
  // volume `letter` (hosted).
  u32 placeRow(const Ref<ImageSelector>& page, u32 d, u8 type, char letter) {
    Ref<TextList> list = page->placeList();
    if (hosted()) {
      const std::string prefix = std::string(8, ' ') + letter + ":";
      for (u32 r = 0; r < list->rowCount(); ++r)
        if (list->rowText(r)->str().rfind(prefix, 0) == 0) return r;
      return kAllOnes32;
    }
    u32 row = 0;
    for (u32 q = 0; q < d; ++q) row += 1 + KivHW::drive(q)->partitionCount();
    Ref<Drive> drive = KivHW::drive(d);
    for (u32 p = 0; p < drive->partitionCount(); ++p)
      if (drive->partition(p)->entry().type() == type) return row + 1 + p;
    return kAllOnes32;
  }

  // The rows of the browser's list.
  static std::vector<std::string> rows(const Ref<ImageBrowser>& b) {
    std::vector<std::string> out;
    for (u32 i = 0; i < b->entryList()->rowCount(); ++i) out.push_back(b->entryList()->rowText(i)->str());
    return out;
  }
  // The browser's row whose entry is `name`, by the arrows.
  void arrowTo(GuiHarness& gui, const Ref<ImageBrowser>& b, const std::string& name) {
    s32 want = -1;
    const std::vector<std::string> r = rows(b);
    for (size_t i = 0; i < r.size(); ++i)
      // Names are padded (with blanks or the font's narrow fill) to one width.
      if (r[i] == name || (r[i].rfind(name, 0) == 0 && r[i].size() > name.size() &&
                           (r[i][name.size()] == ' ' || static_cast<unsigned char>(r[i][name.size()]) >= 0x80)))
        want = static_cast<s32>(i);
    ASSERT_GE(want, 0) << name << " in " << ::testing::PrintToString(r);
    ASSERT_TRUE(b->entryList()->isFocused());
    for (int i = 0; i < 100 && b->entryList()->selected() != want; ++i) {
      const s32 at = b->entryList()->selected() < 0 ? b->entryList()->cursor() : b->entryList()->selected();
      gui.key(at < want ? HostKey::Down : HostKey::Up);
    }
    ASSERT_EQ(b->entryList()->selected(), want);
  }

  // Where the place's own tools list the root of the place.
  std::string placeRoot(char letter) {
    std::string out;
    if (letter == 'Q') {
      run("ls -1 " + shellQuote(folder_), &out);
      return out;
    }
    const apptest::Part p = apptest::layoutOf(paths_[kPlaces])[letter == 'F' ? 0 : 1];
    if (letter == 'F') {
      run("mdir -b -i " + shellQuote(paths_[kPlaces]) + "@@" + std::to_string(p.start * 512) + " ::/ 2>&1", &out);
    } else {
      const std::string vol = dir_.file("ntfs.vol");
      run("dd if=" + shellQuote(paths_[kPlaces]) + " of=" + shellQuote(vol) + " bs=512 skip=" +
              std::to_string(p.start) + " count=" + std::to_string(p.size) + " status=none && ntfsls " +
              shellQuote(vol) + " 2>&1",
          &out);
      run("rm -f " + shellQuote(vol));
    }
    return out;
  }

  testsupport::TempDir dir_;
  std::string paths_[kDisks], folder_;
};

}  // namespace

TEST_P(ImageBrowseWindow, BrowseFatNtfsAndFolderPlaces) {
  GuiHarness gui;
  Ref<VortalyApp> app = toTargetPage(gui);
  Ref<ControlBox> box = app->controlBox();
  Ref<ImageSelector> page = box->targetImages();
  ASSERT_TRUE(page);
  // A folder lies on no drive: the page lists it among every volume.
  if (hosted()) {
    ASSERT_TRUE(gui.click(Ref<Comp>(page->showAllSwitch())));
  }
  std::vector<char> places = {'F', 'N'};
  if (hosted()) places.push_back('Q');
  for (char letter : places) {
    SCOPED_TRACE(std::string("place ") + letter);
    const u8 type = letter == 'F' ? 0x06 : 0x07;
    const u32 row = placeRow(page, kPlaces, type, letter);
    ASSERT_NE(row, kAllOnes32);
    chooseRow(gui, page->placeList(), row);
    const std::string before = listing();
    const std::string nameBefore = page->nameField()->text()->str();

    ASSERT_TRUE(gui.click(Ref<Comp>(page->browseButton())));
    Ref<ImageBrowser> b = ImageBrowser::current();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->frame()->isVisible());
    EXPECT_TRUE(b->createButton()->isShowing());

    // Into a directory and back up: ".." on the boot road, never hosted.
    const char* inside = letter == 'Q' ? "Older" : "dir";
    ASSERT_NO_FATAL_FAILURE(arrowTo(gui, b, inside));
    gui.key(HostKey::Enter);
    ASSERT_TRUE(b->path());
    EXPECT_EQ(b->path()->componentCount(), 1u);
    EXPECT_TRUE(b->frame()->isVisible());
    if (hosted()) {
      EXPECT_TRUE(rows(b).empty() || rows(b).back() != "..");
      // No way up here: Esc, and the page opens the browser again at its
      // own directory.
      gui.key(HostKey::Escape);
      EXPECT_FALSE(b->frame()->isVisible());
      ASSERT_TRUE(gui.click(Ref<Comp>(page->browseButton())));
      b = ImageBrowser::current();
    } else {
      ASSERT_FALSE(rows(b).empty());
      ASSERT_EQ(rows(b).back(), "..");
      ASSERT_NO_FATAL_FAILURE(arrowTo(gui, b, ".."));
      gui.key(HostKey::Enter);
    }
    EXPECT_EQ(b->path()->componentCount(), 0u);
    EXPECT_TRUE(rows(b).empty() || rows(b).back() != "..");

    // Names that would leave the directory cannot be typed...
    ASSERT_TRUE(gui.click(Ref<Comp>(b->nameField())));
    gui.type("a/b\\..c");
    EXPECT_EQ(b->nameField()->text()->str(), "abc");
    for (int i = 0; i < 3; ++i) gui.key(HostKey::Backspace);
    // ...and an empty one is not taken: the window stays, the page keeps
    // its name.
    ASSERT_TRUE(gui.click(Ref<Comp>(b->okButton())));
    EXPECT_TRUE(b->frame()->isVisible());
    EXPECT_EQ(page->nameField()->text()->str(), nameBefore);

    // A new directory: the place's own tools see it, nothing else appears.
    ASSERT_TRUE(gui.click(Ref<Comp>(b->createButton())));
    ASSERT_TRUE(b->createDialog() && b->createDialog()->isShown());
    gui.type("Work");
    ASSERT_TRUE(gui.click(Ref<Comp>(b->createDialog()->button(1))));
    EXPECT_NE(placeRoot(letter).find("Work"), std::string::npos) << placeRoot(letter);
    if (letter != 'Q') {
      EXPECT_EQ(listing(), before);
    }
    if (letter == 'Q') {
      std::string dirs;
      run("cd " + shellQuote(dir_.path()) + " && find . -type d | sort", &dirs);
      EXPECT_EQ(dirs, ".\n./folder\n./folder/Older\n./folder/Work\n");
    }
    if (letter == 'F') gui.snapshot(shot("image-browser"));

    // Into it, a name, OK: the page has the directory and the name.
    b->entryList()->requestFocus();
    gui.runUntilIdle();
    ASSERT_NO_FATAL_FAILURE(arrowTo(gui, b, "Work"));
    gui.key(HostKey::Enter);
    ASSERT_TRUE(gui.click(Ref<Comp>(b->nameField())));
    gui.type("Nightly");
    ASSERT_TRUE(gui.click(Ref<Comp>(b->okButton())));
    EXPECT_FALSE(b->frame()->isVisible());
    EXPECT_EQ(page->nameField()->text()->str(), "Nightly");
    EXPECT_NE(page->baseDirectory()->str().find("Work"), std::string::npos) << page->baseDirectory()->str();
    EXPECT_TRUE(page->isComplete());
    EXPECT_TRUE(box->nextButton()->isEnabled());
    // Opened again, the browser lists the page's directory as it is now,
    // not what it listed before.
    ASSERT_TRUE(gui.click(Ref<Comp>(page->browseButton())));
    b = ImageBrowser::current();
    ASSERT_TRUE(b && b->frame()->isVisible());
    EXPECT_NE(b->path()->toString()->str().find("Work"), std::string::npos);
    EXPECT_EQ(rows(b), hosted() ? std::vector<std::string>{} : std::vector<std::string>{".."});
    gui.key(HostKey::Escape);
    EXPECT_FALSE(b->frame()->isVisible());
    EXPECT_EQ(page->nameField()->text()->str(), "Nightly");

    // A result whose name would leave the directory, or is empty, is not
    // taken by the page.
    const std::string at = page->baseDirectory()->str();
    for (const char* bad : {"", "a/b", "..", "x\\y", "..\\up", "a..b"}) {
      page->browseEvent(1, 0, page->path() ? page->path()->parent() : nullptr, str(bad), nullptr, nullptr);
      EXPECT_EQ(page->nameField()->text()->str(), "Nightly") << bad;
      EXPECT_EQ(page->baseDirectory()->str(), at) << bad;
    }
    // The name field itself refuses them too.
    ASSERT_TRUE(gui.click(Ref<Comp>(page->nameField())));
    gui.key(HostKey::End);
    gui.type("/\\. ");
    EXPECT_EQ(page->nameField()->text()->str(), "Nightly");
    // Nothing else appeared anywhere (the directory made above aside).
    if (letter != 'Q') {
      EXPECT_EQ(listing(), before);
    }
  }
}

// The source page: the browser takes only an image; into a directory and
// up, then OK on an image lists that directory on the page with the image
// chosen.
TEST_P(ImageBrowseWindow, SourcePageTakesTheImageChosen) {
  // An image of the source at the FAT place, by the command line.
  ASSERT_EQ(run(apptest::programCommand(VORTALY_PROGRAM, dir_.path(), paths_[kSource] + "," + paths_[kPlaces], "F=1:1",
                                        {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:F", "-DSTIMG:Saved", "-TIMESTAMP:OFF"}) +
                " >/dev/null 2>&1"),
            0);
  GuiHarness gui;
  Ref<VortalyApp> app = toImagePage(gui, false);
  Ref<ControlBox> box = app->controlBox();
  ASSERT_EQ(box->currentPage(), 1u);
  Ref<ImageSelector> page = box->sourceImages();
  ASSERT_TRUE(page);
  chooseRow(gui, page->placeList(), placeRow(page, kPlaces, 0x06, 'F'));
  EXPECT_FALSE(page->isComplete());
  ASSERT_TRUE(gui.click(Ref<Comp>(page->browseButton())));
  Ref<ImageBrowser> b = ImageBrowser::current();
  ASSERT_TRUE(b && b->frame()->isVisible());
  EXPECT_EQ(b->frame()->title()->str(), catalogText(662)->str());
  EXPECT_FALSE(b->createButton()->isShowing());
  // It opens where the page is: the image directory that the command
  // line made.
  ASSERT_TRUE(b->path());
  EXPECT_EQ(b->path()->componentCount(), 1u);
  if (!hosted()) {
    // Up to the root, into another directory, up, and back.
    for (const char* step : {"..", "dir", "..", "Vortaly Images"}) {
      ASSERT_NO_FATAL_FAILURE(arrowTo(gui, b, step));
      gui.key(HostKey::Enter);
      EXPECT_EQ(b->path()->componentCount(), std::string(step) == ".." ? 0u : 1u) << step;
    }
  } else {
    EXPECT_TRUE(rows(b).empty() || rows(b).back() != "..");
  }
  ASSERT_NO_FATAL_FAILURE(arrowTo(gui, b, "Saved"));
  gui.runUntilIdle();
  EXPECT_EQ(b->nameField()->text()->str().rfind("Saved", 0), 0u) << b->nameField()->text()->str();
  ASSERT_TRUE(gui.click(Ref<Comp>(b->okButton())));
  EXPECT_FALSE(b->frame()->isVisible());
  ASSERT_TRUE(page->selectedImage());
  EXPECT_EQ(page->imageName()->str().rfind("Saved", 0), 0u) << page->imageName()->str();
  EXPECT_TRUE(page->isComplete());
  EXPECT_TRUE(box->nextButton()->isEnabled());
  // A result naming no single entry is not taken.
  page->browseEvent(1, 0, page->path(), str("../Saved"), nullptr, nullptr);
  EXPECT_TRUE(page->selectedImage());
  EXPECT_TRUE(page->isComplete());
}

// The blank partition formatted from the page: the question names it, a
// declined question writes nothing, then the status, a sound FAT volume
// and the place offered; a target whose writes fail is reported failed.
TEST_P(ImageBrowseWindow, FormatABlankPlace) {
  GuiHarness gui;
  Ref<VortalyApp> app = toTargetPage(gui);
  Ref<ImageSelector> page = app->controlBox()->targetImages();
  ASSERT_TRUE(page);

  // Nothing chosen: nothing to format.
  page->placeList()->deselectAll();
  ASSERT_TRUE(gui.click(Ref<Comp>(page->formatButton())));
  ASSERT_TRUE(shown(DialogSlot::kNothingToFormat));
  gui.key(HostKey::Enter);
  EXPECT_FALSE(shown(DialogSlot::kNothingToFormat));

  const u32 row = placeRow(page, kPlaces, 0xda, 'B');
  ASSERT_NE(row, kAllOnes32);
  chooseRow(gui, page->placeList(), row);
  EXPECT_FALSE(page->path()) << "a blank partition holds no directory";
  const std::map<u32, std::string> before = sums();

  // The question names the partition; Cancel writes nothing.
  ASSERT_TRUE(gui.click(Ref<Comp>(page->formatButton())));
  ASSERT_TRUE(shown(DialogSlot::kFormatConfirm));
  Ref<Drive> drive;
  Ref<String> named;
  if (hosted()) {
    for (u32 i = 0; i < KivHW::logicalCount(); ++i)
      if (KivHW::logicalDrive(i)->w32GetWindowsDriveNr() == 'B' - 'A') drive = KivHW::logicalDrive(i);
    ASSERT_TRUE(drive);
    named = volumeText(drive);
  } else {
    drive = KivHW::drive(kPlaces);
    named = partitionText(drive->partition(page->selectedPartition()));
  }
  bool namesIt = false;
  for (const std::string& t : textsOf(gui, dialogRef(DialogSlot::kFormatConfirm)->window().get()))
    if (t.find(named->str()) != std::string::npos) namesIt = true;
  EXPECT_TRUE(namesIt) << named->str();
  gui.snapshot(shot("format-confirm"));
  ASSERT_TRUE(gui.click(Ref<Comp>(dialogRef(DialogSlot::kFormatConfirm)->button(2))));
  EXPECT_FALSE(shown(DialogSlot::kFormatConfirm));
  gui.runUntilIdle();
  EXPECT_FALSE(app->formatJob());
  EXPECT_EQ(sums(), before) << "a declined question wrote";

  // Format: the status waits, then says formatted; the page offers the
  // place at once.
  ASSERT_TRUE(gui.click(Ref<Comp>(page->formatButton())));
  ASSERT_TRUE(shown(DialogSlot::kFormatConfirm));
  ASSERT_TRUE(gui.click(Ref<Comp>(dialogRef(DialogSlot::kFormatConfirm)->button(1))));
  ASSERT_TRUE(app->formatJob());
  ASSERT_TRUE(FormatStatusDialog::window() && FormatStatusDialog::window()->isShown());
  ASSERT_TRUE(stepUntil(gui, [&] {
    return textsOf(gui, FormatStatusDialog::window().get(), "Label") != std::vector<std::string>{catalogText(452)->str()};
  }));
  EXPECT_EQ(textsOf(gui, FormatStatusDialog::window().get(), "Label"), std::vector<std::string>{catalogText(453)->str()});
  gui.snapshot(shot("format-status"));
  const apptest::Part blank = apptest::layoutOf(paths_[kPlaces])[2];
  std::string report;
  EXPECT_EQ(apptest::checkFat(paths_[kPlaces], blank.start, blank.size, dir_.file("blank.vol"), &report), 0) << report;
  run("rm -f " + shellQuote(dir_.file("blank.vol")));
  EXPECT_EQ(apptest::sha(paths_[kSource]), before.at(kSource));
  EXPECT_EQ(apptest::sha(paths_[kFailing]), before.at(kFailing));

  EXPECT_EQ(page->placeList()->selected(), static_cast<s32>(row));
  ASSERT_TRUE(page->path()) << "the formatted place is not offered";
  EXPECT_TRUE(page->nameField()->isEnabled());
  if (!hosted()) {
    EXPECT_NE(page->placeList()->rowText(row)->str().find(catalogText(396)->str()), std::string::npos);
  }
  Ref<Comp> close = gui.findText(catalogText(461)->str());
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->isEnabled());
  ASSERT_TRUE(gui.click(close));
  EXPECT_FALSE(FormatStatusDialog::window()->isShown());
  ASSERT_TRUE(gui.click(Ref<Comp>(page->nameField())));
  gui.key(HostKey::End);
  for (int i = 0; i < 70; ++i) gui.key(HostKey::Backspace);
  gui.type("Fresh");
  EXPECT_TRUE(page->isComplete());
  EXPECT_TRUE(app->controlBox()->nextButton()->isEnabled());

  // A target whose writes fail: reported as not formatted, not offered.
  const u32 failing = placeRow(page, kFailing, 0xda, 'X');
  ASSERT_NE(failing, kAllOnes32);
  chooseRow(gui, page->placeList(), failing);
  ASSERT_TRUE(gui.click(Ref<Comp>(page->formatButton())));
  ASSERT_TRUE(shown(DialogSlot::kFormatConfirm));
  ASSERT_TRUE(gui.click(Ref<Comp>(dialogRef(DialogSlot::kFormatConfirm)->button(1))));
  ASSERT_TRUE(stepUntil(gui, [&] {
    return textsOf(gui, FormatStatusDialog::window().get(), "Label") != std::vector<std::string>{catalogText(452)->str()};
  }));
  EXPECT_EQ(textsOf(gui, FormatStatusDialog::window().get(), "Label"),
            (std::vector<std::string>{catalogText(454)->str(), catalogText(455)->str()}));
  gui.snapshot(shot("format-status-failed"));
  EXPECT_FALSE(page->path());
  EXPECT_EQ(apptest::sha(paths_[kFailing]), before.at(kFailing));
}

INSTANTIATE_TEST_SUITE_P(Roads, ImageBrowseWindow,
                         ::testing::Values(Road{"boot", "boot"}, Road{"hosted", nullptr}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });
