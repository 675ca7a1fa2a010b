// The image page in a shown frame, on both roads, over a fixture disk
// whose FAT16 partition is an image place and a host directory that is
// another: the place list and its row model, the images found in the
// default folder, walking into a directory with Enter, the name field's
// filter, the raw and Sparsa switches with the sizes they choose, and the
// check before a copy to an image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/drivepartition.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/infotable.h"
#include "imaging/format/imageformat.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/imagestore.h"
#include "imaging/places/vmdkhook.h"
#include "imaging/tasks/imagingcopytask.h"
#include "platform/blockdev/device_registry.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "wizard/iconcheckbutton.h"
#include "wizard/imageselector.h"

namespace Orvane14 {
namespace {

using testsupport::shellQuote;

// Counts the page's notifications.
class Owner : public PageOwner {
 public:
  void selectionChanged() override { ++calls; }
  int calls = 0;
};

// One raw image of `blocks` sectors named `name` in `folder` of the place.
bool writeImage(const Ref<FileAccessorFactory>& f, const std::string& folder, const std::string& name, u64 blocks) {
  Ref<ImageStore> store = ImageStore::create(f, String::create(folder));
  Ref<ImageDirectoryWriter> writer = store ? store->createImageWriter(String::create(name), false, 512) : nullptr;
  if (!writer || !addRawDataStream(writer, blocks, 512)) return false;
  return writer->finishStream(String::create(kRawStreamName), 0, 4, blocks * 512, blocks, blocks - 1, true, nullptr);
}

// The fixture: a 40 MiB disk with a FAT16 and an ext2 partition; the FAT16
// partition is the image place F:, a host directory the place G:. F: holds
// the default folder, in lower case, with an image and a folder with
// another image; G: has the default folder with one image.
class ImagePlaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(loadResources()); }
  void SetUp() override {
    disk_ = dir_.file("disk.img");
    folder_ = dir_.file("place");
    ASSERT_EQ(testsupport::run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                               shellQuote(disk_) + " -s 40M -p fat16:16M -p ext2:8M >/dev/null 2>&1"),
              0);
    ASSERT_EQ(testsupport::run("mkdir -p " + shellQuote(folder_ + "/Vortaly Images")), 0);
    setRoad(false);
    Ref<Drive> f = volume('F');
    ASSERT_TRUE(f);
    Ref<FileAccessorFactory> fat = createFileAccessorFactoryForDevice(f, true);
    ASSERT_TRUE(fat);
    ASSERT_TRUE(writeImage(fat, "vortaly images", "Backup1.img", 2048));
    ASSERT_TRUE(writeImage(fat, "vortaly images/older", "Old.img", 1024));
    fat->flush();
    Ref<Drive> g = volume('G');
    ASSERT_TRUE(g);
    ASSERT_TRUE(writeImage(ImagingCopyTask::createFileAccessorFactoryW32(6), "Vortaly Images", "Host.img", 512));
  }
  void TearDown() override {
    page = nullptr;
    frame = nullptr;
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
  static Ref<Drive> volume(char letter) {
    for (u32 i = 0; i < KivHW::logicalCount(); ++i) {
      Ref<Drive> v = KivHW::logicalDrive(i);
      if (v && v->w32GetWindowsDriveNr() == letter - 'A') return v;
    }
    return nullptr;
  }
  static u32 indexOfVolume(char letter) { return static_cast<u32>(KivHW::indexOf(volume(letter))); }
  void show(bool target) {
    owner = Ref<Owner>(new Owner());
    page = ImageSelector::create(owner, target, nullptr);
    frame = Frame::create(str("Image page"), Frame::kUndecorated);
    frame->setPosition(Point(0, 0));
    frame->setSize(Dim(640, 480));
    Ref<Container> c = frame->content();
    c->setStyle(Container::kFilled);
    c->setBackground(0x306090);
    Ref<VLayout> l = VLayout::create();
    l->setMargins(10, 10, 10, 10);
    c->setLayout(l);
    c->add(page->container());
    frame->show();
    gui.runUntilIdle();
  }
  std::vector<std::string> rows(const Ref<TextList>& list) {
    std::vector<std::string> out;
    for (u32 i = 0; i < list->rowCount(); ++i) out.push_back(list->rowText(i)->str());
    return out;
  }
  // Brings the keyboard focus to the place list and moves down to `row`.
  void keyToRow(const Ref<TextList>& list, s32 row) {
    list->requestFocus();
    gui.runUntilIdle();
    for (int guard = 0; list->selected() != row && guard < 40; ++guard)
      gui.key(list->cursor() < row ? HostKey::Down : HostKey::Up);
  }

  GuiHarness gui;
  testsupport::TempDir dir_;
  std::string disk_, folder_;
  Ref<Owner> owner;
  Ref<ImageSelector> page;
  Ref<Frame> frame;
};

TEST_F(ImagePlaces, HostedTheVolumesStandUnderTheirDriveAndFoldersComeWithShowAll) {
  show(false);
  Ref<TextList> list = page->placeList();
  const u32 f = indexOfVolume('F'), g = indexOfVolume('G');
  // The drive's heading, then its volumes; the folder place is not on it.
  ASSERT_GE(list->rowCount(), 2u);
  EXPECT_FALSE(list->isRowEnabled(0));
  EXPECT_EQ(page->selectedDrive(), ImageSelector::kNone);
  page->selectRow(f, ImageSelector::kNone);
  EXPECT_EQ(page->selectedDrive(), f);
  EXPECT_EQ(page->selectedPartition(), ImageSelector::kNone);
  page->selectRow(g, ImageSelector::kNone);
  EXPECT_EQ(page->selectedDrive(), ImageSelector::kNone);
  const u32 before = list->rowCount();
  // Space on the focused switch shows the folder places under a heading.
  page->showAllSwitch()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  EXPECT_TRUE(page->showAllSwitch()->isChecked());
  EXPECT_EQ(list->rowCount(), before + 2);
  EXPECT_FALSE(list->isRowEnabled(before));
  page->selectRow(g, ImageSelector::kNone);
  EXPECT_EQ(page->selectedDrive(), g);
  // A heading row is no place: it cannot be selected.
  list->deselectAll();
  list->select(0);
  EXPECT_EQ(list->selected(), -1);
  EXPECT_EQ(page->selectedDrive(), ImageSelector::kNone);
}

TEST_F(ImagePlaces, SourcePageListsTheDefaultFolderAndEnterOpensADirectory) {
  show(false);
  Ref<TextList> images = page->imageList();
  ASSERT_EQ(images->rowCount(), 1u);  // the hint until a place is chosen
  EXPECT_FALSE(images->isRowEnabled(0));
  EXPECT_FALSE(page->isComplete());
  // The drive's heading, then F: (the ext2 partition has no letter).
  const s32 fRow = 1;
  const int notified = owner->calls;
  keyToRow(page->placeList(), fRow);
  EXPECT_EQ(page->selectedDrive(), indexOfVolume('F'));
  EXPECT_GT(owner->calls, notified);
  ASSERT_TRUE(page->path());
  // Found in lower case, and kept as it is written.
  EXPECT_EQ(page->baseDirectory()->str(), "/vortaly images");
  std::vector<std::string> shown = rows(images);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].rfind("older", 0), 0u) << shown[0];
  EXPECT_NE(shown[0].find(" - <DIR>"), std::string::npos);
  EXPECT_EQ(shown[1].rfind("Backup1", 0), 0u) << shown[1];
  EXPECT_NE(shown[1].find(formatSize(2048, 512)->str()), std::string::npos) << shown[1];

  // Down into the list: a directory does not complete the page, an image does.
  images->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Down);
  EXPECT_EQ(images->selected(), 0);
  EXPECT_FALSE(page->isComplete());
  EXPECT_EQ(page->infoTable()->titleLabel()->getText()->str(), catalogText(406)->str());
  gui.key(HostKey::Down);
  EXPECT_EQ(images->selected(), 1);
  EXPECT_TRUE(page->isComplete());
  EXPECT_EQ(page->imageName()->str(), "Backup1.img");
  ASSERT_TRUE(page->selectedImage());
  const std::string title = page->infoTable()->titleLabel()->getText()->str();
  EXPECT_EQ(title.rfind(catalogText(406)->str() + " 'Backup1' (", 0), 0u) << title;
  EXPECT_NE(page->infoTable()->valueLabel(1)->getText()->str().find(catalogText(412)->str()), std::string::npos);
  gui.snapshot("page1-srcimage");

  // Enter on the image changes nothing; on the directory it opens it.
  gui.key(HostKey::Enter);
  EXPECT_EQ(rows(images).size(), 2u);
  gui.key(HostKey::Up);
  gui.key(HostKey::Enter);
  shown = rows(images);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Old", 0), 0u) << shown[0];
  EXPECT_EQ(images->selected(), 0);
  EXPECT_TRUE(page->isComplete());
  EXPECT_EQ(page->baseDirectory()->str(), "/vortaly images/older");
}

TEST_F(ImagePlaces, AHostFolderPlaceListsItsDefaultFolder) {
  show(false);
  page->showAllSwitch()->setChecked(true);
  page->fillDriveList();
  page->selectRow(indexOfVolume('G'), ImageSelector::kNone);
  gui.runUntilIdle();
  ASSERT_TRUE(page->path());
  Ref<ImageEnumerator> e = ImagingCopyTask::enumerateImagesW32(6);
  ASSERT_TRUE(e);
  EXPECT_EQ(page->baseDirectory()->str(), e->rootPath()->append(String::create("Vortaly Images"))->toString()->str());
  std::vector<std::string> shown = rows(page->imageList());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Host", 0), 0u) << shown[0];
}

TEST_F(ImagePlaces, NameFieldTakesOnlyWhatAFolderNameMayHold) {
  show(true);
  page->nameField()->requestFocus();
  gui.runUntilIdle();
  EXPECT_FALSE(page->isComplete());
  const int notified = owner->calls;
  gui.type("my image.1/x(2)");
  EXPECT_EQ(page->nameField()->text()->str(), "myimage1x(2)");
  // Every change tells the owner, which enables its next button.
  EXPECT_EQ(owner->calls - notified, 12);
  EXPECT_TRUE(page->isComplete());
  EXPECT_EQ(page->imageName()->str(), "myimage1x(2)");
  // A text that begins with "<" is a message, not a name.
  page->nameField()->setText(catalogText(383));
  EXPECT_FALSE(page->isComplete());
  page->nameField()->setText(catalogText(527));
  EXPECT_FALSE(page->isComplete());

  struct Case {
    u8 c;
    bool taken;
  };
  const Case cases[] = {{'a', true},  {'Z', true},  {'0', true},  {'(', true},  {')', true}, {'-', true},
                        {'_', true},  {'!', true},  {'~', true},  {0xE9, true}, {' ', false}, {'.', false},
                        {'/', false}, {'\\', false}, {':', false}, {'*', false}, {'?', false}, {'"', false},
                        {'<', false}, {'>', false}, {'|', false}, {'+', false}, {',', false}, {0x7F, false},
                        {'[', false}, {']', false}, {'=', false}, {';', false}, {0x0A, false}};
  Ref<ImageNameFilter> filter = ImageNameFilter::create();
  for (const Case& k : cases) EXPECT_EQ(filter->accept(k.c), k.taken ? k.c : 0) << int(k.c);
}

TEST_F(ImagePlaces, BaseDirectoryOfTheTargetPage) {
  show(true);
  EXPECT_EQ(page->baseDirectory()->str(), "Vortaly Images");
  Ref<ImageEnumerator> e = ImagingCopyTask::enumerateImagesW32(6);
  ASSERT_TRUE(e);
  // Browsing to the root gives the root's own text.
  page->browseEvent(1, 0, e->rootPath(), String::create("Chosen"), e, nullptr);
  EXPECT_EQ(page->baseDirectory()->str(), e->rootPath()->toString()->str());
  EXPECT_EQ(page->nameField()->text()->str(), "Chosen");
}

TEST_F(ImagePlaces, RawAndSparsaChooseTheSizeAndTheCheckRefusesWhatCannotBeDone) {
  show(true);
  Ref<Drive> source = KivHW::drive(0);
  ASSERT_TRUE(source);
  ASSERT_FALSE(source->isLogical());
  // Without estimates the check compares the whole source: a 40 MiB disk
  // does not fit a 16 MiB place, and the check never passes unchecked.
  page->selectRow(indexOfVolume('F'), ImageSelector::kNone);
  page->nameField()->setText(String::create("Fresh"));
  page->setEstimateSource(source);
  u32 code = 0;
  EXPECT_FALSE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, ImageSelector::kNoRoom);

  Ref<DriveInfoJob> job = DriveInfoJob::start(source, nullptr);
  for (int i = 0; i < 600 && !job->isDone(); ++i) usleep(10000);
  ASSERT_TRUE(job->isDone());
  page->setEstimateJob(job);
  page->setEstimateSource(source);
  EXPECT_EQ(page->requiredPartitions(), job->partitionsEstimate());
  EXPECT_EQ(page->requiredWhole(), job->wholeEstimate());
  EXPECT_GT(page->requiredWhole(), page->requiredPartitions());
  EXPECT_EQ(page->requiredLabel()->getText()->str(),
            catalogText(414)->str() + " " + formatSize(page->requiredPartitions(), 512)->str());

  // Raw: the whole medium, Sparsa unchecked and disabled.
  page->sparsaButton()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  EXPECT_TRUE(page->isSparsaChecked());
  EXPECT_EQ(page->requiredLabel()->getText()->str(),
            catalogText(414)->str() + " " + formatSize(page->requiredUsed(), 512)->str());
  page->rawSwitch()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  EXPECT_TRUE(page->isRawChecked());
  EXPECT_FALSE(page->isSparsaChecked());
  EXPECT_FALSE(page->sparsaButton()->isEnabled());
  EXPECT_EQ(page->requiredLabel()->getText()->str(),
            catalogText(414)->str() + " " + formatSize(page->requiredWhole(), 512)->str());
  // A raw image of the 40 MiB disk does not fit the 16 MiB place.
  code = 0;
  EXPECT_FALSE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, ImageSelector::kNoRoom);
  EXPECT_EQ(page->freeLabel()->color(), 0xCF9F6Fu);
  gui.snapshot("page2-dstimage");
  gui.key(HostKey::Space);
  EXPECT_FALSE(page->isRawChecked());
  EXPECT_TRUE(page->sparsaButton()->isEnabled());
  EXPECT_FALSE(page->isSparsaChecked());

  // Sparsa: the used areas fit.
  page->sparsaButton()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  code = 0;
  EXPECT_TRUE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, 0u);
  // The name of an image there, in any case, is taken.
  page->nameField()->setText(String::create("backup1"));
  EXPECT_FALSE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, ImageSelector::kNameTaken);

  page->reset();
  EXPECT_FALSE(page->isSparsaChecked());
  EXPECT_EQ(page->selectedDrive(), ImageSelector::kNone);
  EXPECT_TRUE(page->nameField()->text()->isEmpty());
  EXPECT_TRUE(page->requiredLabel()->getText()->isEmpty());
}

TEST_F(ImagePlaces, TwoPlacesStopAtTheFirstThatFails) {
  show(true);
  Ref<Drive> source = KivHW::drive(0);
  Ref<DriveInfoJob> job = DriveInfoJob::start(source, nullptr);
  for (int i = 0; i < 600 && !job->isDone(); ++i) usleep(10000);
  ASSERT_TRUE(job->isDone());
  page->setEstimateJob(job);
  page->setEstimateSource(source);
  page->showAllSwitch()->setChecked(true);
  page->fillDriveList();
  page->multiSwitch()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  ASSERT_TRUE(page->placeList()->isMultiSelection());
  page->placeList()->select(page->placeList()->selected());
  page->selectRow(indexOfVolume('G'), ImageSelector::kNone);
  const s32 gRow = page->placeList()->selected();
  page->placeList()->deselectAll();
  page->selectRow(indexOfVolume('F'), ImageSelector::kNone);
  page->placeList()->select(gRow);
  ASSERT_EQ(page->selectedDrives()->count(), 2u);
  page->nameField()->setText(String::create("Host"));
  u32 code = 0;
  // F: holds no "Host"; G: does.
  EXPECT_FALSE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, ImageSelector::kNameTaken);
  // A fresh name: F: is too small for the partitions, not for Sparsa.
  page->nameField()->setText(String::create("Another"));
  code = 0;
  EXPECT_FALSE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, ImageSelector::kNoRoom);
  page->sparsaButton()->setChecked(true);
  page->sparsaIcon()->setChecked(true);
  code = 0;
  EXPECT_TRUE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, 0u);
}

// ---------------------------------------------------------------- boot road

TEST_F(ImagePlaces, BootRowsMapToDriveAndPartitionBothWays) {
  setRoad(true);
  show(false);
  Ref<TextList> list = page->placeList();
  Ref<Drive> d = KivHW::drive(0);
  ASSERT_TRUE(d);
  const u32 parts = d->partitionCount();
  ASSERT_GE(parts, 2u);
  ASSERT_EQ(list->rowCount(), parts + 1);
  EXPECT_FALSE(list->isRowEnabled(0));
  for (u32 p = 0; p < parts; ++p) {
    if (!list->isRowEnabled(p + 1)) continue;  // free space holds no images
    page->selectRow(0, p);
    EXPECT_EQ(list->selected(), static_cast<s32>(p + 1));
    EXPECT_EQ(page->selectedDrive(), 0u);
    EXPECT_EQ(page->selectedPartition(), p);
  }
  // The target page disables the source of the copy.
  Ref<ImageSelector> target = ImageSelector::create(owner, true, nullptr);
  target->setExcluded(0, 0);
  EXPECT_FALSE(target->placeList()->isRowEnabled(1));
  EXPECT_TRUE(target->placeList()->isRowEnabled(2) ||
              d->partition(1)->entry().type() == kTypeFreeSpace);
  target->setExcluded(0, ImageSelector::kNone);
  for (u32 p = 0; p < parts; ++p) EXPECT_FALSE(target->placeList()->isRowEnabled(p + 1)) << p;
}

TEST_F(ImagePlaces, BootDirectoriesHaveAnUpRow) {
  setRoad(true);
  show(false);
  Ref<Drive> d = KivHW::drive(0);
  u32 fat = ImageSelector::kNone;
  for (u32 p = 0; p < d->partitionCount(); ++p)
    if (d->partition(p)->entry().type() == 0x06) fat = p;
  ASSERT_NE(fat, ImageSelector::kNone);
  page->selectRow(0, fat);
  std::vector<std::string> shown = rows(page->imageList());
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2], "..");
  page->imageList()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Down);
  gui.key(HostKey::Enter);  // into "older"
  shown = rows(page->imageList());
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], "..");
  gui.key(HostKey::Down);
  gui.key(HostKey::Enter);  // back up
  EXPECT_EQ(rows(page->imageList()).size(), 3u);
  // Up once more: the root, which has no ".." row.
  page->imageList()->select(2);
  gui.key(HostKey::Enter);
  shown = rows(page->imageList());
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.back(), "..");
  ASSERT_TRUE(page->path());
  EXPECT_EQ(page->path()->componentCount(), 0u);
}

TEST_F(ImagePlaces, BootNameFieldShowsAMessageWhereNoImageCanGo) {
  setRoad(true);
  show(true);
  Ref<Drive> d = KivHW::drive(0);
  u32 fat = ImageSelector::kNone, ext = ImageSelector::kNone;
  for (u32 p = 0; p < d->partitionCount(); ++p) {
    const u8 type = d->partition(p)->entry().type();
    if (type == 0x06) fat = p;
    if (type == 0x83) ext = p;
  }
  ASSERT_NE(fat, ImageSelector::kNone);
  ASSERT_NE(ext, ImageSelector::kNone);
  const u32 extState = d->partition(ext)->volumeValueA();
  if (extState == 0 || extState == 1) GTEST_SKIP() << "the ext2 volume reads as a place for images";
  page->selectRow(0, fat);
  EXPECT_TRUE(page->nameField()->isEnabled());
  page->nameField()->setText(String::create("Kept"));
  EXPECT_TRUE(page->isComplete());
  page->selectRow(0, ext);
  EXPECT_FALSE(page->nameField()->isEnabled());
  EXPECT_EQ(page->nameField()->text()->str(), catalogText(extState == 2 ? 527 : 383)->str());
  EXPECT_FALSE(page->isComplete());
  u32 code = 0;
  EXPECT_FALSE(page->targetCheck(nullptr, &code));
  EXPECT_EQ(code, ImageSelector::kCannotHold);
  // Back on a place for images, the name typed before returns.
  page->selectRow(0, fat);
  EXPECT_TRUE(page->nameField()->isEnabled());
  EXPECT_EQ(page->nameField()->text()->str(), "Kept");
  // Typing a filtered character there still changes nothing.
  page->nameField()->requestFocus();
  gui.runUntilIdle();
  gui.type(" ");
  EXPECT_EQ(page->nameField()->text()->str(), "Kept");
}

TEST(ImageListEntry, NamesDatesAndSizes) {
  ASSERT_TRUE(loadResources());
  DateTimeFields date{3, 7, 2024, 9, 5, 1};
  Ref<DirectoryEntryDescriptor> dir = DirectoryEntryDescriptor::create(String::create("photos.img"), date, true);
  EXPECT_EQ(formatListEntry(dir, 0)->str(), "photos - 03.07.2024 - <DIR>");
  Ref<DirectoryEntryDescriptor> file = DirectoryEntryDescriptor::create(String::create("x.IMG"), date, false);
  EXPECT_EQ(formatListEntry(file, 0)->str(), "x - 03.07.2024 - <DIR>");
  // A name of four characters stays whole.
  Ref<DirectoryEntryDescriptor> four = DirectoryEntryDescriptor::create(String::create(".img"), date, true);
  EXPECT_EQ(formatListEntry(four, 0)->str(), ".img - 03.07.2024 - <DIR>");
  Ref<DirectoryEntryDescriptor> img = DirectoryEntryDescriptor::create(String::create("Disk.IMG"), date, false);
  EXPECT_EQ(imageBaseName(img->name())->str(), "Disk");
  // Padded names line up.
  const std::string padded = formatListEntry(dir, 200)->str();
  EXPECT_EQ(Res::fontB7->textWidth(padded.substr(0, padded.find(" - "))), 200u);
}

}  // namespace
}  // namespace Orvane14
