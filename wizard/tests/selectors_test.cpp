// The drive and partition selector pages over disks made at test time, on
// both roads: the rows each page lists, what can be chosen and what not
// (the source, its disk, volumes, drive rows), the switches and the Plurex
// multi-selection driven by keys only, the device information, the row
// coding of the partition page, and screenshots of each page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/drivepartition.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "dialogs/infotable.h"
#include "platform/blockdev/device_registry.h"
#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "wizard/driveselector.h"
#include "wizard/partselector.h"

namespace Orvane14 {
namespace {

constexpr u32 kNone = selector::kNone;

// Counts the page's calls, as the control box would take them.
class CountingOwner : public PageOwner {
 public:
  void selectionChanged() override { ++calls; }
  u32 calls = 0;
};

// The disks, made once per test program: an MBR disk with FAT32, NTFS and
// two logical partitions (ext4, FAT16), a blank disk of the same size and a
// blank disk of 4 KiB sectors.
struct Disks {
  testsupport::TempDir dir;
  std::string mbr, blank, big;
  bool ok = false;
  Disks() {
    mbr = dir.file("mbr.img");
    blank = dir.file("blank.img");
    big = dir.file("d4k.img");
    const std::string mk = "bash " + testsupport::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh");
    ok = testsupport::run(mk + " -o " + testsupport::shellQuote(mbr) +
                          " -s 72M -p fat32:36M -p ntfs:8M -l ext4:8M -l fat16:8M >/dev/null 2>&1") == 0 &&
         testsupport::run("truncate -s 72M " + testsupport::shellQuote(blank) + " " + testsupport::shellQuote(big)) == 0;
  }
  std::string drives() const { return mbr + "," + blank + "," + big + "#sector=4096"; }
};

Disks& disks() {
  static Disks* d = new Disks();
  return *d;
}

void rescan() {
  DeviceRegistry::reload();
  KivHW::requestRescan();
  KivHW::waitReady();
}

// A road and the drives on it, for the test's scope.
class Road {
 public:
  Road(bool boot, const std::string& drives)
      : host_("VORTALY_HOST", boot ? "boot" : nullptr), drives_("VORTALY_DRIVES", drives.c_str()),
        volumes_("VORTALY_VOLUMES", nullptr) {
    rescan();
  }
  ~Road() = default;

 private:
  struct Env {
    Env(const char* name, const char* value) : name_(name) {
      if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
      }
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
    ~Env() {
      if (had_) setenv(name_.c_str(), old_.c_str(), 1);
      else unsetenv(name_.c_str());
    }
    std::string name_, old_;
    bool had_ = false;
  };
  Env host_, drives_, volumes_;
};

// A frame of the page area's size, holding one page.
struct PageFrame {
  static constexpr Dim kPageArea{608, 214};
  Ref<Frame> frame;
  explicit PageFrame(const Ref<Container>& page) {
    frame = Frame::create(str("page"), Frame::kUndecorated);
    frame->setPosition(Point(0, 0));
    frame->setSize(kPageArea);
    Ref<Container> c = frame->content();
    c->setLayout(VLayout::create());
    c->setStyle(Container::kFilled);
    c->setBackground(selector::kPageBackground);
    c->add(page);
    frame->show();
  }
  ~PageFrame() { frame->hide(); }
};

std::vector<u32> values(const Ref<TVector<u32>>& v) { return v ? v->items() : std::vector<u32>(); }

std::vector<bool> enabledRows(const Ref<TextList>& list) {
  std::vector<bool> out;
  for (u32 r = 0; r < list->rowCount(); ++r) out.push_back(list->isRowEnabled(r));
  return out;
}

// Tab until the component has the focus (at most a screenful of widgets).
bool focusByKeys(GuiHarness& gui, const Ref<Comp>& c) {
  for (int i = 0; i < 20 && !c->isFocused(); ++i) gui.key(HostKey::Tab);
  return c->isFocused();
}

class Selectors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loadResources());
    ASSERT_TRUE(disks().ok) << "the fixture disks could not be made";
  }
};

// ---- the information table ----

TEST(SelectorInfo, ChannelAndDeviceShareOneRow) {
  struct Case {
    const char *channel, *device, *want;
  } cases[] = {
      {nullptr, nullptr, "N/A"}, {"N/A", "N/A", "N/A"}, {"", "N/A", "N/A"},   {"0", "N/A", "0"},
      {"N/A", "Master", "Master"}, {"1", "Slave", "1 Slave"}, {nullptr, "Master", "Master"},
  };
  for (const Case& c : cases) {
    Ref<String> got = selector::channelDeviceText(c.channel ? str(c.channel) : nullptr, c.device ? str(c.device) : nullptr);
    EXPECT_EQ(got->str(), c.want) << (c.channel ? c.channel : "null") << " / " << (c.device ? c.device : "null");
  }
  EXPECT_EQ(selector::infoValue(nullptr)->str(), "N/A");
  EXPECT_EQ(selector::infoValue(str(""))->str(), "N/A");
  EXPECT_EQ(selector::infoValue(str("x"))->str(), "x");
}

TEST_F(Selectors, InfoTableHasItsTitleKeysAndTheDrivesValues) {
  Road road(false, disks().drives());
  Ref<DriveSelector> page = DriveSelector::create(nullptr, false);
  Ref<InfoTable> t = page->infoTable();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->titleLabel()->getText()->str(), catalogText(65)->str());
  ASSERT_EQ(t->rowCount(), selector::kInfoRows);
  EXPECT_EQ(t->keyLabel(0)->getText()->str(), catalogText(66)->str() + ":");
  EXPECT_EQ(t->keyLabel(1)->getText()->str(), catalogText(67)->str() + "/" + catalogText(68)->str() + ":");
  for (u32 r = 2; r < selector::kInfoRows; ++r)
    EXPECT_EQ(t->keyLabel(r)->getText()->str(), catalogText(67 + r)->str() + ":") << r;
  // Drive 0 is shown from the start; every value says something.
  Ref<Drive> d = KivHW::physicalDrive(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(selector::infoTableValue(t, 0)->str(), selector::infoValue(d->controller())->str());
  EXPECT_EQ(selector::infoTableValue(t, 1)->str(), selector::channelDeviceText(d->channel(), d->deviceText())->str());
  EXPECT_EQ(selector::infoTableValue(t, 3)->str(), selector::infoValue(d->description())->str());
  for (u32 r = 0; r < selector::kInfoRows; ++r) EXPECT_FALSE(selector::infoTableValue(t, r)->isEmpty()) << r;
  page->showDriveInfo(nullptr);
  for (u32 r = 0; r < selector::kInfoRows; ++r) EXPECT_TRUE(selector::infoTableValue(t, r)->isEmpty()) << r;
}

// ---- the drive page ----

TEST_F(Selectors, DrivePageOnTheBootRoadListsEveryDriveAndExcludesOnlyTheSourceRow) {
  Road road(true, disks().drives());
  ASSERT_EQ(KivHW::driveCount(), 3u);
  Ref<DriveSelector> page = DriveSelector::create(nullptr, true);
  EXPECT_FALSE(page->showVolumesSwitch());
  ASSERT_TRUE(page->plurexSwitch());
  ASSERT_EQ(page->list()->rowCount(), 3u);
  EXPECT_EQ(enabledRows(page->list()), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(page->selectedDrive(), kNone);
  page->setExcluded(1);
  EXPECT_EQ(enabledRows(page->list()), (std::vector<bool>{true, false, true}));
  page->selectDrive(2);
  EXPECT_EQ(page->selectedDrive(), 2u);
  page->selectDrive(1);  // excluded: nothing changes
  EXPECT_EQ(page->selectedDrive(), 2u);
  EXPECT_TRUE(page->hasSelectableRow());
  page->setExcluded(kNone);
  EXPECT_EQ(enabledRows(page->list()), (std::vector<bool>{true, true, true}));
}

TEST_F(Selectors, DrivePageHostedShowsVolumesUnderTheirDiskAndKeepsTheChoiceAcrossTheSwitch) {
  Road road(false, disks().drives());
  ASSERT_EQ(KivHW::physicalCount(), 3u);
  ASSERT_EQ(KivHW::logicalCount(), 4u);
  GuiHarness gui;
  Ref<CountingOwner> owner(new CountingOwner());
  Ref<DriveSelector> page = DriveSelector::create(owner, true);
  PageFrame f(page->container());
  gui.runUntilIdle();
  ASSERT_TRUE(page->showVolumesSwitch());
  ASSERT_EQ(page->list()->rowCount(), 3u);

  const u32 disk0 = static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(0)));
  const u32 disk2 = static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(2)));
  page->setExcluded(disk0);
  EXPECT_EQ(enabledRows(page->list()), (std::vector<bool>{false, true, true}));
  page->selectDrive(disk2);
  EXPECT_EQ(page->selectedDrive(), disk2);

  // Space on the switch lists the four volumes under disk 0, never to be
  // chosen; the choice and the excluded drive survive the rebuild.
  ASSERT_TRUE(focusByKeys(gui, page->showVolumesSwitch()));
  gui.key(HostKey::Space);
  EXPECT_TRUE(page->showVolumes());
  ASSERT_EQ(page->list()->rowCount(), 7u);
  EXPECT_EQ(enabledRows(page->list()), (std::vector<bool>{false, false, false, false, false, true, true}));
  for (u32 r = 1; r <= 4; ++r) {
    Ref<Drive> v = KivHW::drive(page->rowDrive(r));
    ASSERT_TRUE(v) << r;
    EXPECT_TRUE(v->isLogical()) << r;
    EXPECT_EQ(page->list()->rowText(r)->str().substr(0, 10), std::string(8, ' ') + char('C' + r - 1) + ":") << r;
  }
  EXPECT_EQ(page->selectedDrive(), disk2);
  EXPECT_EQ(page->excludedDrive(), disk0);
  gui.key(HostKey::Space);
  EXPECT_FALSE(page->showVolumes());
  EXPECT_EQ(page->list()->rowCount(), 3u);
  EXPECT_EQ(page->selectedDrive(), disk2);

  // A volume as the excluded drive disables its whole disk.
  const u32 volumeC = page->rowDrive(0) == disk0 ? static_cast<u32>(KivHW::indexOf(KivHW::logicalDrive(0))) : kNone;
  page->setExcluded(volumeC);
  EXPECT_EQ(enabledRows(page->list()), (std::vector<bool>{false, true, true}));
  page->setShowVolumes(true);  // the control box's call posts nothing
  EXPECT_TRUE(page->showVolumes());
}

TEST_F(Selectors, DrivePageArrowsMoveTheChoiceAndTellTheOwner) {
  for (bool boot : {false, true}) {
    SCOPED_TRACE(boot ? "boot" : "hosted");
    Road road(boot, disks().drives());
    GuiHarness gui;
    Ref<CountingOwner> owner(new CountingOwner());
    Ref<DriveSelector> page = DriveSelector::create(owner, false);
    PageFrame f(page->container());
    gui.runUntilIdle();
    ASSERT_TRUE(focusByKeys(gui, page->list()));
    const u32 before = owner->calls;
    gui.key(HostKey::Down);
    EXPECT_EQ(page->list()->selected(), 0);
    gui.key(HostKey::Down);
    gui.key(HostKey::Down);
    EXPECT_EQ(page->list()->selected(), 2);
    EXPECT_GT(owner->calls, before);
    gui.key(HostKey::Up);
    EXPECT_EQ(page->list()->selected(), 1);
    const u32 d = page->selectedDrive();
    ASSERT_NE(d, kNone);
    EXPECT_EQ(values(page->selectedDrives(true)), std::vector<u32>{d});
    // The information table shows the drive chosen last.
    EXPECT_EQ(selector::infoTableValue(page->infoTable(), 3)->str(),
              selector::infoValue(KivHW::drive(d)->description())->str());
  }
}

TEST_F(Selectors, PlurexTakesAnyNumberOfTargetsByKeysAndClearsThemWhenOff) {
  for (bool boot : {false, true}) {
    SCOPED_TRACE(boot ? "boot" : "hosted");
    Road road(boot, disks().drives());
    GuiHarness gui;
    Ref<CountingOwner> owner(new CountingOwner());
    Ref<DriveSelector> page = DriveSelector::create(owner, true);
    PageFrame f(page->container());
    gui.runUntilIdle();
    const u32 source = page->rowDrive(0);
    page->setExcluded(source);

    ASSERT_TRUE(focusByKeys(gui, page->plurexSwitch()));
    gui.key(HostKey::Space);
    EXPECT_TRUE(page->plurexSwitch()->isChecked());
    EXPECT_TRUE(page->list()->isMultiSelection());
    ASSERT_TRUE(focusByKeys(gui, page->list()));
    // Row 0 is the source: the cursor passes over it.
    gui.key(HostKey::Down);
    gui.key(HostKey::Space);
    gui.key(HostKey::Down);
    gui.key(HostKey::Space);
    const std::vector<u32> both{page->rowDrive(1), page->rowDrive(2)};
    EXPECT_EQ(values(page->selectedDrives(true)), both);
    EXPECT_EQ(values(page->selectedDrives(false)), both);
    EXPECT_TRUE(page->hasSelectableRow());
    if (!boot) gui.snapshot("page2-dstdrv-plurex");
    // Space on a chosen row takes it back.
    gui.key(HostKey::Space);
    EXPECT_EQ(values(page->selectedDrives(true)), std::vector<u32>{page->rowDrive(1)});
    gui.key(HostKey::Space);

    ASSERT_TRUE(focusByKeys(gui, page->plurexSwitch()));
    const u32 before = owner->calls;
    gui.key(HostKey::Space);
    EXPECT_FALSE(page->list()->isMultiSelection());
    EXPECT_TRUE(page->selectedDrives(true)->count() == 0);
    EXPECT_EQ(page->selectedDrive(), kNone);
    EXPECT_GT(owner->calls, before);
  }
}

TEST_F(Selectors, NoDrivesLeaveOneLineThatCannotBeChosen) {
  for (bool boot : {false, true}) {
    SCOPED_TRACE(boot ? "boot" : "hosted");
    Road road(boot, "");
    ASSERT_EQ(KivHW::driveCount(), 0u);
    Ref<DriveSelector> drives = DriveSelector::create(nullptr, false);
    ASSERT_EQ(drives->list()->rowCount(), 1u);
    EXPECT_EQ(drives->list()->rowText(0)->str(), catalogText(89)->str());
    EXPECT_FALSE(drives->hasSelectableRow());
    drives->list()->select(0);
    EXPECT_EQ(drives->selectedDrive(), kNone);
    EXPECT_EQ(drives->selectedDrives(true)->count(), 0u);

    Ref<PartSelector> parts = PartSelector::create(nullptr, false);
    ASSERT_EQ(parts->list()->rowCount(), 1u);
    EXPECT_EQ(parts->list()->rowText(0)->str(), catalogText(89)->str());
    // Hosted the next button stays live on the partition page; the check
    // behind it refuses.
    EXPECT_EQ(parts->hasSelectableRow(), !boot);
    EXPECT_EQ(parts->selectedPartition(), kNone);
  }
}

// ---- the partition page ----

TEST_F(Selectors, PartitionPageOnTheBootRoadCodesRowsAndExcludesTheSource) {
  Road road(true, disks().drives());
  Ref<Drive> mbr = KivHW::drive(0);
  ASSERT_TRUE(mbr);
  Ref<PartSelector> page = PartSelector::create(nullptr, true);
  Ref<TextList> list = page->list();
  // The four volumes come first, their free space after them.
  ASSERT_GE(mbr->partitionCount(), 4u);
  const u8 types[] = {0x0c, 0x07, 0x83, 0x06};
  for (u32 p = 0; p < 4; ++p) EXPECT_EQ(mbr->partition(p)->type(), types[p]) << p;
  EXPECT_FALSE(page->showPartitionsSwitch());

  // Drive rows never decode, partition rows decode to their place and back.
  u32 partitionRows = 0;
  for (u32 r = 0; r < list->rowCount(); ++r) {
    const PartSelector::Place p = page->rowToPartition(r);
    if (p.drive == kNone) {
      EXPECT_EQ(p.partition, kNone) << r;
      EXPECT_FALSE(list->isRowEnabled(r)) << r;
      EXPECT_TRUE(list->rowText(r)->startsWith(catalogText(62)->str())) << r;
      continue;
    }
    ++partitionRows;
    EXPECT_EQ(page->partitionToRow(p.drive, p.partition), r);
    EXPECT_TRUE(list->isRowEnabled(r)) << r;
  }
  u32 want = 0;
  for (u32 d = 0; d < KivHW::driveCount(); ++d) want += KivHW::drive(d)->partitionCount();
  EXPECT_EQ(partitionRows, want);
  EXPECT_EQ(page->rowToPartition(list->rowCount()), PartSelector::Place{});
  EXPECT_EQ(page->rowToPartition(0), PartSelector::Place{});
  EXPECT_EQ(page->partitionToRow(kNone, 0), kNone);
  EXPECT_EQ(list->rowText(1)->str().substr(0, 8 + catalogText(60)->length()), std::string(8, ' ') + catalogText(60)->str());

  // The control box's selectRow (d, 0): the first partition of drive d.
  for (u32 d = 0; d < KivHW::driveCount(); ++d) {
    if (KivHW::drive(d)->partitionCount() == 0) continue;
    page->selectRow(d, 0);
    EXPECT_EQ(page->selectedDrive(), d);
    EXPECT_EQ(page->selectedPartition(), 0u);
  }

  // The whole drive 0 as the source: its partitions go; one partition:
  // only it.
  page->selectRow(0, 2);
  page->setExcluded(0, kNone);
  for (u32 p = 0; p < 4; ++p) EXPECT_FALSE(list->isRowEnabled(page->partitionToRow(0, p))) << p;
  EXPECT_EQ(page->selectedPartition(), kNone);
  EXPECT_TRUE(page->hasSelectableRow());
  page->setExcluded(0, 1);
  for (u32 p = 0; p < 4; ++p) EXPECT_EQ(list->isRowEnabled(page->partitionToRow(0, p)), p != 1) << p;
  page->selectRow(0, 1);
  EXPECT_EQ(page->selectedPartition(), kNone);
}

TEST_F(Selectors, PartitionPageShowsBlankPaddingForEntriesWithoutATable) {
  Road road(true, disks().drives());
  Ref<PartSelector> page = PartSelector::create(nullptr, false);
  // The blank disks' entries stand for their free space or the whole disk.
  bool seen = false;
  for (u32 r = 0; r < page->list()->rowCount(); ++r) {
    const PartSelector::Place p = page->rowToPartition(r);
    if (p.drive == kNone || p.drive == 0) continue;
    Ref<DrivePartition> part = KivHW::drive(p.drive)->partition(p.partition);
    ASSERT_TRUE(part);
    const u8 t = part->type();
    if (t != 0x30 && t != 0x31 && t != 0x32) continue;
    seen = true;
    EXPECT_EQ(page->list()->rowText(r)->find(catalogText(60)->str()), -1) << r;
    EXPECT_TRUE(page->list()->rowText(r)->startsWith(std::string(8, ' '))) << r;
    EXPECT_TRUE(page->list()->isRowEnabled(r)) << r;
  }
  if (!seen) GTEST_SKIP() << "the blank disks show no pseudo entries";
}

TEST_F(Selectors, PartitionPageHostedSwitchesBetweenPartitionsAndVolumes) {
  Road road(false, disks().drives());
  GuiHarness gui;
  Ref<CountingOwner> owner(new CountingOwner());
  Ref<PartSelector> page = PartSelector::create(owner, true);
  PageFrame f(page->container());
  gui.runUntilIdle();
  Ref<TextList> list = page->list();
  ASSERT_TRUE(page->showPartitionsSwitch());
  EXPECT_FALSE(page->showPartitions());
  EXPECT_TRUE(page->hasSelectableRow());

  // Volumes: a disabled row per disk, the volumes under disk 0 enabled,
  // decoding to (volume, none).
  const u32 disk0 = static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(0)));
  ASSERT_EQ(list->rowCount(), 3u + 4u);
  for (u32 r = 1; r <= 4; ++r) {
    const PartSelector::Place p = page->rowToPartition(r);
    ASSERT_NE(p.drive, kNone) << r;
    EXPECT_TRUE(KivHW::drive(p.drive)->isLogical()) << r;
    EXPECT_EQ(p.partition, kNone) << r;
    EXPECT_TRUE(list->isRowEnabled(r)) << r;
    EXPECT_EQ(page->partitionToRow(p.drive, kNone), r);
  }
  // The whole disk 0 as the source takes every volume on it.
  page->setExcluded(disk0, kNone);
  for (u32 r = 0; r < list->rowCount(); ++r) EXPECT_FALSE(list->isRowEnabled(r)) << r;
  EXPECT_TRUE(page->hasSelectableRow());

  // Space on the switch: the partitions of the physical drives.
  ASSERT_TRUE(focusByKeys(gui, page->showPartitionsSwitch()));
  gui.key(HostKey::Space);
  EXPECT_TRUE(page->showPartitions());
  const u32 row = page->partitionToRow(disk0, 0);
  ASSERT_NE(row, kNone);
  EXPECT_FALSE(list->isRowEnabled(row));  // still the excluded disk
  page->setExcluded(disk0, 1);
  EXPECT_TRUE(list->isRowEnabled(row));
  EXPECT_FALSE(list->isRowEnabled(page->partitionToRow(disk0, 1)));
  EXPECT_EQ(page->rowToPartition(row), (PartSelector::Place{disk0, 0}));

  // Plurex: two partitions of disk 0 by keys, in row order.
  ASSERT_TRUE(focusByKeys(gui, page->plurexSwitch()));
  gui.key(HostKey::Space);
  ASSERT_TRUE(focusByKeys(gui, list));
  gui.key(HostKey::Down);  // partition 0 (partition 1 is the source)
  gui.key(HostKey::Space);
  gui.key(HostKey::Down);
  gui.key(HostKey::Space);
  EXPECT_EQ(values(page->selectedDrives(true)), (std::vector<u32>{disk0, disk0}));
  EXPECT_EQ(values(page->selectedPartitions(true)), (std::vector<u32>{0, 2}));
  gui.snapshot("page2-dstpart");
  EXPECT_GT(owner->calls, 0u);
}

// ---- the source pages, as the wizard shows them ----

TEST_F(Selectors, SourcePagesAreDrawn) {
  Road road(false, disks().drives());
  GuiHarness gui;
  {
    Ref<DriveSelector> page = DriveSelector::create(nullptr, false);
    PageFrame f(page->container());
    gui.runUntilIdle();
    ASSERT_TRUE(focusByKeys(gui, page->list()));
    gui.key(HostKey::Down);
    EXPECT_EQ(page->selectedDrive(), page->rowDrive(0));
    gui.snapshot("page1-srcdrv");
  }
  {
    Ref<PartSelector> page = PartSelector::create(nullptr, false);
    page->setShowPartitions(true);
    page->fillDriveList();
    PageFrame f(page->container());
    gui.runUntilIdle();
    ASSERT_TRUE(focusByKeys(gui, page->list()));
    gui.key(HostKey::Down);
    EXPECT_EQ(page->selectedPartition(), 0u);
    gui.snapshot("page1-srcpart");
  }
}

}  // namespace
}  // namespace Orvane14
