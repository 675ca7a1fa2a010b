/*
 * Runs the wizard page on which a place and an image are chosen, either an existing image (source)
 * or a name for a new one (target). A selection in the place list leads through handle() to
 * placeSelected(), which finds the image folder, and on to updateImageList(), which fills the
 * image list or prepares the name field. The place list's rows map to drive and partition through
 * rowPair() and rowOf(), so the fill methods and these two must agree on the row layout. path_,
 * enumerator_ and entries_ describe the directory shown, and ImageBrowser can replace them through
 * browseEvent(). Size estimates arrive separately and feed the labels and targetCheck().
 */
#include "wizard/imageselector.h"

#include <algorithm>

#include "app/copyplaces.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/imageplace.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/appdialoglistener.h"
#include "dialogs/infotable.h"
#include "dialogs/messagedialogs.h"
#include "dialogs/speedtest.h"
#include "imaging/tasks/imagingcopytask.h"
#include "platform/gui/layout.h"
#include "platform/gui/win.h"
#include "platform/text/stdio.h"
#include "wizard/iconcheckbutton.h"
#include "wizard/imagebrowser.h"
#include "wizard/selectorcommon.h"
#include "wizard/weaklistener.h"

namespace Orvane14 {

namespace {

// kShort is the colour of the free-space label when the room is smaller than the image needs.
constexpr u32 kWhite = 0xFFFFFF, kPanel = 0x306090, kShort = 0xCF9F6F;
constexpr char kDefaultFolder[] = "Vortaly Images";
// The lists' views: low enough that the switches and buttons under the
// place list, and the image information under the image list, lie inside
// the control box's page area.
constexpr Dim kPlaceView{300, 150}, kImageView{280, 130};

// Numbers of catalog texts. 376 and 379 each begin a run of three lines, which texts() fetches by
// counting up from the first, so these runs must stay unbroken.
enum : u32 {
  txtDriveHeading = 62,
  txtPartitionPrefix = 60,
  txtNoDrives = 89,
  txtNoName = 344,
  txtSparsaOn1 = 376,
  txtSparsaOff1 = 379,
  txtEmpty = 382,
  txtCannotRead = 383,
  txtNotListed = 384,
  txtTotal = 395,
  txtFree = 396,
  txtShowAll = 397,
  txtMulti = 398,
  txtTargetHeading = 399,
  txtSourceHeading = 400,
  txtFormat = 401,
  txtRaw = 402,
  txtInfoTitle = 403,
  txtInfoDate = 404,
  txtInfoSize = 405,
  txtImageTitle = 406,
  txtKind1 = 407,
  txtKind2 = 408,
  txtComplete = 409,
  txtIncomplete = 410,
  txtAllBlocks = 411,
  txtSourceSize = 412,
  txtStored = 413,
  txtRequired = 414,
  txtFreeSpace = 415,
  txtDirty = 527,
};

void diagnostic(u32 line) {
  StdIO::stdOutPrinter()->print(".\\kiv.imageselector").print(" : ").print(line).endl();
}

bool hosted() { return isHostedOnWindows(); }

std::string twoDigits(u32 v) {
  std::string t = std::to_string(v);
  if (t.size() < 2) t.insert(t.begin(), '0');
  return t;
}

bool isDirectory(const Ref<ImageDescriptor>& d) { return d && d->kind() == ImageDescriptor::kDirectory; }
bool isPlainFile(const Ref<ImageDescriptor>& d) { return d && d->kind() == ImageDescriptor::kOtherEntry; }

// The entries without a leading ".", never null.
Ref<ImageDescriptorList> withoutDot(const Ref<ImageDescriptorList>& list) {
  // The result is a new list and the given one is not changed. Null entries are dropped as well,
  // which is why listEntries() can call name() on every element without a test.
  Ref<ImageDescriptorList> out = ImageDescriptorList::create();
  if (!list) return out;
  for (u32 i = 0; i < list->count(); ++i) {
    Ref<ImageDescriptor> d = list->get(i);
    if (!d) continue;
    // Only the first position is looked at, so an entry named "." further down would stay.
    if (i == 0 && d->name() && d->name()->equals(".")) continue;
    out->append(d);
  }
  return out;
}

// A partition's image state (its volume's dirty and access states): 0 and
// 1 let images be written and read there.
bool usableState(u32 state) { return state == 0 || state == 1; }

// A 512-byte count from blocks of another size, all ones when it does not
// fit.
u64 in512(u64 blocks, u32 blockSize) { return blockSize == 0 ? 0 : muldiv64(blocks, blockSize, 512); }

Ref<Drive> databaseDrive(u32 index) { return index == ImageSelector::kNone ? nullptr : KivHW::drive(index); }

// The base directory as path components below a root ("a/b" is two levels).
Ref<FileNameSet> below(Ref<FileNameSet> root, const Ref<String>& directory) {
  if (!root || !directory) return root;
  std::string_view rest = directory->view();
  // Cuts at "/" or "\" and skips empty parts. For "/Vortaly Images" the first part is empty and
  // adds nothing, then one level is appended; "a//b" gives the two levels a and b. The loop also
  // ends if append() returns null.
  while (root && !rest.empty()) {
    const size_t cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    if (!part.empty()) root = root->append(String::create(part));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return root;
}

// The pieces of the page that listen for it, each holding the page weakly.
class PageRelay : public EventListener {
 public:
  using Handler = void (ImageSelector::*)(const Ref<Event>&);
  // Binds one member function of the page as a listener, so the name field and the image list
  // reach their own handlers instead of the common handle().
  static Ref<PageRelay> create(const Ref<ImageSelector>& page, Handler h) {
    return Ref<PageRelay>(new PageRelay(page, h));
  }
  void handle(const Ref<Event>& e) override {
    // The locked reference keeps the page alive until the handler has returned; once the page is
    // gone, events are dropped.
    if (Ref<ImageSelector> page = page_.lock()) ((*page).*handler_)(e);
  }

 private:
  PageRelay(const Ref<ImageSelector>& page, Handler h) : page_(page), handler_(h) {}
  WeakRef<ImageSelector> page_;
  Handler handler_;
};

Ref<TVector<Ref<String>>> texts(u32 first) {
  Ref<TVector<Ref<String>>> v = TVector<Ref<String>>::create();
  for (u32 i = 0; i < 3; ++i) v->append(catalogText(first + i));
  return v;
}

}  // namespace

// ---------------------------------------------------------------- filters

u8 ImageNameFilter::accept(u8 c) {
  const bool ok = c == 0x21 || (c >= 0x23 && c <= 0x29) || c == 0x2D || (c >= 0x30 && c <= 0x39) ||
                  (c >= 0x40 && c <= 0x5A) || (c >= 0x5E && c <= 0x7B) || c == 0x7D || c == 0x7E || c >= 0x80;
  return ok ? c : 0;
}

// A width of 0 means no padding. Otherwise the base name is padded to that width in the list font,
// so the lists must use the same font for the dates to line up.
Ref<String> formatListEntry(const Ref<ImageDescriptor>& entry, u32 width) {
  if (!entry) return String::create();
  Ref<String> name = imageBaseName(entry->name() ? entry->name() : String::create());
  if (width != 0) name = padText(name, Res::fontB7, width, false);
  DateTimeFields date;
  entry->date(&date);
  std::string t = name->str() + " - " + twoDigits(date.day) + "." + twoDigits(date.month) + "." + twoDigits(date.year);
  if (isDirectory(entry) || isPlainFile(entry))
    t += " - <DIR>";
  else
    t += " - " + formatSize(entry->sizeBlocks(1), 512)->str();
  return String::create(t);
}

// ---------------------------------------------------------------- construction

Ref<ImageSelector> ImageSelector::create(const Ref<PageOwner>& owner, bool targetMode, const Ref<EventListener>& extra) {
  // construct() is a separate step because it makes references to the page for its listeners,
  // which needs a page that a Ref already holds.
  Ref<ImageSelector> page(new ImageSelector(owner, targetMode, extra));
  page->construct();
  return page;
}

// savedName_ starts as an empty text, so the first return to an editable field has something to
// show.
ImageSelector::ImageSelector(const Ref<PageOwner>& owner, bool targetMode, const Ref<EventListener>& extra)
    : targetMode_(targetMode), owner_(owner), extra_(extra), savedName_(String::create()) {}

ImageSelector::~ImageSelector() = default;

Ref<IconCheckButton> ImageSelector::sparsaIcon() const { return sparsaIcon_; }
Ref<InfoTable> ImageSelector::infoTable() const { return infoTable_; }

// The order matters: relay_ must exist before buildPage(), which hands it to the switches and
// buttons, and the widgets must exist before fillDriveList() writes rows into them. The relay
// holds the page weakly, so the widgets do not keep their own page alive.
void ImageSelector::construct() {
  Ref<ImageSelector> self(this);
  relay_ = WeakListener::create(Ref<EventListener>(this));
  top_ = buildPage(targetMode_);
  placeList_->listeners()->add(relay_);
  placeList_->setFont(Res::fontB7);
  fillDriveList();
  // Keys reach the focused widget, not the page's containers: the image
  // list reports Enter, and two presses on one row within 500 ms, as the
  // activation of that row.
  if (nameField_) {
    nameListener_ = PageRelay::create(self, &ImageSelector::nameEvent);
    nameField_->listeners()->add(nameListener_);
  }
  if (imageList_) {
    imageListListener_ = PageRelay::create(self, &ImageSelector::imageListEvent);
    imageList_->listeners()->add(imageListListener_);
  }
}

// Builds the place list on the left for both modes. The right side is either the image list with
// its details or the name field with its switches and size labels. The members of the other mode
// stay null, and later code tests them for this reason. showAllSwitch_ exists under Windows only.
Ref<Container> ImageSelector::buildPage(bool targetMode) {
  Ref<Container> top = Container::create();
  Ref<HLayout> hl = HLayout::create();
  hl->setGaps(10, 0);
  hl->setAlign(Layout::kLeft, Layout::kTop);
  top->setLayout(hl);

  Ref<Container> left = Container::create();
  Ref<VLayout> ll = VLayout::create();
  ll->setGaps(0, 6);
  left->setLayout(ll);
  placeList_ = TextList::create(false);
  placeList_->setRowWidth(-1);
  placeScroll_ = ScrollView::create(View::create(placeList_, View::kFillWidth | View::kFillHeight, kPlaceView),
                                    true, false);
  placeScroll_->setStyle(Container::kFilled);
  placeScroll_->setBackground(placeList_->rowStyle(3).colour);
  left->add(placeScroll_);
  if (hosted()) {
    showAllSwitch_ = TextCheckButton::create(catalogText(txtShowAll), false, kWhite, kNoColor);
    showAllSwitch_->setFont(Res::fontN7);
    showAllSwitch_->actionListeners()->add(relay_);
    left->add(showAllSwitch_);
  }
  if (targetMode) {
    multiSwitch_ = TextCheckButton::create(catalogText(txtMulti), false, kWhite, kNoColor);
    multiSwitch_->setFont(Res::fontN7);
    multiSwitch_->actionListeners()->add(relay_);
    left->add(multiSwitch_);
  }
  left->add(buildPlaceButtons());
  top->add(left);

  Ref<Container> right = Container::create();
  Ref<VLayout> rl = VLayout::create();
  rl->setGaps(0, 6);
  right->setLayout(rl);
  heading_ = Label::create(catalogText(targetMode ? txtTargetHeading : txtSourceHeading));
  heading_->setFont(Res::fontB7);
  heading_->setColor(kWhite);
  right->add(heading_);
  if (!targetMode) {
    imageList_ = TextList::create(false);
    imageList_->setFont(Res::fontB7);
    imageList_->setRowWidth(-1);
    // Shown until a place is chosen; the row is disabled so that it cannot be taken for an image.
    imageList_->addRow(catalogText(txtNotListed));
    imageList_->setRowEnabled(0, false);
    imageScroll_ = ScrollView::create(View::create(imageList_, View::kFillWidth | View::kFillHeight, kImageView),
                                      true, false);
    imageScroll_->setStyle(Container::kFilled);
    imageScroll_->setBackground(imageList_->rowStyle(3).colour);
    right->add(imageScroll_);
    infoTable_ = InfoTable::create(catalogText(txtInfoTitle), 2, 150, 0, kPanel, kWhite, kWhite, 8, 0);
    infoTable_->setKey(0, catalogText(txtInfoDate)->concat(":"));
    infoTable_->setKey(1, catalogText(txtInfoSize)->concat(":"));
    right->add(infoTable_->container());
  } else {
    Ref<Container> panel = Container::create(Container::kFilled, kPanel);
    Ref<VLayout> pl = VLayout::create();
    pl->setGaps(0, 6);
    pl->setMargins(8, 8, 8, 8);
    panel->setLayout(pl);
    nameField_ = InputFld::create(240);
    nameField_->setMaxLength(64);
    nameField_->setFilter(ImageNameFilter::create());
    nameField_->setFont(Res::fontN7);
    nameField_->setText(String::create());
    panel->add(nameField_);
    rawSwitch_ = TextCheckButton::create(catalogText(txtRaw), false, kWhite, kNoColor);
    rawSwitch_->setFont(Res::fontN7);
    rawSwitch_->actionListeners()->add(relay_);
    panel->add(rawSwitch_);
    sparsaIcon_ = IconCheckButton::create(false, Res::sparsaOff, texts(txtSparsaOff1), Res::sparsaOn,
                                          texts(txtSparsaOn1), Res::sparsaDisabled, texts(txtSparsaOff1), true);
    // The relay listens to both the icon and the button around it. A click changes the button,
    // handle() copies the state to the icon, and the icon's own event then refreshes the sizes.
    sparsaIcon_->listeners()->add(relay_);
    sparsaButton_ = CheckButton::create(sparsaIcon_, false);
    sparsaButton_->actionListeners()->add(relay_);
    panel->add(sparsaButton_);
    freeLabel_ = Label::create();
    freeLabel_->setFont(Res::fontN7);
    freeLabel_->setColor(kWhite);
    requiredLabel_ = Label::create();
    requiredLabel_->setFont(Res::fontN7);
    requiredLabel_->setColor(kWhite);
    panel->add(freeLabel_);
    panel->add(requiredLabel_);
    right->add(panel);
  }
  top->add(right);
  return top;
}

// The format and browse buttons of the selected place: a picture and a
// white word each, on a face of the page's own blue.
Ref<Container> ImageSelector::buildPlaceButtons() {
  const Ref<CompTheme> theme = CompTheme::create(kPanel, 0x10284A, kWhite, 0x4A78A8, 0x204A78, 0xA0B0C0);
  // Both buttons report to the shared relay; handle() tells them apart by address, so
  // formatButton_ and browseButton_ must keep the returned references.
  auto make = [&](const Ref<Image>& picture, const Ref<String>& word) {
    Ref<Button> b = Button::create(theme, true);
    b->content()->add(ImageField::create(picture));
    Ref<Label> l = Label::create(word);
    l->setFont(Res::fontN7);
    l->setColor(kWhite);
    b->content()->add(l);
    b->actionListeners()->add(relay_);
    return b;
  };
  formatButton_ = make(Res::format16, catalogText(txtFormat));
  browseButton_ = make(Res::image16, String::create("Browser"));
  Ref<Container> row = Container::create();
  Ref<HLayout> h = HLayout::create();
  h->setGaps(8, 0);
  h->setAlign(Layout::kLeft, Layout::kCentre);
  row->setLayout(h);
  row->add(formatButton_);
  row->add(browseButton_);
  // The speed button shares the row: below the place list the page has
  // room for one row of buttons beside its switches.
  speedButton_ = selector::createSpeedButton();
  speedButton_->actionListeners()->add(relay_);
  row->add(selector::speedRow(speedButton_));
  return row;
}

// ---------------------------------------------------------------- row model

s32 ImageSelector::selectedRow() {
  Ref<TVector<u32>> rows = placeList_ ? placeList_->selectedRows() : nullptr;
  if (!rows || rows->count() == 0) return -1;
  return static_cast<s32>(rows->at(rows->count() - 1));
}

// Turns a list row into a drive index and a partition index. Under Windows the two row tables
// answer. On the boot system the row is counted through the drives, each taking one heading row
// and one row per partition. Both outputs are kNone when the result is false, which is the case
// for headings, messages and rows out of range.
bool ImageSelector::rowPair(s32 row, u32* drive, u32* partition) {
  *drive = kNone;
  *partition = kNone;
  if (row < 0) return false;
  const u32 r = static_cast<u32>(row);
  if (hosted()) {
    if (r >= rowDrive_.size()) return false;
    *drive = rowDrive_[r];
    *partition = rowPartition_[r];
    return *drive != kNone;
  }
  u32 s = 0;
  const u32 n = KivHW::driveCount();
  for (u32 q = 0; q < n; ++q) {
    Ref<Drive> d = KivHW::drive(q);
    const u32 count = d ? d->partitionCount() : 0;
    if (r == s) return false;
    // s is the heading row of drive q. With drives of 2 and 3 partitions the headings are rows 0
    // and 3; row 5 lies past 0 + 2, so s becomes 3, and 5 - 3 - 1 gives partition 1 of drive 1.
    if (r > s && r <= s + count) {
      *drive = q;
      *partition = r - s - 1;
      return true;
    }
    s += count + 1;
  }
  return false;
}

// The reverse of rowPair(), -1 when the place has no row. A Windows volume can be listed under
// several physical drives; the first of its rows is returned.
s32 ImageSelector::rowOf(u32 drive, u32 partition) {
  if (drive == kNone) return -1;
  if (hosted()) {
    for (size_t r = 0; r < rowDrive_.size(); ++r)
      if (rowDrive_[r] == drive && rowPartition_[r] == partition) return static_cast<s32>(r);
    return -1;
  }
  u32 s = 0;
  const u32 n = KivHW::driveCount();
  for (u32 q = 0; q < n; ++q) {
    Ref<Drive> d = KivHW::drive(q);
    const u32 count = d ? d->partitionCount() : 0;
    // For drive 1 in a list whose drive 0 has 2 partitions, s is 3, so partition 1 is row 3 + 1 +
    // 1 = 5.
    if (q == drive) return partition < count ? static_cast<s32>(s + 1 + partition) : -1;
    s += count + 1;
  }
  return -1;
}

// The old selection is dropped even when the wanted place has no row, so a place chosen earlier
// cannot remain selected in its stead.
void ImageSelector::selectRow(u32 drive, u32 partition) {
  const s32 row = rowOf(drive, partition);
  placeList_->deselectAll();
  if (row >= 0) placeList_->select(row);
  updateSpeedButton();
}

// Hands back the partition half of rowPair(). Under Windows this is kNone for every row, because a
// volume is named by its drive index alone.
u32 ImageSelector::selectedPartition() {
  u32 d = kNone, p = kNone;
  if (KivHW::driveCount() == 0) return kNone;
  rowPair(selectedRow(), &d, &p);
  return p;
}

u32 ImageSelector::selectedDrive() {
  u32 d = kNone, p = kNone;
  if (KivHW::driveCount() == 0) return kNone;
  rowPair(selectedRow(), &d, &p);
  return d;
}

// Skips the same rows as selectedDrives(), so entry i of both lists names one place.
// requestFormat(), placesChanged() and targetCheck() rely on this pairing.
Ref<TVector<u32>> ImageSelector::selectedPartitions() {
  Ref<TVector<u32>> out = TVector<u32>::create();
  Ref<TVector<u32>> rows = placeList_->selectedRows();
  for (u32 i = 0; rows && i < rows->count(); ++i) {
    u32 d = kNone, p = kNone;
    if (rowPair(static_cast<s32>(rows->at(i)), &d, &p)) out->append(p);
  }
  return out;
}

Ref<TVector<u32>> ImageSelector::selectedDrives() {
  Ref<TVector<u32>> out = TVector<u32>::create();
  Ref<TVector<u32>> rows = placeList_->selectedRows();
  for (u32 i = 0; rows && i < rows->count(); ++i) {
    u32 d = kNone, p = kNone;
    if (rowPair(static_cast<s32>(rows->at(i)), &d, &p)) out->append(d);
  }
  return out;
}

// Names a place that may not be chosen here. A partition of kNone excludes the whole drive. An
// unchanged pair returns at once.
void ImageSelector::setExcluded(u32 drive, u32 partition) {
  if (drive == excludedDrive_ && partition == excludedPartition_) return;
  excludedDrive_ = drive;
  excludedPartition_ = partition;
  updateRowStates();
  updateSpeedButton();
}

void ImageSelector::clearDriveList() {
  while (placeList_->rowCount() > 0) placeList_->removeRow(0);
}

Ref<String> ImageSelector::volumeRowText(const Ref<Drive>& v, u32 nameWidth, bool withSize) {
  const s32 letter = v->w32GetWindowsDriveNr();
  std::string t(8, ' ');
  t += static_cast<char>('A' + (letter >= 0 && letter < 26 ? letter : 0));
  t += ":  ";
  Ref<String> name = v->name();
  // "n/a" counts as no name. Unnamed volumes show the catalog word in brackets, real names stand
  // in quotes, so a volume that happens to bear that word can be told apart.
  const bool unnamed = !name || name->isEmpty() || name->equals("n/a");
  Ref<String> shown = unnamed ? String::create("[" + catalogText(txtNoName)->str() + "]")
                              : String::create("'" + name->str() + "'");
  t += padText(shown, Res::fontB7, nameWidth, false)->str();
  t += " - ";
  Ref<String> fs = v->fileSystem();
  if (fs && !fs->isEmpty() && !fs->equals("n/a")) t += fs->str() + " - ";
  if (withSize) {
    t += sizeCellText(v->blockCount(), v->blockSize())->str();
    Ref<Drive> physical = v->physicalDrive();
    // A volume is marked DYN when it has more than one extent or lies on a dynamic disk.
    if (v->extentCount() > 1 || (physical && physical->isDynamic())) t += " - DYN";
    // The room the image can take, as the check before the copy reads it:
    // a partition the host has not mounted tells the drive model nothing
    // of it. Otherwise the drive model's free MB (its second number; the
    // first is the size).
    if (targetMode_) {
      u64 free = 0;
      Ref<String> room = freeSpaceOf(v, kNone, &free) && free != kFreeSpaceUnknown
                             ? formatSize(free, 512)
                             : formatSize(v->infoNumber2(), 1u << 20);
      t += " - " + room->str() + " " + catalogText(txtFree)->str();
    }
  } else if (targetMode_) {
    StdIO::stdOutPrinter()->print("freeSpace = ").print(u64{v->infoNumber2()}).endl();
    StdIO::stdOutPrinter()->print("logDisk->blockSize() = ").print(v->blockSize()).endl();
    t += formatSize(v->infoNumber1(), 1u << 20)->str() + " " + catalogText(txtTotal)->str() + " - " +
         formatSize(v->infoNumber2(), 1u << 20)->str() + " " + catalogText(txtFree)->str();
  }
  return String::create(t);
}

// Refills the rows for the system the program runs on. The speed button depends on the selection,
// which both ways of filling clear, so it is updated last.
void ImageSelector::fillDriveList() {
  if (hosted())
    fillHosted();
  else
    fillBoot();
  updateSpeedButton();
}

// Lists each physical drive as a disabled heading with the volumes that share its disk below it.
// placeList_, rowDrive_ and rowPartition_ must grow in step, one element per row; a row added
// without its two table entries would make every later row name the wrong volume.
void ImageSelector::fillHosted() {
  clearDriveList();
  rowDrive_.clear();
  rowPartition_.clear();
  const u64 largest = KivHW::maxDriveSize();
  auto addRow = [&](const Ref<String>& text, u32 drive, bool enabled) {
    placeList_->addRow(text);
    rowDrive_.push_back(drive);
    rowPartition_.push_back(kNone);
    if (!enabled) placeList_->setRowEnabled(placeList_->rowCount() - 1, false);
  };
  // Starts from the width of the placeholder for unnamed volumes and widens to the longest quoted
  // name, so the columns behind the names line up under all headings.
  u32 nameWidth = Res::fontB7 ? Res::fontB7->textWidth("[" + catalogText(txtNoName)->str() + "]") : 0;
  for (u32 i = 0; i < KivHW::logicalCount(); ++i) {
    Ref<Drive> v = KivHW::logicalDrive(i);
    Ref<String> name = v ? v->name() : nullptr;
    if (name && !name->isEmpty() && Res::fontB7)
      nameWidth = std::max(nameWidth, Res::fontB7->textWidth("'" + name->str() + "'"));
  }
  const u32 physicalCount = KivHW::physicalCount();
  for (u32 p = 0; p < physicalCount; ++p) {
    Ref<Drive> drive = KivHW::physicalDrive(p);
    if (!drive) continue;
    addRow(driveRowText(drive, p, KivHW::driveCount(), largest), kNone, false);
    for (u32 i = 0; i < KivHW::logicalCount(); ++i) {
      Ref<Drive> v = KivHW::logicalDrive(i);
      if (!v || !v->sharesDisk(drive)) continue;
      // A volume without an index in the drive database is still listed, but with kNone, and
      // updateRowStates() then disables its row.
      const s32 vi = KivHW::indexOf(v);
      addRow(volumeRowText(v, nameWidth, true), vi < 0 ? kNone : static_cast<u32>(vi), true);
    }
  }
  if (showAllSwitch_ && showAllSwitch_->isChecked()) {
    // Kinds 3, 4, 5 and 2 get groups of their own. The last call takes the remaining kinds: its
    // mask clears bits 2 to 5 (0x3C), so no volume is listed in two groups.
    addVolumeGroup(3, 1u << 3);
    addVolumeGroup(4, 1u << 4);
    addVolumeGroup(5, 1u << 5);
    addVolumeGroup(2, 1u << 2);
    addVolumeGroup(0, ~((1u << 2) | (1u << 3) | (1u << 4) | (1u << 5)));
  }
  if (physicalCount == 0) addRow(catalogText(txtNoDrives), kNone, false);
  // Applies the exclusion to the new rows; after a refill they would otherwise be free to choose.
  updateRowStates();
  placeList_->deselectAll();
}

// Adds the volumes whose kind bit is set in the mask. The heading is written just before the first
// match, so a kind without volumes leaves no heading behind. Like fillHosted(), it must add to
// both row tables with every row.
void ImageSelector::addVolumeGroup(u32 kind, u32 mask) {
  u32 nameWidth = Res::fontB7 ? Res::fontB7->textWidth("[" + catalogText(txtNoName)->str() + "]") : 0;
  bool headed = false;
  for (u32 i = 0; i < KivHW::logicalCount(); ++i) {
    Ref<Drive> v = KivHW::logicalDrive(i);
    // Kinds of 32 and above are dropped before the shift, since shifting a 32-bit value that far
    // is undefined.
    if (!v || v->infoNumber3() >= 32 || (mask & (1u << v->infoNumber3())) == 0) continue;
    // Takes only volumes with neither a block size nor extents. No size can be worked out from
    // blocks for them, so volumeRowText() is called without it.
    if (v->blockSize() != 0 || v->extentCount() != 0) continue;
    if (!headed) {
      placeList_->addRow(driveKindText(kind, true));
      rowDrive_.push_back(kNone);
      rowPartition_.push_back(kNone);
      placeList_->setRowEnabled(placeList_->rowCount() - 1, false);
      headed = true;
    }
    const s32 vi = KivHW::indexOf(v);
    placeList_->addRow(volumeRowText(v, nameWidth, false));
    rowDrive_.push_back(vi < 0 ? kNone : static_cast<u32>(vi));
    rowPartition_.push_back(kNone);
  }
}

// Writes one heading row per drive and one row per partition, null drives and partitions included.
// rowPair() and rowOf() count rows by this layout and keep no table, so an extra or skipped row
// here would shift every place behind it.
void ImageSelector::fillBoot() {
  clearDriveList();
  const u32 n = KivHW::driveCount();
  u32 labelWidth = Res::fontB7 ? Res::fontB7->textWidth("[" + catalogText(txtNoName)->str() + "]") : 0;
  for (u32 q = 0; q < n; ++q) {
    Ref<Drive> d = KivHW::drive(q);
    for (u32 p = 0; d && p < d->partitionCount(); ++p) {
      Ref<DrivePartition> part = d->partition(p);
      Ref<String> label = part ? part->label() : nullptr;
      if (label && Res::fontB7) labelWidth = std::max(labelWidth, Res::fontB7->textWidth("'" + label->str() + "'"));
    }
  }
  const std::string prefix = std::string(8, ' ') + catalogText(txtPartitionPrefix)->str() + " ";
  const u32 prefixWidth = Res::fontB7 ? Res::fontB7->textWidth(prefix) : 0;
  Ref<Drive> firstDrive;
  for (u32 q = 0; q < n; ++q) {
    Ref<Drive> d = KivHW::drive(q);
    placeList_->addRow(catalogText(txtDriveHeading)->concat(" ")->concat(
        driveRowText(d, q, KivHW::driveCount(), KivHW::maxDriveSize())));
    placeList_->setRowEnabled(placeList_->rowCount() - 1, false);
    const u32 count = d ? d->partitionCount() : 0;
    for (u32 p = 0; p < count; ++p) {
      Ref<DrivePartition> part = d->partition(p);
      Ref<String> label = part ? part->label() : nullptr;
      Ref<String> shown = label && !label->isEmpty() ? String::create("'" + label->str() + "'")
                                                     : String::create("[" + catalogText(txtNoName)->str() + "]");
      std::string text = partitionRowText(part, p, count, KivHW::maxPartitionSize(),
                                          padText(shown, Res::fontB7, labelWidth, false))
                             ->str();
      const u8 type = part ? part->entry().type() : 0;
      std::string head = prefix;
      // These three types get blanks in place of the partition prefix, padded to the same width,
      // so that the rest of the row stays in its column.
      if (type == kTypeFreeSpace || type == kTypeWholeDisk || type == kTypeEmptyTable)
        head = padText(String::create(std::string(8, ' ')), Res::fontB7, prefixWidth, false)->str();
      std::string row = head + text;
      // Free space is shown only where the volume's state allows images to be written.
      if (targetMode_ && part && usableState(part->volumeValueA())) {
        const u64 free = part->freeSectors();
        diagnostic(394);
        StdIO::stdOutPrinter()->print("freeSpeace = ").print(free).endl();
        StdIO::stdOutPrinter()->print("disk->blocksize = ").print(d->blockSize()).endl();
        row += " - " + formatSize(free, d->blockSize())->str() + " " + catalogText(txtFree)->str();
      }
      placeList_->addRow(String::create(row));
      if (!firstDrive) firstDrive = d;
    }
  }
  if (n == 0)
    placeList_->addRow(catalogText(txtNoDrives));
  else if (firstDrive)
    updateImageList(firstDrive, selectedPartition());
  updateRowStates();
  placeList_->deselectAll();
}

// Decides anew which rows can be chosen, from the excluded place and the kind of each row. It runs
// after every fill and whenever the exclusion changes, and it leaves the selection alone.
void ImageSelector::updateRowStates() {
  diagnostic(2480);
  const u32 rows = placeList_->rowCount();
  if (hosted()) {
    Ref<Drive> excluded = databaseDrive(excludedDrive_);
    for (u32 r = 0; r < rows && r < rowDrive_.size(); ++r) {
      const u32 d = rowDrive_[r], p = rowPartition_[r];
      bool enabled = d != kNone && !(d == excludedDrive_ && p == excludedPartition_);
      // When a whole physical drive is excluded, the volumes that have a part on it are excluded
      // too, even if they also appear under another drive.
      if (enabled && excluded && excludedPartition_ == kNone && !excluded->isLogical()) {
        Ref<Drive> v = KivHW::drive(d);
        if (v && v->isLogical() && v->sharesDisk(excluded)) enabled = false;
      }
      placeList_->setRowEnabled(r, enabled);
    }
    return;
  }
  Ref<Drive> excluded = databaseDrive(excludedDrive_);
  // Stays null when a whole drive is excluded; then the comparison of the drive index alone
  // disables its rows. For a single partition, the partitions that overlap it are disabled as
  // well.
  Ref<DrivePartition> excludedPart =
      excluded && excludedPartition_ != kNone ? excluded->partition(excludedPartition_) : nullptr;
  for (u32 r = 0; r < rows; ++r) {
    u32 q = kNone, p = kNone;
    if (!rowPair(static_cast<s32>(r), &q, &p)) continue;  // drive rows keep their state
    Ref<Drive> d = KivHW::drive(q);
    Ref<DrivePartition> part = d ? d->partition(p) : nullptr;
    bool enabled = true;
    if (excludedDrive_ != kNone && q == excludedDrive_ && (excludedPartition_ == kNone || p == excludedPartition_))
      enabled = false;
    if (excludedPart && part && excludedPart->overlaps(part)) enabled = false;
    // A row of free space has no file system in which an image could lie.
    if (part && part->entry().type() == kTypeFreeSpace) enabled = false;
    placeList_->setRowEnabled(r, enabled);
  }
}

// ---------------------------------------------------------------- places

Ref<ImageEnumerator> ImageSelector::enumeratorFor(const Ref<Drive>& drive, u32 partition) {
  if (!drive) return nullptr;
  if (hosted()) {
    // A letter names a folder of the host, reached through the Windows
    // file system, or a partition, reached through the program's own
    // drivers: the place is read the way the copy will write it.
    if (isPartitionPlace(drive)) return ImagingCopyTask::enumerateImages(Medium::createWhole(drive));
    const s32 letter = drive->w32GetWindowsDriveNr();
    return letter >= 0 && letter < 26 ? ImagingCopyTask::enumerateImagesW32(static_cast<u32>(letter)) : nullptr;
  }
  Ref<DrivePartition> part = partition == kNone ? nullptr : drive->partition(partition);
  return part ? ImagingCopyTask::enumerateImages(Medium::createWhole(part)) : nullptr;
}

// Starts the page anew for the selected place. It forgets the directory and listing, makes an
// enumerator, and looks in the root for the image folder. If that is found it becomes path_,
// otherwise the root stays. Then the list or name field is updated and, last, the owner told, so
// that the owner sees the finished state.
void ImageSelector::placeSelected() {
  path_ = nullptr;
  browsed_ = false;
  entries_ = nullptr;
  const u32 di = selectedDrive(), pi = selectedPartition();
  Ref<Drive> drive = databaseDrive(di);
  Ref<DrivePartition> part = drive && !hosted() && pi != kNone ? drive->partition(pi) : nullptr;
  enumerator_ = nullptr;
  if (drive && (hosted() || part)) enumerator_ = enumeratorFor(drive, pi);
  if (enumerator_) {
    Ref<FileNameSet> root = enumerator_->rootPath();
    path_ = root;
    Ref<ImageDescriptorList> list = root ? enumerator_->list(root) : nullptr;
    for (u32 i = 0; list && i < list->count(); ++i) {
      Ref<ImageDescriptor> e = list->get(i);
      Ref<String> name = e ? e->name() : nullptr;
      // The search ignores case, but the path is built with the name as the place spells it, which
      // matters on file systems that tell cases apart.
      if (isDirectory(e) && name && name->toUpper()->equals("VORTALY IMAGES")) {
        path_ = root->append(name);
        break;
      }
    }
  }
  if (part) {
    // The write state counts for a target and the read state for a source. States 1 and 2 bring up
    // a notice. This concerns the boot system only, as part is null under Windows.
    const u32 state = targetMode_ ? part->volumeValueA() : part->volumeValueB();
    Ref<Frame> f = frame();
    if ((state == 1 || state == 2) && f) ImageLocationNoticeDialog(f, state == 2, targetMode_);
  }
  // Another place, or the same one chosen again: its listing starts anew
  // from the folder just found, and nothing of the place before stays.
  forceRefresh_ = true;
  // updateImageList() stops early without a drive, so the old rows and details have to be cleared
  // here.
  if (!drive && !targetMode_) {
    imageList_->removeAllRows();
    clearImageInfo();
  }
  updateImageList(drive, pi);
  notifyOwner();
}

// Gives the field back for typing after a message. If it is already enabled with the name filter,
// nothing is touched; restoring savedName_ then would overwrite what the user has typed since.
void ImageSelector::setNameEditable() {
  if (nameField_->isEnabled() && nameField_->filter() && dynamic_cast<ImageNameFilter*>(nameField_->filter().get()))
    return;
  nameField_->setFilter(ImageNameFilter::create());
  nameField_->setText(savedName_ ? savedName_ : String::create());
  nameField_->setEnabled(true);
}

// Shows a catalog text in the disabled name field, in place of the name.
void ImageSelector::setNameMessage(u32 text) {
  // Saves only while the field is editable. With "disk1" typed, a first message saves "disk1"; a
  // second one finds the field disabled and keeps it, where it would otherwise save the first
  // message as the name.
  if (nameField_->isEnabled()) savedName_ = nameField_->text();
  // The name filter refuses spaces and dots, so a message needs a filter that accepts everything.
  // It also marks the field for setNameEditable().
  nameField_->setFilter(AcceptAllFilter::create());
  nameField_->setText(catalogText(text));
  nameField_->setEnabled(false);
}

// Appends one row per entry in order, so the list must be empty before the call for row i to be
// entry i. Expects a list from withoutDot(), which has no null elements.
void ImageSelector::listEntries(const Ref<ImageDescriptorList>& entries, bool padded, bool plainFilesDisabled) {
  u32 width = 0;
  if (padded && Res::fontB7) {
    for (const Ref<ImageDescriptor>& e : *entries)
      width = std::max(width, Res::fontB7->textWidth(imageBaseName(e->name() ? e->name() : String::create())));
  }
  for (const Ref<ImageDescriptor>& e : *entries) {
    imageList_->addRow(formatListEntry(e, width));
    if (plainFilesDisabled && isPlainFile(e)) imageList_->setRowEnabled(imageList_->rowCount() - 1, false);
  }
}

// Shows what the place offers: images and directories on the source page, an editable field or a
// message on the target page. The single-pass loop lets each case leave with break and still reach
// showFreeSpace() at the end.
void ImageSelector::updateImageList(Ref<Drive> drive, u32 partition) {
  if (drive && !hosted()) diagnostic(1677);
  do {
    if (!drive || (hosted() && !drive->isLogical())) break;
    const u32 di = selectedDrive();
    // The same place is not read a second time. Callers that changed only path_ must set
    // forceRefresh_ first, or the old listing stays; the flag holds for one call.
    if (partition == lastPartition_ && di == lastDrive_ && !forceRefresh_) break;
    forceRefresh_ = false;
    lastPartition_ = partition;
    lastDrive_ = di;
    if (targetMode_) {
      if (hosted()) {
        setNameEditable();
        break;
      }
      // Without a partition the name field stays as it is.
      if (partition == kNone) break;
      Ref<DrivePartition> part = drive->partition(partition);
      const u32 state = part ? part->volumeValueA() : DrivePartition::kNoVolumeValue;
      if (usableState(state))
        setNameEditable();
      else
        setNameMessage(state == 2 ? txtDirty : txtCannotRead);
      break;
    }
    imageList_->removeAllRows();
    if (!hosted() && partition == kNone) break;
    if (hosted()) {
      enumerator_ = enumeratorFor(drive, partition);
      if (enumerator_ && !path_) path_ = enumerator_->rootPath();
      // entries_ is non-null from here on, empty when nothing could be listed. An existing path_
      // is kept, so a subdirectory stays open; only a missing one is set to the root.
      entries_ = withoutDot(enumerator_ && path_ ? enumerator_->list(path_) : nullptr);
      if (entries_->count() != 0)
        listEntries(entries_, true, true);
      else
        clearImageInfo();
      break;
    }
    Ref<DrivePartition> part = drive->partition(partition);
    // Such a partition is shown as empty without being read.
    if (part && part->rangeFlag()) {
      entries_ = ImageDescriptorList::create();
      imageList_->addRow(catalogText(txtEmpty));
      imageList_->setRowEnabled(0, false);
      clearImageInfo();
      break;
    }
    enumerator_ = enumeratorFor(drive, partition);
    if (enumerator_ && !path_) path_ = enumerator_->rootPath();
    entries_ = withoutDot(enumerator_ && path_ ? enumerator_->list(path_) : nullptr);
    if (entries_->count() != 0) {
      listEntries(entries_, false, false);
    } else {
      const u32 state = part ? part->volumeValueB() : DrivePartition::kNoVolumeValue;
      // An empty list from an unusable volume gets a row that tells why; an empty but readable
      // directory gets none.
      if (!usableState(state)) {
        imageList_->addRow(catalogText(state == 2 ? txtDirty : txtCannotRead));
        imageList_->setRowEnabled(imageList_->rowCount() - 1, false);
      }
      clearImageInfo();
    }
    Ref<String> at = path_ ? path_->toString() : nullptr;
    // The up row comes last, behind the entries and any message. A path that prints as empty, a
    // blank or "/" is the root and has no parent to offer.
    if (at && !at->isEmpty() && !at->equals(" ") && !at->equals("/")) imageList_->addRow(String::create(".."));
  } while (false);
  showFreeSpace();
}

// Enters a directory on an activated row. Images are left alone here, as selecting them is enough.
// Any row past the entries leads to the parent directory.
void ImageSelector::openSelectedEntry() {
  StdIO::stdOutPrinter()->print("browse").endl();
  diagnostic(1939);
  if (targetMode_ || !path_ || !entries_) return;
  const s32 row = imageList_->selected();
  if (row < 0) return;
  diagnostic(1942);
  StdIO::stdOutPrinter()->print("index = ").print(row).endl();
  const u32 r = static_cast<u32>(row);
  if (r < entries_->count()) {
    Ref<ImageDescriptor> e = entries_->get(r);
    StdIO::stdOutPrinter()->print("imgl = ").print(e && e->name() ? e->name() : String::create()).endl();
    if (!isDirectory(e)) return;
    path_ = path_->append(e->name());
  } else {
    path_ = path_->parent();
  }
  // Drive and partition are the same as before, so without this flag updateImageList() would keep
  // the old directory's rows.
  forceRefresh_ = true;
  updateImageList(databaseDrive(selectedDrive()), selectedPartition());
  imageList_->select(0);
}

// Opens the browser at the page's present directory, or at the root when there is none yet. It
// does nothing until a place is selected.
void ImageSelector::openBrowser() {
  Ref<Drive> drive = databaseDrive(selectedDrive());
  if (!drive) return;
  const u32 partition = hosted() ? kNoPartition : selectedPartition();
  if (!hosted() && partition == kNone) return;
  if (!path_) {
    enumerator_ = enumeratorFor(drive, partition);
    path_ = enumerator_ ? enumerator_->rootPath() : nullptr;
  }
  // The source page's entries are those of its path; the target page
  // keeps none, and the browser reads the directory it opens at.
  Ref<ImageDescriptorList> entries = targetMode_ ? nullptr : entries_;
  // An empty listing is read once more before the browser gets it, since the browser reads for
  // itself only when it is given null.
  if (!targetMode_ && enumerator_ && path_ && (!entries || entries->count() == 0)) {
    diagnostic(2021);
    entries_ = withoutDot(enumerator_->list(path_));
    entries = entries_;
  }
  // The page passes itself as the listener. The browser holds it by a strong reference, so the
  // page lives at least as long as that browser does.
  ImageBrowser::open(frame(), drive, partition, enumerator_, path_, !targetMode_, Ref<ImageBrowseListener>(this),
                     entries);
  diagnostic(2034);
}

// Formats nothing itself. The selected places go to the application first, so that they are
// already stored when the question's answer comes. With no place selected, the user gets a notice
// instead.
void ImageSelector::requestFormat() {
  Ref<TVector<u32>> drives = selectedDrives(), partitions = selectedPartitions();
  Ref<Frame> f = frame();
  if (drives->count() == 0) {
    NothingToFormatDialog(f);
    return;
  }
  // The application keeps the targets; the question's yes formats them.
  if (Ref<DialogApplication> app = dialogApplication())
    app->setFormatDrives(std::vector<u32>(drives->begin(), drives->end()),
                         std::vector<u32>(partitions->begin(), partitions->end()));
  FormatConfirmDialog(f, drives, partitions);
}

// Refills the list after drives or partitions have changed. The selection is remembered as places
// and not as rows, because rows move when a drive gains or loses partitions. Places that no longer
// exist drop out.
void ImageSelector::placesChanged() {
  Ref<TVector<u32>> drives = selectedDrives(), partitions = selectedPartitions();
  fillDriveList();
  for (u32 i = 0; i < drives->count() && i < partitions->count(); ++i) {
    const s32 row = rowOf(drives->at(i), partitions->at(i));
    if (row >= 0) placeList_->select(row);
  }
  // If a place is still selected, its listing is read again, and placeSelected() tells the owner.
  // Otherwise the owner is told directly.
  if (selectedRow() >= 0)
    placeSelected();
  else
    notifyOwner();
}

// Takes over what the user chose in the browser. The target page needs just the directory and the
// name; the source page also takes enumerator and listing, shows them and selects the image. The
// two numbers are not used.
void ImageSelector::browseEvent(u32, u32, Ref<FileNameSet> newPath, Ref<String> fileName,
                                Ref<ImageEnumerator> newEnumerator, Ref<ImageDescriptorList> newEntries) {
  diagnostic(3441);
  StdIO::stdOutPrinter()->print("ImageSelector::browseEvent").endl();
  // A name is one entry inside the chosen directory; on the target page
  // also only what its field would take. Anything else is not taken.
  if (!isAcceptableEntryName(fileName)) return;
  if (targetMode_) {
    const Ref<ImageNameFilter> filter = ImageNameFilter::create();
    for (char c : fileName->view())
      if (filter->accept(static_cast<u8>(c)) == 0) return;
  }
  // Set only once the name has passed the tests. From then on baseDirectory() returns the chosen
  // directory as it stands, even if it is the root.
  browsed_ = true;
  if (targetMode_) {
    path_ = newPath;
    nameField_->setText(fileName ? fileName : String::create());
    return;
  }
  StdIO::stdOutPrinter()->print("imagepath = ").print(newPath ? newPath->toString() : String::create()).endl();
  StdIO::stdOutPrinter()->print("imagefile = ").print(fileName ? fileName : String::create()).endl();
  path_ = newPath;
  enumerator_ = newEnumerator;
  // Filtered again, so that the row numbers below match entries_ whatever list the browser handed
  // over.
  entries_ = withoutDot(newEntries);
  imageList_->removeAllRows();
  if (entries_->count() == 0) {
    imageList_->addRow(catalogText(txtEmpty));
    imageList_->setRowEnabled(0, false);
    clearImageInfo();
  } else {
    listEntries(entries_, true, true);
    for (u32 i = 0; i < entries_->count(); ++i) {
      Ref<String> n = entries_->get(i)->name();
      if (n && fileName && n->equals(fileName)) {
        imageList_->select(static_cast<s32>(i));
        break;
      }
    }
  }
  notifyOwner();
  // The additional listener hears "browsed" after the owner has been notified, so it finds the
  // selection already in place.
  if (extra_) extra_->handle(ActionEv::create(String::create("browsed")));
}

// On the target page images go by default into a folder of their own: with path_ at the root, ""
// becomes "Vortaly Images" and "/" becomes "/Vortaly Images". If placeSelected() found that
// folder, or the user browsed to a directory, path_ is returned unchanged. The source page returns
// null when it has no path.
Ref<String> ImageSelector::baseDirectory() {
  if (targetMode_) {
    Ref<String> at = path_ ? path_->toString() : nullptr;
    if (!path_ || (!browsed_ && at->isEmpty())) return String::create(kDefaultFolder);
    if (!browsed_ && at->equals("/")) return String::create(std::string("/") + kDefaultFolder);
    return at;
  }
  diagnostic(3423);
  StdIO::stdOutPrinter()->print("ImageSelector::baseDirectory").endl();
  if (!path_) {
    diagnostic(3432);
    return nullptr;
  }
  diagnostic(3428);
  Ref<String> at = path_->toString();
  StdIO::stdOutPrinter()->print("Ref<String> ImageSelector::baseDirectory() = ").print(at).endl();
  return at;
}

Ref<String> ImageSelector::imageName() {
  if (targetMode_) return nameField_->text();
  Ref<ImageDescriptor> e = selectedImage();
  return e && e->name() ? e->name() : String::create();
}

// Message rows and the ".." row lie past the entries and give null. Directories and other files
// are returned too, so callers have to test the kind.
Ref<ImageDescriptor> ImageSelector::selectedImage() {
  if (targetMode_ || !entries_) return nullptr;
  const s32 row = imageList_->selected();
  if (row < 0 || static_cast<u32>(row) >= entries_->count()) return nullptr;
  return entries_->get(static_cast<u32>(row));
}

// Tells whether the choice is enough to go on. The source page needs a selected, enabled row that
// is an image.
bool ImageSelector::isComplete() {
  if (targetMode_) {
    Ref<String> t = nameField_->text();
    // The name filter refuses "<", so a text that begins with it was not typed as a name.
    return t && !t->isEmpty() && t->view()[0] != '<';
  }
  Ref<ImageDescriptor> e = selectedImage();
  const s32 row = imageList_->selected();
  return e && !isDirectory(e) && !isPlainFile(e) && row >= 0 && imageList_->isRowEnabled(static_cast<u32>(row));
}

bool ImageSelector::isRawChecked() { return rawSwitch_ && rawSwitch_->isChecked(); }
bool ImageSelector::isSparsaChecked() { return sparsaIcon_ && sparsaIcon_->isChecked(); }

// Shows the header data of the selected image. A directory or other file blanks the values; with
// no entry selected the table is left as it is, and clearImageInfo() is the way to reset it.
void ImageSelector::showImageInfo() {
  if (!infoTable_) return;
  diagnostic(2822);
  Ref<ImageDescriptor> e = selectedImage();
  if (!e) return;
  if (isDirectory(e) || isPlainFile(e)) {
    infoTable_->setValue(0, String::create());
    infoTable_->setValue(1, String::create());
    infoTable_->setTitle(catalogText(txtImageTitle));
    return;
  }
  diagnostic(2833);
  std::string title = catalogText(txtImageTitle)->str() + " '" +
                      imageBaseName(e->name() ? e->name() : String::create())->str() + "' (";
  if (e->kind() == 1) title += catalogText(txtKind1)->str() + ", ";
  if (e->kind() == 2) title += catalogText(txtKind2)->str() + ", ";
  title += catalogText(e->isIncomplete() ? txtIncomplete : txtComplete)->str();
  if (e->hasAllBlocks()) title += ", " + catalogText(txtAllBlocks)->str();
  title += ")";
  infoTable_->setTitle(String::create(title));
  DateTimeFields d;
  e->date(&d);
  infoTable_->setValue(0, String::create(twoDigits(d.day) + "." + twoDigits(d.month) + "." + twoDigits(d.year) +
                                         "   " + twoDigits(d.hour) + ":" + twoDigits(d.minute) + ":" +
                                         twoDigits(d.second)));
  infoTable_->setValue(1, String::create(formatSize(e->sizeBlocks(1), 512)->str() + " (" +
                                         catalogText(txtSourceSize)->str() + ") " +
                                         formatSize(e->storedBytes() / 512, 512)->str() + " (" +
                                         catalogText(txtStored)->str() + ")"));
}

void ImageSelector::clearImageInfo() {
  if (!infoTable_) return;
  infoTable_->setValue(0, String::create());
  infoTable_->setValue(1, String::create());
  infoTable_->setTitle(catalogText(txtInfoTitle));
}

// The owner is held weakly, so a page that outlives its owner simply tells nobody.
void ImageSelector::notifyOwner() {
  if (Ref<PageOwner> owner = owner_.lock()) owner->selectionChanged();
}

// ---------------------------------------------------------------- sizes

void ImageSelector::setEstimateJob(Ref<DriveInfoJob> job) { estimateJob_ = std::move(job); }

// Takes the figures from the job as it is now. setEstimateJob() only stores the job, so it has to
// come first, and a job that finishes later is not seen until this is called again. Until then the
// three sizes are 0.
void ImageSelector::setEstimateSource(Ref<BlockDev> source) {
  estimateSource_ = std::move(source);
  requiredWhole_ = requiredPartitions_ = requiredUsed_ = 0;
  if (estimateJob_ && estimateJob_->isDone()) {
    const u32 bs = estimateJob_->blockSize();
    // The estimates are in the job's own block size and are turned into 512-byte sectors: 1000
    // blocks of 4096 bytes give 8000.
    requiredWhole_ = in512(estimateJob_->wholeEstimate(), bs);
    requiredPartitions_ = in512(estimateJob_->partitionsEstimate(), bs);
    requiredUsed_ = in512(estimateJob_->usedEstimate(), bs);
  }
  showRequiredSize();
  showFreeSpace();
}

// Picks the estimate that fits the switches. Raw is tested first and so outranks the other switch.
u64 ImageSelector::comparedSize() const {
  // A raw image stores every sector of the medium, the space between and
  // around the partitions too.
  if (rawSwitch_ && rawSwitch_->isChecked()) return requiredWhole_;
  if (sparsaIcon_ && sparsaIcon_->isChecked()) return requiredUsed_;
  return requiredPartitions_;
}

void ImageSelector::showRequiredSize() {
  if (!requiredLabel_) return;
  requiredLabel_->setText(catalogText(txtRequired)->concat(" ")->concat(formatSize(comparedSize(), 512)));
}

// Gives the room for images in 512-byte units. A false result means that the place cannot take
// images, and *free is then 0 unless the Windows call has set it. A true result can still carry
// kFreeSpaceUnknown, which callers must test before they compare.
bool ImageSelector::freeSpaceOf(const Ref<Drive>& drive, u32 partition, u64* free) {
  *free = 0;
  if (!drive) return false;
  if (hosted()) {
    if (isPartitionPlace(drive)) {
      Ref<FileAccessorFactory> f = ImagingCopyTask::createFileAccessorFactory(Medium::createWhole(drive));
      if (!f) return false;
      *free = f->freeSpace();
      return true;
    }
    const s32 letter = drive->w32GetWindowsDriveNr();
    return letter >= 0 && letter < 26 && ImagingCopyTask::canStoreImagesW32(static_cast<u32>(letter), free);
  }
  Ref<DrivePartition> part = partition == kNone ? nullptr : drive->partition(partition);
  // The boot system knows the free sectors from the volume itself, but only for states that allow
  // writing.
  if (!part || !usableState(part->volumeValueA())) return false;
  *free = in512(part->freeSectors(), drive->blockSize());
  return true;
}

// The result of freeSpaceOf() is not needed here: a place that cannot hold images shows the room
// as 0.
void ImageSelector::showFreeSpace() {
  if (!freeLabel_) return;
  u64 free = 0;
  freeSpaceOf(databaseDrive(selectedDrive()), selectedPartition(), &free);
  freeLabel_->setText(catalogText(txtFreeSpace)->concat(" ")->concat(formatSize(free, 512)));
  // With 2000 sectors free and 3000 needed the label turns to kShort; equal numbers still count as
  // enough.
  freeLabel_->setColor(!sparsaIcon_ || free >= comparedSize() ? kWhite : kShort);
}

// Checks every selected target before a copy starts. One pass looks for the name on all of them
// and a second one for room, so a taken name is reported ahead of missing room on an earlier
// target. On failure *code tells why; on success it is not written. With nothing selected there is
// nothing to check and the result is true.
bool ImageSelector::targetCheck(Ref<Medium>, u32* code) {
  Ref<TVector<u32>> drives = selectedDrives(), partitions = selectedPartitions();
  u32 dummy = 0;
  // Callers that do not want the reason may pass null.
  if (!code) code = &dummy;
  Ref<String> name = imageName();
  // Both names are compared in upper case and without the entry's extension, so "Disk1" collides
  // with an existing "DISK1" image.
  const std::string wanted = name ? name->toUpper()->str() : std::string();
  for (u32 i = 0; i < drives->count(); ++i) {
    Ref<Drive> d = KivHW::drive(drives->at(i));
    if (!d) {
      *code = kNoDrive;
      return false;
    }
    Ref<ImageEnumerator> e = enumeratorFor(d, partitions->at(i));
    // Uses a fresh enumerator and the same base directory that the copy is given, which may be the
    // default folder even if that is not there yet.
    Ref<FileNameSet> at = e ? below(e->rootPath(), baseDirectory()) : nullptr;
    Ref<ImageDescriptorList> list = at ? e->list(at) : nullptr;
    for (u32 j = 0; list && j < list->count(); ++j) {
      Ref<ImageDescriptor> entry = list->get(j);
      if (!entry || !entry->name()) continue;
      // In a Windows folder, directories and other files do not block a name. On a partition read
      // by the program's own drivers they do.
      if (hosted() && (isDirectory(entry) || isPlainFile(entry)) && !isPartitionPlace(d)) continue;
      if (imageBaseName(entry->name())->toUpper()->str() == wanted) {
        *code = kNameTaken;
        return false;
      }
    }
  }
  for (u32 i = 0; i < drives->count(); ++i) {
    Ref<Drive> d = KivHW::drive(drives->at(i));
    if (!d) {
      *code = kNoDrive;
      return false;
    }
    u64 free = 0;
    if (!freeSpaceOf(d, partitions->at(i), &free)) {
      *code = kCannotHold;
      return false;
    }
    // Without estimates the room is compared with the whole source: a
    // check that compared nothing would let an image start that cannot
    // end.
    u64 needed = comparedSize();
    // A source of 1000 blocks of 4096 bytes then needs 8000 sectors. Without a source the need is
    // set to all ones, so a place with a known amount of free space is refused.
    if (!estimateJob_ || !estimateJob_->isDone()) {
      Ref<BlockDev> src = estimateSource_;
      needed = src ? in512(src->blockCount(), src->blockSize()) : kAllOnes64;
    }
    // An unknown amount of free space passes, since it cannot be compared.
    if (free != kFreeSpaceUnknown && free < needed) {
      *code = kNoRoom;
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- events

void ImageSelector::reset() {
  // Returns the target page to its first state; the source page has nothing that is reset here.
  if (!targetMode_) return;
  multiSwitch_->setChecked(false);
  placeList_->setMultiSelection(false);
  placeList_->deselectAll();
  updateSpeedButton();
  rawSwitch_->setChecked(false);
  sparsaIcon_->setChecked(false);
  sparsaButton_->setChecked(false);
  sparsaButton_->setEnabled(true);
  sparsaIcon_->setCheckEnabled(true);
  // The labels are emptied after the switches, because a change of the icon posts an event on
  // which handle() writes both labels.
  freeLabel_->setText(String::create());
  requiredLabel_->setText(String::create());
  nameField_->setText(String::create());
}

// Null while the page is in no window, or when that window is not a Frame, so callers must be
// ready for null.
Ref<Frame> ImageSelector::frame() const {
  Window* w = top_ ? top_->window() : nullptr;
  return Ref<Frame>(dynamic_cast<Frame*>(w));
}

bool ImageSelector::speedTestIsMulti() const { return targetMode_ && multiSwitch_ && multiSwitch_->isChecked(); }

// Enabled only if the selection can be measured: in multi mode the set of selected drives is
// asked, otherwise the single drive. It has to run after every change of selection or of the multi
// switch.
void ImageSelector::updateSpeedButton() {
  if (!speedButton_) return;
  speedButton_->setEnabled(speedTestIsMulti() ? static_cast<bool>(selector::measurableDrives(selectedDrives()))
                                              : static_cast<bool>(selector::measurableDrive(selectedDrive())));
}

void ImageSelector::startSpeedTestOfSelection() {
  selector::startSpeedTestOf(frame(), selectedDrives(), speedTestIsMulti(), selectedDrive(), true);
}

void ImageSelector::updateListLooks() {
  // The ground a view shows beside the rows follows its list's focus.
  placeScroll_->setBackground(placeList_->rowStyle(placeList_->isFocused() ? 11 : 3).colour);
  if (imageList_) imageScroll_->setBackground(imageList_->rowStyle(imageList_->isFocused() ? 11 : 3).colour);
}

// Updates the details for every event of the image list. On an activated row the directory is
// opened before the owner is told, so the owner reads the new listing.
void ImageSelector::imageListEvent(const Ref<Event>& e) {
  if (FocusEv::cast(e)) updateListLooks();
  showImageInfo();
  if (Ref<ListFldEv> l = ListFldEv::cast(e)) {
    if (l->type() == ListFldEv::kActivated) openSelectedEntry();
    notifyOwner();
  }
}

void ImageSelector::nameEvent(const Ref<Event>&) { notifyOwner(); }

// Sorts the events of the page's shared relay by type and then by sender. Branches return once
// they have dealt with the event, so one event is not handled twice. Clicks on the speed button
// match neither place button and go on to the last test.
void ImageSelector::handle(const Ref<Event>& e) {
  // The relay holds the page weakly, and what happens below may release the last reference from
  // outside; this one keeps the members valid until the end.
  Ref<ImageSelector> keep(this);
  // The place buttons: format the selected places, browse the one chosen.
  if (Ref<ButtonEv> b = ButtonEv::cast(e); b && b->type() == ButtonEv::kClicked) {
    Comp* from = b->button().get();
    if (formatButton_ && from == formatButton_.get()) {
      requestFormat();
      return;
    }
    if (browseButton_ && from == browseButton_.get()) {
      openBrowser();
      return;
    }
  }
  if (Ref<CheckButtonEv> c = CheckButtonEv::cast(e)) {
    // The event names its button through an interface, whose address can differ from that of the
    // widget. Both sides are therefore brought to Object*, which is one address for each widget.
    Object* from = dynamic_cast<Object*>(c->button().get());
    if (showAllSwitch_ && from == static_cast<Object*>(showAllSwitch_.get())) {
      fillDriveList();
      updateRowStates();
      return;
    }
    if (multiSwitch_ && from == static_cast<Object*>(multiSwitch_.get())) {
      // Leaving multi mode drops the whole selection, so that no set of several places survives in
      // single mode.
      if (c->id() == CheckButtonEv::kUnchecked) {
        placeList_->setMultiSelection(false);
        placeList_->deselectAll();
      } else {
        placeList_->setMultiSelection(true);
      }
      updateSpeedButton();
      notifyOwner();
      return;
    }
    if (!targetMode_) return;
    if (sparsaButton_ && from == static_cast<Object*>(sparsaButton_.get())) {
      // Nothing more is needed here: if the state differs, the icon posts its own event, and that
      // one updates the sizes further down.
      sparsaIcon_->setChecked(sparsaButton_->isChecked());
      return;
    }
    if (rawSwitch_ && from == static_cast<Object*>(rawSwitch_.get())) {
      // A raw image rules out the other option, so it is switched off and locked. Icon and button
      // are both set, because each holds its own state.
      if (rawSwitch_->isChecked()) {
        sparsaIcon_->setChecked(false);
        sparsaButton_->setChecked(false);
        sparsaIcon_->setCheckEnabled(false);
        sparsaButton_->setEnabled(false);
      } else {
        sparsaIcon_->setCheckEnabled(true);
        sparsaButton_->setEnabled(true);
      }
      // Needed even though the icon reports changes: if it was already unchecked it posts nothing,
      // yet the compared size has changed with the raw switch.
      showRequiredSize();
      showFreeSpace();
      return;
    }
    if (sparsaIcon_ && from == static_cast<Object*>(sparsaIcon_.get())) {
      showRequiredSize();
      showFreeSpace();
    }
    return;
  }
  if (FocusEv::cast(e)) {
    updateListLooks();
    return;
  }
  if (Ref<ListFldEv> l = ListFldEv::cast(e)) {
    // Only a change of selection reads the place again; other list events must not throw away the
    // directory the user is in.
    if (l->type() == ListFldEv::kSelection) placeSelected();
    updateSpeedButton();
    return;
  }
  if (Ref<ButtonEv> b = ButtonEv::cast(e); b && b->button().get() == speedButton_.get()) {
    if (b->type() == ButtonEv::kClicked) startSpeedTestOfSelection();
    return;
  }
}

}  // namespace Orvane14
