/*
 * Holds what the selector pages share: the page layout, the drive information table and the start
 * of the speed test. A page fills in a PageParts with its list and optional switches, and
 * buildPage adds the remaining widgets to it and returns the finished container. The speed
 * functions take database indices and return null when a drive cannot be measured, so one call
 * serves both to enable the button and to guard the start.
 */
#include "wizard/selectorcommon.h"

#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/infotable.h"
#include "dialogs/speedtest.h"
#include "platform/gui/layout.h"

namespace Orvane14 {
namespace selector {

namespace {

constexpr u32 kWhite = 0xFFFFFF;
// Room of the list's scroll view; the information table takes the rest of
// the page's width.
constexpr Dim kListView{372, 150};
// With the list's 372 and the gap of 8 between them, the page comes to 580 across.
constexpr u32 kInfoWidth = 200;

// The value labels of the table say "N/A" for what a device leaves out.
constexpr std::string_view kNotAvailable = "N/A";

}  // namespace

// Null and empty both become the placeholder, so callers may compare and join the result without
// testing for null.
Ref<String> infoValue(const Ref<String>& value) {
  if (!value || value->isEmpty()) return String::create(kNotAvailable);
  return value;
}

// Leaves out a missing half instead of showing the placeholder beside a real value: "0" and "1"
// give "0 1", "0" and null give "0", and only two missing halves give "N/A". A half that already
// reads "N/A" counts as missing.
Ref<String> channelDeviceText(const Ref<String>& channel, const Ref<String>& device) {
  const Ref<String> c = infoValue(channel), d = infoValue(device);
  const bool noChannel = c->equals(kNotAvailable), noDevice = d->equals(kNotAvailable);
  if (noChannel && noDevice) return String::create(kNotAvailable);
  if (noDevice) return c;
  if (noChannel) return d;
  return c->concat(" ")->concat(d);
}

Ref<InfoTable> createInfoTable() {
  Ref<InfoTable> t = InfoTable::create(catalogText(65), kInfoRows, kInfoWidth, 0, kPageBackground, kWhite, kWhite, 8, 0);
  // The order is tied to the row numbers in fillInfoTable, and the array must fill all kInfoRows
  // entries, because the loop below uses each of them. Row 1 has a double key since its value
  // joins channel and device.
  const Ref<String> keys[kInfoRows] = {
      catalogText(66),
      catalogText(67)->concat("/")->concat(catalogText(68)),
      catalogText(69),
      catalogText(70),
      catalogText(71),
      catalogText(72),
      catalogText(73),
  };
  for (u32 r = 0; r < kInfoRows; ++r) t->setKey(r, keys[r]->concat(":"));
  return t;
}

void fillInfoTable(const Ref<InfoTable>& table, const Ref<Drive>& drive) {
  if (!table) return;
  if (!drive) {
    // Without a drive the values are blanked, not set to "N/A", which would speak of a device that
    // is there.
    for (u32 r = 0; r < kInfoRows; ++r) table->setValue(r, String::create());
    return;
  }
  table->setValue(0, infoValue(drive->controller()));
  table->setValue(1, channelDeviceText(drive->channel(), drive->deviceText()));
  table->setValue(2, infoValue(drive->lun()));
  table->setValue(3, infoValue(drive->description()));
  table->setValue(4, infoValue(drive->serial()));
  table->setValue(5, infoValue(drive->vendor()));
  table->setValue(6, infoValue(drive->firmware()));
}

// Null means there is no table or no such label, as distinct from an empty text.
Ref<String> infoTableValue(const Ref<InfoTable>& table, u32 row) {
  if (!table) return nullptr;
  Ref<Label> l = table->valueLabel(row);
  return l ? l->getText() : nullptr;
}

Ref<TextCheckButton> createSwitch(const Ref<String>& text) {
  Ref<TextCheckButton> b = TextCheckButton::create(text, false, kWhite, kNoColor);
  b->setFont(Res::fontN7);
  return b;
}

void followListFocus(const Ref<ScrollView>& scrollView, const Ref<TextList>& list, bool focused) {
  if (!scrollView || !list) return;
  const u32 style = focused ? (TextList::kEnabled | TextList::kUnselected | TextList::kFocused)
                            : (TextList::kEnabled | TextList::kUnselected);
  // Takes the colour of an enabled, unselected row, so that the area the rows leave uncovered
  // changes with them when focus comes or goes.
  scrollView->setBackground(list->rowStyle(style).colour);
}

// The caller must have set parts.list; listSwitch and plurex may be null, and their rows are then
// left out. The view, scroll view, speed button and information table are written back into parts
// for the caller to keep.
Ref<Container> buildPage(PageParts& parts) {
  Ref<TextList> list = parts.list;
  list->setFont(Res::fontB7);
  list->setRowWidth(-1);
  parts.view = View::create(list, View::kFillWidth);
  parts.scrollView = ScrollView::create(parts.view, true, false);
  parts.scrollView->setPreferredSize(kListView);
  parts.scrollView->setStyle(Container::kFilled);
  // Gives the starting background, before a focus event has arrived; the scroll view has to exist
  // by now.
  followListFocus(parts.scrollView, list, false);

  Ref<Container> left = Container::create(0);
  Ref<VLayout> column = VLayout::create();
  column->setAlign(Layout::kLeft, Layout::kTop);
  column->setGaps(0, 4);
  left->setLayout(column);
  left->add(parts.scrollView);
  if (parts.listSwitch) {
    Ref<Container> row = Container::create(0);
    Ref<HLayout> h = HLayout::create();
    h->setAlign(Layout::kLeft, Layout::kCentre);
    row->setLayout(h);
    row->add(Spacer::create(Dim(10, 1)));
    row->add(parts.listSwitch);
    left->add(row);
  }
  parts.speedButton = createSpeedButton();
  left->add(speedRow(parts.speedButton));
  if (parts.plurex) {
    Ref<Container> row = Container::create(0);
    Ref<HLayout> h = HLayout::create();
    h->setAlign(Layout::kLeft, Layout::kCentre);
    row->setLayout(h);
    row->add(Spacer::create(Dim(10, 1)));
    row->add(parts.plurex);
    left->add(row);
  }

  parts.infoTable = createInfoTable();
  Ref<Container> top = Container::create(0);
  Ref<HLayout> h = HLayout::create();
  h->setAlign(Layout::kLeft, Layout::kTop);
  h->setGaps(8, 0);
  top->setLayout(h);
  top->add(left);
  top->add(parts.infoTable->container());
  return top;
}

Ref<ImageButton> createSpeedButton() {
  Ref<TVector<Ref<Image>>> pictures = TVector<Ref<Image>>::create();
  pictures->append(Res::btSpeedTest);
  // One picture: the window's focus mark shows where the keys are.
  Ref<ImageButton> b = ImageButton::create(pictures, ImageButton::kFocusable);
  // Nothing is selected yet, so the button waits for the page to find a measurable drive.
  b->setEnabled(false);
  return b;
}

Ref<Container> speedRow(const Ref<ImageButton>& button) {
  Ref<Container> row = Container::create(0);
  Ref<HLayout> h = HLayout::create();
  h->setAlign(Layout::kLeft, Layout::kCentre);
  h->setGaps(6, 0);
  row->setLayout(h);
  row->add(Spacer::create(Dim(4, 1)));
  row->add(button);
  Ref<Label> caption = Label::create(catalogText(209));
  caption->setFont(Res::fontN7);
  caption->setColor(kWhite);
  row->add(caption);
  return row;
}

// The index is one of the drive database, and null stands both for no index and for a drive whose
// speed cannot be read.
Ref<Drive> measurableDrive(u32 index) {
  if (index == kNone) return nullptr;
  Ref<Drive> d = KivHW::drive(index);
  return canMeasureReadSpeed(d) ? d : nullptr;
}

// All or nothing: one unmeasurable drive makes the whole result null. Indices 2, 2, 5 give the
// drives 2 and 5 in that order, with the same two indices in distinct, which is written only on
// success.
Ref<TVector<Ref<Drive>>> measurableDrives(const Ref<TVector<u32>>& indices, Ref<TVector<u32>>* distinct) {
  if (!indices || indices->count() == 0) return nullptr;
  Ref<TVector<Ref<Drive>>> drives = TVector<Ref<Drive>>::create();
  Ref<TVector<u32>> taken = TVector<u32>::create();
  for (u32 i : *indices) {
    // Two places on one drive (partitions of it) are one drive to read.
    bool seen = false;
    for (u32 t : *taken) seen = seen || t == i;
    if (seen) continue;
    Ref<Drive> d = measurableDrive(i);
    if (!d) return nullptr;
    drives->append(d);
    taken->append(i);
  }
  if (distinct) *distinct = taken;
  return drives;
}

Ref<Frame> frameOf(const Ref<Container>& page) {
  Window* w = page ? page->window() : nullptr;
  // Null when the page is not in a window or the window is not a Frame; startSpeedTestOf then does
  // nothing.
  return Ref<Frame>(dynamic_cast<Frame*>(w));
}

void startSpeedTestOf(const Ref<Frame>& frame, const Ref<TVector<u32>>& selected, bool multi, u32 index,
                      bool nameFirst) {
  // The selection must not be empty even for a single test, although that one takes its drive from
  // index.
  if (!frame || !selected || selected->count() == 0) return;
  if (multi) {
    // Each drive once: on the boot road two partitions of one drive, or two
    // places on it, are that drive.
    Ref<TVector<u32>> indices;
    // The title is made from the reduced indices, so it names each drive once, like the test
    // itself.
    if (Ref<TVector<Ref<Drive>>> drives = measurableDrives(selected, &indices))
      startSpeedTestMulti(frame, drives, targetListText(indices));
    return;
  }
  Ref<Drive> drive = measurableDrive(index);
  if (!drive) return;
  const Ref<String> name = driveText(drive, index), word = catalogText(208);
  // Only the word order of the title depends on nameFirst; the drive tested is the same.
  startSpeedTest(frame, drive, nameFirst ? name->concat(" ")->concat(word) : word->concat(" ")->concat(name));
}

}  // namespace selector
}  // namespace Orvane14
