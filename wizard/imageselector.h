// The wizard page on which the user picks where an image comes from (the
// source page) or where a new image goes (the target page). Both show the
// places that can hold images: the volumes hosted, the drives' partitions
// on the boot system. The source page lists the images and directories of
// the chosen place, lets the user walk into directories and back up, and
// shows an image's header data; the target page takes the new image's name,
// offers the raw-image and Sparsa switches and shows how much room the image
// needs beside how much the place has.
#pragma once

#include <vector>

#include "app/drive.h"
#include "dialogs/imagebrowselistener.h"
#include "engine/io/medium.h"
#include "imaging/places/imagedescriptor.h"
#include "platform/gui/compound.h"
#include "platform/gui/win.h"
#include "platform/gui/widgets.h"
#include "wizard/driveinfojob.h"
#include "wizard/pagelisteners.h"

namespace Orvane14 {

class IconCheckButton;
class InfoTable;

// What the name field takes: letters, digits and the few signs a folder
// name on every place may hold; never a blank, a full stop, a path
// separator or a sign the places refuse.
class ImageNameFilter : public InputFilter {
 public:
  static Ref<ImageNameFilter> create() { return Ref<ImageNameFilter>(new ImageNameFilter()); }
  u8 accept(u8 ch) override;

 private:
  ImageNameFilter() = default;
};

// While the name field shows a message instead of a name.
class AcceptAllFilter : public InputFilter {
 public:
  static Ref<AcceptAllFilter> create() { return Ref<AcceptAllFilter>(new AcceptAllFilter()); }
  u8 accept(u8 ch) override { return ch; }

 private:
  AcceptAllFilter() = default;
};

// An entry of a directory as the image lists show it: its name (padded to
// `width` pixels of the bold font unless 0), its date and " - <DIR>" or its
// size.
Ref<String> formatListEntry(const Ref<ImageDescriptor>& entry, u32 width);

class ImageSelector : public ContainerInt, public EventListener, public ImageBrowseListener {
 public:
  // Codes of targetCheck, as the image-target problem notice shows them.
  static constexpr u32 kNoDrive = 1, kNoRoom = 4097, kNameTaken = 4098, kCannotHold = 4100;
  static constexpr u32 kNone = kAllOnes32;

  // `targetMode` false: the source page. The owner is held weakly; `extra`,
  // when given, hears of every browse result on the source page.
  static Ref<ImageSelector> create(const Ref<PageOwner>& owner, bool targetMode, const Ref<EventListener>& extra);
  ~ImageSelector() override;

  Ref<Container> container() override { return top_; }
  void handle(const Ref<Event>& e) override;

  // ---- in slot order ----
  // The estimates of the source, once its job has ended.
  virtual void setEstimateJob(Ref<DriveInfoJob> job);
  // Selects the row of (drive, partition); none for drive -1 or no match.
  virtual void selectRow(u32 drive, u32 partition);
  // kNone when nothing is selected or the drive database is empty.
  virtual u32 selectedPartition();
  virtual Ref<TVector<u32>> selectedPartitions();
  virtual u32 selectedDrive();
  virtual Ref<TVector<u32>> selectedDrives();
  // The source of the copy, whose rows the target page disables.
  virtual void setExcluded(u32 drive, u32 partition);
  virtual void fillDriveList();
  virtual bool isComplete();
  virtual void openSelectedEntry();
  virtual void openBrowser();
  virtual Ref<Container> buildPage(bool targetMode);
  virtual void clearDriveList();
  virtual void updateImageList(Ref<Drive> drive, u32 partition);
  virtual void updateRowStates();

  // ---- what the control box asks ----
  Ref<String> imageName();
  Ref<ImageDescriptor> selectedImage();
  Ref<String> baseDirectory();
  bool isRawChecked();
  // False on the source page, which has no Sparsa switch.
  bool isSparsaChecked();
  // The source medium the estimates were made for (a drive or one of its
  // partitions); takes the three sizes from the job and shows the room the
  // image needs.
  void setEstimateSource(Ref<BlockDev> source);
  // Target page: switches, selection, sizes and name back to their start.
  void reset();
  // The drive database changed under the page (a format read drives
  // again): the places are listed anew, the selection kept, and the
  // selected place is looked at again as if chosen.
  void placesChanged();
  // Before a copy to an image: every selected place can hold it, has no
  // image of that name and has room for it; the reason into *code when not.
  bool targetCheck(Ref<Medium> source, u32* code);

  void browseEvent(u32 first, u32 second, Ref<FileNameSet> path, Ref<String> fileName,
                   Ref<ImageEnumerator> enumerator, Ref<ImageDescriptorList> entries) override;
  void showImageInfo();
  void clearImageInfo();
  void notifyOwner();

  // ---- for tests ----
  bool isTargetPage() const { return targetMode_; }
  Ref<TextList> placeList() const { return placeList_; }
  Ref<TextList> imageList() const { return imageList_; }
  Ref<InputFld> nameField() const { return nameField_; }
  Ref<TextCheckButton> rawSwitch() const { return rawSwitch_; }
  Ref<TextCheckButton> multiSwitch() const { return multiSwitch_; }
  Ref<TextCheckButton> showAllSwitch() const { return showAllSwitch_; }
  Ref<ImageButton> speedButton() const { return speedButton_; }
  Ref<CheckButton> sparsaButton() const { return sparsaButton_; }
  Ref<IconCheckButton> sparsaIcon() const;
  Ref<InfoTable> infoTable() const;
  Ref<Label> freeLabel() const { return freeLabel_; }
  Ref<Label> requiredLabel() const { return requiredLabel_; }
  Ref<FileNameSet> path() const { return path_; }
  Ref<Button> formatButton() const { return formatButton_; }
  Ref<Button> browseButton() const { return browseButton_; }
  // In 512-byte units: whole medium, partitions, used areas.
  u64 requiredWhole() const { return requiredWhole_; }
  u64 requiredPartitions() const { return requiredPartitions_; }
  u64 requiredUsed() const { return requiredUsed_; }

 private:
  ImageSelector(const Ref<PageOwner>& owner, bool targetMode, const Ref<EventListener>& extra);
  void construct();
  // Row model.
  bool rowPair(s32 row, u32* drive, u32* partition);
  s32 rowOf(u32 drive, u32 partition);
  s32 selectedRow();
  void fillHosted();
  void fillBoot();
  void addVolumeGroup(u32 kind, u32 mask);
  Ref<String> volumeRowText(const Ref<Drive>& v, u32 nameWidth, bool withSize);
  // Places.
  Ref<ImageEnumerator> enumeratorFor(const Ref<Drive>& drive, u32 partition);
  void placeSelected();
  void listEntries(const Ref<ImageDescriptorList>& entries, bool padded, bool plainFilesDisabled);
  // Room.
  bool freeSpaceOf(const Ref<Drive>& drive, u32 partition, u64* free);
  u64 comparedSize() const;
  void showRequiredSize();
  void showFreeSpace();
  void setNameMessage(u32 text);
  void setNameEditable();
  Ref<Frame> frame() const;
  void imageListEvent(const Ref<Event>& e);
  void nameEvent(const Ref<Event>& e);
  void updateListLooks();
  // The speed button is on while the selected places' drives can be
  // measured (never for a directory place, which has no sectors).
  bool speedTestIsMulti() const;
  void updateSpeedButton();
  void startSpeedTestOfSelection();
  Ref<Container> buildPlaceButtons();
  void requestFormat();

  bool targetMode_;
  WeakRef<PageOwner> owner_;
  Ref<EventListener> extra_;
  bool browsed_ = false;
  u32 excludedDrive_ = kNone, excludedPartition_ = kNone;
  u32 lastDrive_ = kNone, lastPartition_ = kNone;
  bool forceRefresh_ = false;
  Ref<String> savedName_;
  std::vector<u32> rowDrive_, rowPartition_;
  Ref<ImageEnumerator> enumerator_;
  Ref<ImageDescriptorList> entries_;
  Ref<FileNameSet> path_;
  Ref<DriveInfoJob> estimateJob_;
  Ref<BlockDev> estimateSource_;
  u64 requiredWhole_ = 0, requiredPartitions_ = 0, requiredUsed_ = 0;

  Ref<Container> top_;
  Ref<TextList> placeList_, imageList_;
  Ref<ScrollView> placeScroll_, imageScroll_;
  Ref<TextCheckButton> showAllSwitch_, multiSwitch_, rawSwitch_;
  Ref<Label> heading_, freeLabel_, requiredLabel_;
  Ref<InfoTable> infoTable_;
  Ref<InputFld> nameField_;
  Ref<IconCheckButton> sparsaIcon_;
  Ref<CheckButton> sparsaButton_;
  Ref<ImageButton> speedButton_;
  Ref<Button> formatButton_, browseButton_;
  Ref<EventListener> relay_, nameListener_, imageListListener_;
};

}  // namespace Orvane14
