#include "wizard/selectorcommon.h"

#include "app/resources.h"
#include "app/texttable.h"
#include "dialogs/infotable.h"
#include "platform/gui/layout.h"

namespace Orvane14 {
namespace selector {

namespace {

constexpr u32 kWhite = 0xFFFFFF;
// Room of the list's scroll view; the information table takes the rest of
// the page's width.
constexpr Dim kListView{372, 150};
constexpr u32 kInfoWidth = 200;

// The value labels of the table say "N/A" for what a device leaves out.
constexpr std::string_view kNotAvailable = "N/A";

}  // namespace

Ref<String> infoValue(const Ref<String>& value) {
  if (!value || value->isEmpty()) return String::create(kNotAvailable);
  return value;
}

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
  scrollView->setBackground(list->rowStyle(style).colour);
}

Ref<Container> buildPage(PageParts& parts) {
  Ref<TextList> list = parts.list;
  list->setFont(Res::fontB7);
  list->setRowWidth(-1);
  parts.view = View::create(list, View::kFillWidth);
  parts.scrollView = ScrollView::create(parts.view, true, false);
  parts.scrollView->setPreferredSize(kListView);
  parts.scrollView->setStyle(Container::kFilled);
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

}  // namespace selector
}  // namespace Orvane14
