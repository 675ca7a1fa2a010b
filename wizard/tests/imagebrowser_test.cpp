// The image directory browser over real places: a FAT and an NTFS
// partition on the boot system and a host folder. It enters directories
// and goes up, hands the chosen directory and name to the page, refuses
// names that would leave the listed directory, and makes a new directory
// inside the listed one only (mdir and ntfsls see it; nothing appears
// outside the place).
#include "wizard/imagebrowser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/drivepartition.h"
#include "app/imageplace.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "platform/blockdev/device_registry.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

class Page : public ImageBrowseListener {
 public:
  void browseEvent(u32 first, u32 second, Ref<FileNameSet> path, Ref<String> fileName, Ref<ImageEnumerator>,
                   Ref<ImageDescriptorList>) override {
    ++calls;
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 0u);
    lastPath = path ? path->toString()->str() : "(none)";
    lastName = fileName ? fileName->str() : "(none)";
  }
  int calls = 0;
  std::string lastPath, lastName;
};

class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(loadResources()); }
  void SetUp() override {
    disk_ = dir_.file("disk.img");
    folder_ = dir_.file("place");
    ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                  shellQuote(disk_) + " -s 40M -p fat16:16M -p ntfs:8M >/dev/null 2>&1"),
              0);
    ASSERT_EQ(run("mkdir -p " + shellQuote(folder_)), 0);
    frame_ = Frame::create(str("Vortaly"), 1);
    frame_->setPosition(Point(0, 0));
    frame_->setSize(Dim(640, 480));
    frame_->content()->setStyle(Container::kFilled);
    frame_->content()->setBackground(0x06274E);
    frame_->show();
    gui.runUntilIdle();
  }
  void TearDown() override {
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
    unsetenv("VORTALY_HOST");
    DeviceRegistry::reload();
  }
  void setRoad(bool boot) {
    setenv("VORTALY_DRIVES", disk_.c_str(), 1);
    setenv("VORTALY_VOLUMES", ("F=0:1,G=" + folder_).c_str(), 1);
    if (boot)
      setenv("VORTALY_HOST", "boot", 1);
    else
      unsetenv("VORTALY_HOST");
    DeviceRegistry::reload();
    KivHW::start();
    KivHW::requestRescan();
    KivHW::waitReady();
  }
  u32 partitionOfType(u8 type) {
    Ref<Drive> d = KivHW::drive(0);
    for (u32 p = 0; d && p < d->partitionCount(); ++p)
      if (d->partition(p)->entry().type() == type) return p;
    return kNoPartition;
  }
  Ref<ImageBrowser> open(const Ref<Drive>& drive, u32 partition, bool source) {
    page = Ref<Page>(new Page());
    Ref<ImageEnumerator> e = placeEnumerator(drive, partition);
    EXPECT_TRUE(e);
    Ref<ImageBrowser> b =
        ImageBrowser::open(frame_, drive, partition, e, e ? e->rootPath() : nullptr, source, page, nullptr);
    gui.runUntilIdle();
    return b;
  }
  std::vector<std::string> rows(const Ref<ImageBrowser>& b) {
    std::vector<std::string> out;
    for (u32 i = 0; i < b->entryList()->rowCount(); ++i) out.push_back(b->entryList()->rowText(i)->str());
    return out;
  }
  s32 rowStarting(const Ref<ImageBrowser>& b, const std::string& name) {
    std::vector<std::string> r = rows(b);
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i].rfind(name, 0) == 0) return static_cast<s32>(i);
    return -1;
  }
  // Every file under the test's folder but the disk image, with its size.
  std::string outsideListing() {
    std::string out;
    run("cd " + shellQuote(dir_.path()) + " && find . -path ./disk.img -prune -o -print | sort", &out);
    return out;
  }
  // The directory through the dialog of the create button, typed.
  void createByDialog(const Ref<ImageBrowser>& b, const std::string& name) {
    ASSERT_TRUE(gui.click(b->createButton()));
    ASSERT_TRUE(b->createDialog());
    b->createField()->requestFocus();
    gui.runUntilIdle();
    gui.type(name);
    ASSERT_TRUE(gui.click(b->createDialog()->button(1)));
  }
  // Walks into `name`, checks the ".." row, goes back up.
  void enterAndLeave(const Ref<ImageBrowser>& b, const std::string& name, bool upRow) {
    const s32 r = rowStarting(b, name);
    ASSERT_GE(r, 0) << name;
    b->entryList()->requestFocus();
    b->entryList()->select(r);
    gui.runUntilIdle();
    gui.key(HostKey::Enter);
    ASSERT_TRUE(b->path());
    EXPECT_EQ(b->path()->componentCount(), 1u);
    EXPECT_TRUE(b->frame()->isVisible());
    std::vector<std::string> inside = rows(b);
    if (!upRow) {
      EXPECT_TRUE(inside.empty() || inside.back() != "..");
      return;
    }
    ASSERT_FALSE(inside.empty());
    ASSERT_EQ(inside.back(), "..");
    b->entryList()->select(static_cast<s32>(inside.size() - 1));
    gui.key(HostKey::Enter);
    EXPECT_EQ(b->path()->componentCount(), 0u);
    EXPECT_TRUE(rows(b).empty() || rows(b).back() != "..");
  }

  GuiHarness gui;
  testsupport::TempDir dir_;
  std::string disk_, folder_;
  Ref<Frame> frame_;
  Ref<Page> page;
};

}  // namespace

TEST(EntryNames, OnlyOneNameInsideTheListedDirectory) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"Backup1", true}, {"My images 2", true}, {"", false},     {"/", false},    {"a/b", false},
               {"\\", false},     {"..", false},         {"a..b", false}, {"x\tb", false}, {"disk.img", true}};
  for (const Case& c : cases) EXPECT_EQ(isAcceptableEntryName(str(c.name)), c.ok) << '"' << c.name << '"';
  EXPECT_FALSE(isAcceptableEntryName(nullptr));
}

TEST_F(Browser, BootFatAndNtfsPlaces) {
  setRoad(true);
  struct Place {
    const char* what;
    u8 type;
    std::string listCommand;
  };
  Ref<Drive> drive = KivHW::drive(0);
  ASSERT_TRUE(drive);
  const u32 fat = partitionOfType(0x06), ntfs = partitionOfType(0x07);
  ASSERT_NE(fat, kNoPartition);
  ASSERT_NE(ntfs, kNoPartition);
  const std::string at = std::to_string(drive->partition(fat)->startBlock() * 512);
  const std::string ntfsAt = std::to_string(drive->partition(ntfs)->startBlock() * 512);
  const std::string ntfsVol = dir_.file("ntfs.vol");
  for (u32 partition : {fat, ntfs}) {
    const bool isFat = partition == fat;
    SCOPED_TRACE(isFat ? "FAT" : "NTFS");
    const std::string before = outsideListing();
    Ref<ImageBrowser> b = open(drive, partition, false);
    ASSERT_TRUE(b->frame()->isVisible());
    EXPECT_TRUE(b->createButton()->isShowing());

    // Refused names: neither typed nor created nor accepted.
    b->nameField()->requestFocus();
    gui.runUntilIdle();
    gui.type("a/b\\..c");
    EXPECT_EQ(b->nameField()->text()->str(), "abc");
    for (const char* bad : {"", "/", "..", "x/y", "\\"}) EXPECT_FALSE(b->createDirectory(str(bad))) << bad;

    createByDialog(b, "Work");
    ASSERT_GE(rowStarting(b, "Work"), 0) << ::testing::PrintToString(rows(b));
    if (isFat) gui.snapshot("image-browser");
    std::string listed;
    if (isFat) {
      ASSERT_EQ(run("mdir -b -i " + shellQuote(disk_) + "@@" + at + " ::/ 2>&1", &listed), 0) << listed;
      EXPECT_NE(listed.find("::/Work/"), std::string::npos) << listed;
    } else {
      ASSERT_EQ(run("dd if=" + shellQuote(disk_) + " of=" + shellQuote(ntfsVol) +
                        " bs=512 skip=" + std::to_string(drive->partition(ntfs)->startBlock()) +
                        " count=" + std::to_string(drive->partition(ntfs)->blockCount()) + " status=none && ntfsls " +
                        shellQuote(ntfsVol) + " 2>&1",
                    &listed),
                0)
          << listed;
      run("rm -f " + shellQuote(ntfsVol));
      EXPECT_NE(listed.find("Work"), std::string::npos) << listed;
    }
    EXPECT_EQ(outsideListing(), before);

    enterAndLeave(b, "Work", true);

    // OK fills the page with the listed directory and the name; a refused
    // or empty name keeps the window open and reports nothing.
    b->nameField()->setText(str("../x"));
    b->accept();
    b->nameField()->setText(str(""));
    b->accept();
    EXPECT_EQ(page->calls, 0);
    EXPECT_TRUE(b->frame()->isVisible());
    b->entryList()->select(rowStarting(b, "Work"));
    gui.key(HostKey::Enter);
    b->nameField()->setText(str("Backup1"));
    ASSERT_TRUE(gui.click(b->okButton()));
    EXPECT_FALSE(b->frame()->isVisible());
    EXPECT_EQ(page->calls, 1);
    EXPECT_EQ(page->lastName, "Backup1");
    EXPECT_NE(page->lastPath.find("Work"), std::string::npos) << page->lastPath;
  }
}

// Hosted, a folder of the host is the place: the directory is made inside
// the listed one, there is no ".." row, and nothing appears elsewhere.
TEST_F(Browser, HostFolderPlace) {
  setRoad(false);
  Ref<Drive> g;
  for (u32 i = 0; i < KivHW::logicalCount(); ++i)
    if (KivHW::logicalDrive(i) && KivHW::logicalDrive(i)->w32GetWindowsDriveNr() == 'G' - 'A')
      g = KivHW::logicalDrive(i);
  ASSERT_TRUE(g);
  ASSERT_EQ(run("mkdir -p " + shellQuote(folder_ + "/Older")), 0);
  Ref<ImageBrowser> b = open(g, kNoPartition, false);
  ASSERT_GE(rowStarting(b, "Older"), 0);
  enterAndLeave(b, "Older", false);
  b->entryList()->select(-1);
  b->openSelected();
  // Back at the root by the page's own path, a new directory in it.
  Ref<ImageBrowser> again = open(g, kNoPartition, false);
  createByDialog(again, "Fresh");
  std::string out;
  run("cd " + shellQuote(dir_.path()) + " && find . -path ./disk.img -prune -o -type d -print | sort", &out);
  EXPECT_EQ(out, ".\n./place\n./place/Fresh\n./place/Older\n");
  EXPECT_GE(rowStarting(again, "Fresh"), 0);
}

// The source page: an entry that is not an image is not taken, and a
// typed name must match an image exactly, else a notice says so.
TEST_F(Browser, SourcePageTakesOnlyImages) {
  setRoad(true);
  const u32 fat = partitionOfType(0x06);
  ASSERT_NE(fat, kNoPartition);
  Ref<ImageBrowser> b = open(KivHW::drive(0), fat, true);
  EXPECT_FALSE(b->createButton()->isShowing());
  b->entryList()->select(-1);
  b->nameField()->setText(str("Nothing"));
  b->accept();
  EXPECT_EQ(page->calls, 0);
  ASSERT_TRUE(b->noticeDialog());
  EXPECT_TRUE(b->noticeDialog()->isShown());
  EXPECT_TRUE(b->frame()->isVisible());
  gui.key(HostKey::Escape);
  gui.runUntilIdle();
  b->close();
  EXPECT_FALSE(b->frame()->isVisible());
  EXPECT_EQ(page->calls, 0);
}

// Without a mouse: Tab reaches the name field, Enter there takes the name.
TEST_F(Browser, KeysAloneChooseTheName) {
  setRoad(true);
  const u32 fat = partitionOfType(0x06);
  ASSERT_NE(fat, kNoPartition);
  Ref<ImageBrowser> b = open(KivHW::drive(0), fat, false);
  for (int guard = 0; !b->nameField()->isFocused() && guard < 10; ++guard) gui.key(HostKey::Tab);
  ASSERT_TRUE(b->nameField()->isFocused());
  gui.type("Nightly");
  gui.key(HostKey::Enter);
  EXPECT_EQ(page->calls, 1);
  EXPECT_EQ(page->lastName, "Nightly");
  EXPECT_FALSE(b->frame()->isVisible());
}

// Hosted, a letter that names a partition is reached through the
// program's own drivers: the new directory lands in that FAT volume.
TEST_F(Browser, HostedPartitionPlace) {
  setRoad(false);
  Ref<Drive> f;
  for (u32 i = 0; i < KivHW::logicalCount(); ++i)
    if (KivHW::logicalDrive(i) && KivHW::logicalDrive(i)->w32GetWindowsDriveNr() == 'F' - 'A') f = KivHW::logicalDrive(i);
  ASSERT_TRUE(f);
  const std::string before = outsideListing();
  Ref<ImageBrowser> b = open(f, kNoPartition, false);
  createByDialog(b, "Hosted");
  EXPECT_GE(rowStarting(b, "Hosted"), 0);
  std::string offset, listed;
  ASSERT_EQ(run("sfdisk -d " + shellQuote(disk_) + " | awk -F'[=,]' '/start=/{print $2*512; exit}'", &offset), 0);
  while (!offset.empty() && (offset.back() == '\n' || offset.back() == ' ')) offset.pop_back();
  ASSERT_EQ(run("mdir -b -i " + shellQuote(disk_) + "@@" + offset + " ::/ 2>&1", &listed), 0) << listed;
  EXPECT_NE(listed.find("::/Hosted/"), std::string::npos) << listed;
  EXPECT_EQ(outsideListing(), before);
}
