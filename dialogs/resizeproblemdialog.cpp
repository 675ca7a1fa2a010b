/*
 * Plans how a source's partitions change size for one or more targets and lets the user choose
 * between three ways. `build` turns the area list from sectors into whole MiB items, fits them to
 * the smallest net target and gives them to the bar; the radio buttons then change the bar's
 * copies through `handle`. The dialog's first answer runs `applyChoice`, which turns the planned
 * MiB back into sectors, one entry per target, and writes them into the area list before the
 * listener receives it. The arithmetic helpers at the top keep very large sizes from wrapping on
 * the way.
 */
#include "dialogs/resizeproblemdialog.h"

#include <algorithm>
#include <string>

#include "app/texttable.h"
#include "dialogs/dialogtext.h"
#include "platform/gui/layout.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

// Holds the full product of two u64 values, so that it can be compared or divided before it is
// narrowed again.
__extension__ typedef unsigned __int128 u128;

constexpr u64 kBytesPerMiB = 0x100000;
// Sectors each partition needs beside its own (its table's track), and
// the minimum start of the first.
constexpr u64 kPartitionOverhead = 63;

// Stops at 0: a target smaller than its overhead becomes 0 sectors, not a huge number just below
// 2^64.
u64 minus(u64 a, u64 b) { return a > b ? a - b : 0; }
// The limit is tested before the addition, since a wrapped sum could no longer be told from a
// small one.
u64 plus(u64 a, u64 b) { return a > kAllOnes64 - b ? kAllOnes64 : a + b; }
u64 times(u64 a, u64 b) {
  const u128 p = static_cast<u128>(a) * b;
  return p > kAllOnes64 ? kAllOnes64 : static_cast<u64>(p);
}
// a * b / c rounded down, with the product taken in 128 bits; a divisor of 0 gives 0. For example
// 60 * 1000 / 80 is 750.
u64 muldiv(u64 a, u64 b, u64 c) {
  if (c == 0) return 0;
  const u128 q = static_cast<u128>(a) * b / c;
  return q > kAllOnes64 ? kAllOnes64 : static_cast<u64>(q);
}

// A strong reference on purpose: the relay holds the dialog object only weakly, so once the last
// strong reference is gone the buttons reach nobody.
Ref<ResizeProblemDialog> currentDialog;

// The dialog object listens to its own buttons and dialog, which it holds:
// the relay between them holds it weakly.
class Relay : public EventListener {
 public:
  explicit Relay(const Ref<ResizeProblemDialog>& d) : dialog_(d) {}
  void handle(const Ref<Event>& e) override {
    // The locked reference lasts through the call, so the object survives even if the listener
    // makes a new dialog and `currentDialog` lets go of this one.
    if (Ref<ResizeProblemDialog> d = dialog_.lock()) d->handle(e);
  }

 private:
  WeakRef<ResizeProblemDialog> dialog_;
};

// A legend's colour box: a framed square in one colour, striped with a
// second one on every other line when it has one.
class LegendBox : public Comp {
 public:
  LegendBox(u32 colour, u32 pattern) : colour_(colour), pattern_(pattern) { setPreferredSize(Dim(8, 8)); }
  void paint(Graphics& g) override {
    g.fillRect(Rect(0, 0, 7, 7), colour_);
    // The stripes lie at y = 2 and y = 4, clear of the frame, which is drawn last.
    if (pattern_ != kNoColor)
      for (s32 y = 2; y <= 5; y += 2) g.drawLine(Point(1, y), Point(6, y), pattern_);
    g.drawRect(Rect(0, 0, 7, 7), 0);
  }
  const char* className() const override { return "LegendBox"; }

 private:
  u32 colour_, pattern_;
};

Ref<Label> textLabel(const Ref<String>& text, const Ref<Font>& font) {
  Ref<Label> l = Label::create(text);
  l->setFont(font);
  l->setColor(0);
  return l;
}

}  // namespace

// ---------------------------------------------------------------- fitting

void fitPartitionSizes(const Ref<PartitionBarItems>& items, u64 target) {
  // Works in two passes, because an item's cut depends on the sums over all items: the first adds
  // up the sizes and what can be given up, the second sets each `newSize`. Where the present sizes
  // already fit, they stay.
  if (!items) return;
  // Refuses null entries as well, so the second pass needs no null test of its own.
  auto counts = [](const Ref<PartitionBarItem>& it) { return it && it->kind != 2 && it->kind != PartitionBarItem::kFree; };
  u64 sumCur = 0, sumMin = 0, slack = 0;
  for (const Ref<PartitionBarItem>& it : *items) {
    if (!it) continue;
    it->scaled = false;
    if (!counts(it)) {
      it->newSize = 0;
      continue;
    }
    sumCur = plus(sumCur, it->currentSize);
    sumMin = plus(sumMin, it->minSize);
    // What the item can give up. One that is already below its minimum adds 0 instead of wrapping.
    slack = plus(slack, minus(it->currentSize, it->minSize));
  }
  for (const Ref<PartitionBarItem>& it : *items) {
    if (!counts(it)) continue;
    // No item goes below its minimum, so in this case the sizes together may still stand above the
    // target.
    if (sumMin >= target) {
      it->newSize = it->minSize;
    } else if (sumCur > target) {
      // Sizes 100 and 60 with minimums of 40 and a target of 121: the slack is 60 + 20 = 80 and
      // the whole cut 39. The shares 29.25 and 9.75 round up to 30 and 10, which leaves 70 + 50 =
      // 120.
      const u64 s = minus(it->currentSize, it->minSize);
      it->newSize = it->currentSize;
      if (s == 0 || slack == 0) continue;
      // Each item's cut is its share of the whole cut, rounded up so that
      // the shrunk sizes together never stand above the target, and never
      // past its own minimum.
      const u64 cut = std::min<u64>(s, static_cast<u64>((static_cast<u128>(s) * (sumCur - target) + slack - 1) / slack));
      it->newSize = it->currentSize - cut;
      // Marks the size as a computed one. The bar takes `newSize` as its copy's reference size, so
      // comparing the two there no longer shows that the item was shrunk; `applyChoice` needs this
      // flag for that.
      it->scaled = true;
    } else {
      it->newSize = it->currentSize;
    }
  }
}

// ---------------------------------------------------------------- legend

Ref<ResizeLegend> ResizeLegend::create() {
  Ref<ResizeLegend> l(new ResizeLegend());
  l->box_ = Container::create(Container::kFilled, 0xffffff);
  Ref<VLayout> column = VLayout::create();
  column->setGaps(5, 5);
  l->box_->setLayout(column);
  l->box_->add(textLabel(catalogText(540), boldFont()));
  struct Row {
    u32 colour, pattern;
  };
  // Row i takes its text from `texts[i]`, so both arrays and the loop's limit must change
  // together.
  const Row rows[] = {{0x8000, kNoColor}, {0xff00, kNoColor}, {0xffffff, 0xff00}, {0, kNoColor}, {0xffffff, kNoColor}};
  const Ref<String> texts[] = {catalogText(640), catalogText(541), catalogText(542), catalogText(543),
                               catalogText(544)};
  for (u32 i = 0; i < 5; ++i) {
    Ref<Container> row = Container::create();
    Ref<HLayout> line = HLayout::create();
    line->setGaps(5, 0);
    line->setAlign(Layout::kLeft, Layout::kCentre);
    row->setLayout(line);
    row->add(Ref<Comp>(new LegendBox(rows[i].colour, rows[i].pattern)));
    row->add(textLabel(texts[i], normalFont()));
    row->add(Spacer::create(Dim(10, 8)));
    l->box_->add(row);
  }
  return l;
}

// ---------------------------------------------------------------- table

Ref<ResizeSelectionListener> ResizeSelectionListener::create(const Ref<PartitionBar>& bar,
                                                             const Ref<InfoTable>& table) {
  return Ref<ResizeSelectionListener>(new ResizeSelectionListener(bar, table));
}

// Runs on every report from the bar and rewrites the title and all four rows, so nothing of the
// previous selection stays behind. With an overfull bar or no valid selection the table keeps what
// it shows.
void ResizeSelectionListener::changed() {
  if (!bar_ || !table_ || bar_->isOverfull()) return;
  const s32 sel = bar_->selected();
  Ref<PartitionBarItems> items = bar_->items();
  if (sel < 0 || !items || static_cast<u32>(sel) >= items->count()) return;
  const Ref<PartitionBarItem>& it = items->at(static_cast<u32>(sel));
  const bool free = it->kind == PartitionBarItem::kFree;
  table_->setTitle(free ? catalogText(557)
                        : catalogText(558)->concat(" ")->concat(itemNumberText(static_cast<u32>(sel))));
  table_->setValue(0, catalogText(free ? 556 : 555));
  // Sizes are whole MiB, so a partition smaller than one has size 0 here; it is shown as 1 MB.
  table_->setValue(1, String::create(std::to_string(std::max<u64>(it->newSize, 1)) + " MB"));
  table_->setValue(2, it->label ? it->label : String::create());
  table_->setValue(3, it->detail ? it->detail : String::create());
}

// ---------------------------------------------------------------- dialog

ResizeProblemDialog::~ResizeProblemDialog() = default;

Ref<ResizeProblemDialog> ResizeProblemDialog::current() { return currentDialog; }

Ref<ResizeProblemDialog> ResizeProblemDialog::create(const Ref<Frame>& frame, const Ref<TList<AreaInfo>>& areas,
                                                     const std::vector<u64>& targetSizes, u32 targetCount,
                                                     const Ref<ResizePlanListener>& listener) {
  Ref<ResizeProblemDialog> d(new ResizeProblemDialog());
  // The caller's own list is kept, not a copy: the plan is later written into it. A null list
  // becomes an empty one, which spares the other methods a null test.
  d->areas_ = areas ? areas : TList<AreaInfo>::create();
  // Never more than the vector holds, as `build` indexes it up to this count.
  d->targetCount_ = std::min<u32>(targetCount, static_cast<u32>(targetSizes.size()));
  d->listener_ = listener;
  d->build(frame, targetSizes);
  currentDialog = d;
  return d;
}

void ResizeProblemDialog::build(const Ref<Frame>& frame, const std::vector<u64>& targetSizes) {
  // The first area's block size is used for the whole list. With 512-byte sectors one MiB is 2048
  // units, with 4096-byte sectors 256.
  blockSize_ = areas_->count() > 0 ? areas_->get(0).blockSize : 0;
  // A block size of 0 or above one MiB gives no whole number of sectors
  // per MiB: the bar then gets no items and the sizes are kept.
  unitsPerMB_ = blockSize_ != 0 ? kBytesPerMiB / blockSize_ : 0;
  dialog_ = StdDialog::create(frame, catalogText(539), 5);
  bar_ = PartitionBar::create(400, 32);
  Ref<PartitionBarItems> items = PartitionBarItems::create();

  // Both sums are in sectors. Two partitions without a boot area give an overhead of 63 + 2 * 63 =
  // 189.
  u64 overhead = kPartitionOverhead, sumData = 0;
  for (u32 i = 0; i < areas_->count() && unitsPerMB_ != 0; ++i) {
    const AreaInfo a = areas_->get(i);
    if (a.areaType == kAreaPartition) {
      Ref<PartitionBarItem> it = PartitionBarItem::create();
      // Divisions round down, so an item can stand for up to one MiB less than its area.
      // `applyChoice` goes back to the area's exact size where the plan leaves it unchanged.
      it->minSize = a.minSize / unitsPerMB_;
      it->maxSize = a.maxSize / unitsPerMB_;
      it->currentSize = it->newSize = std::min(a.currentSize / unitsPerMB_, it->maxSize);
      it->kind = PartitionBarItem::kData;
      it->label = a.fileSystemName && a.fileSystemName->length() > 0 ? a.fileSystemName : str("RAW");
      it->detail = a.label;
      // The way back from the bar's item to its area; the items' own positions differ as soon as
      // other areas lie between the partitions.
      it->areaIndex = i;
      items->append(it);
      // Added up from exact sectors, not from the rounded items, so the comparison with the target
      // below loses nothing.
      sumData = plus(sumData, a.currentSize);
      overhead = plus(overhead, kPartitionOverhead);
    } else if (a.areaType == kAreaBoot) {
      overhead = plus(overhead, a.currentSize);
    }
  }
  targetSizes_.clear();
  for (u32 t = 0; t < targetCount_; ++t) targetSizes_.push_back(minus(targetSizes[t], overhead));
  // The bar shows one plan only, made for the smallest target; larger targets get theirs from it
  // in `applyChoice`.
  minTarget_ = targetSizes_.empty() ? 0 : *std::min_element(targetSizes_.begin(), targetSizes_.end());

  if (unitsPerMB_ != 0 && !items->items().empty()) {
    Ref<PartitionBarItem> free = PartitionBarItem::create();
    // The free space is one more item at the end of the list, present even at size 0.
    free->kind = PartitionBarItem::kFree;
    free->label = str("RAW");
    // Belongs to no area, so the index is one that no list position matches.
    free->areaIndex = kAllOnes32;
    if (sumData < minTarget_) {
      // With 2048 sectors per MiB, 2,048,000 sectors of data and a smallest target of 3,072,000
      // leave 1,024,000 / 2048 = 500 MiB free.
      free->maxSize = free->currentSize = free->newSize = (minTarget_ - sumData) / unitsPerMB_;
    } else {
      // Called before the free item is appended, so the list holds data partitions only.
      if (sumData > minTarget_) fitPartitionSizes(items, minTarget_ / unitsPerMB_);
      // The largest count of MiB that can still be turned back into sectors without overflow, in
      // effect no limit.
      free->maxSize = sumData > minTarget_ ? kAllOnes64 / unitsPerMB_ : 0;
    }
    items->append(free);
  }

  hint_ = Label::create();
  hint_->setColor(0);
  hint_->setFont(normalFont());
  // The bar works on copies, so from here on the planned sizes must be read from `bar_->items()`,
  // not from `items`.
  bar_->setItems(items);

  // Only the keys are set here; the values come from the selection listener when the bar reports a
  // change.
  table_ = InfoTable::create(String::create(), 4, 128, 0, 0xffffff, 0, 0, 5, 5);
  table_->setKey(0, catalogText(545)->concat(":"));
  table_->setKey(1, catalogText(546)->concat(":"));
  table_->setKey(2, catalogText(547)->concat(":"));
  table_->setKey(3, catalogText(548)->concat(":"));
  selectionListener_ = ResizeSelectionListener::create(bar_, table_);
  bar_->setListener(selectionListener_);

  dialog_->addHeading(boldFont(), catalogText(559));
  dialog_->addLine(catalogText(560));
  dialog_->addLine(catalogText(561));
  dialog_->addLine(String::create());

  // One relay serves the three buttons and the dialog; `handle` tells them apart by the event's
  // type and source.
  Ref<EventListener> relay(new Relay(Ref<ResizeProblemDialog>(this)));
  Ref<Container> choices = Container::create();
  Ref<HLayout> row = HLayout::create();
  row->setGaps(10, 5);
  choices->setLayout(row);
  keepButton_ = TextRadioButton::create(catalogText(549), 0);
  fitButton_ = TextRadioButton::create(catalogText(550), 1);
  manualButton_ = TextRadioButton::create(catalogText(551), 0);
  for (const Ref<TextRadioButton>& b : {keepButton_, fitButton_, manualButton_}) {
    b->setFont(normalFont());
    b->actionListeners()->add(relay);
    choices->add(b);
  }
  // An overfull bar leaves nothing to set by hand, so that choice is greyed out.
  if (bar_->isOverfull()) {
    manualButton_->setEnabled(false);
    manualButton_->setColor(0xC0C0C0);
  }
  dialog_->addWidget(choices);
  group_ = RadioGroup::create();
  group_->ins(keepButton_);
  group_->ins(fitButton_);
  group_->ins(manualButton_);

  dialog_->addLine(String::create());
  dialog_->addWidget(hint_);
  dialog_->addWidget(bar_->component());
  dialog_->addLine(String::create());

  Ref<Container> lower = Container::create();
  Ref<HLayout> across = HLayout::create();
  across->setGaps(5, 5);
  across->setAlign(Layout::kGrouped, Layout::kTop);
  lower->setLayout(across);
  legend_ = ResizeLegend::create();
  lower->add(table_->container());
  lower->add(Filler::create(0, Dim(10, 1)));
  lower->add(legend_->container());
  dialog_->addWidget(lower);

  dialog_->addButton(catalogText(552));
  dialog_->addButton(catalogText(553));
  dialog_->addButton(catalogText(564));
  dialog_->show();
  dialog_->listeners()->add(relay);
  bar_->spread();
  // Comes last: an event sent by the selection runs through `handle`, which uses the bar, the hint
  // and the buttons without a null test.
  group_->select(1);
}

void ResizeProblemDialog::handle(const Ref<Event>& e) {
  if (Ref<RadioButtonEv> r = RadioButtonEv::cast(e)) {
    // A change of choice also concerns the button that is left; only the newly selected one
    // counts.
    if (r->state() != RadioButtonEv::kSelected) return;
    const Ref<Comp> b = r->button();
    // Dragging stays locked for each of the three choices; setting sizes by hand is done with the
    // keys.
    bar_->setDragLocked(true);
    if (b.get() == keepButton_.get()) {
      // Goes back to the sizes the bar was given. If the data had to be shrunk for the smallest
      // target, those are the shrunk sizes, not the source's.
      bar_->reset();
      hint_->setText(String::create());
    } else if (b.get() == fitButton_.get()) {
      bar_->spread();
      hint_->setText(String::create());
    } else if (b.get() == manualButton_.get()) {
      hint_->setText(catalogText(565));
      // The keys act on the bar only while it has the focus.
      bar_->component()->requestFocus();
    }
    return;
  }
  Ref<DialogEv> d = DialogEv::cast(e);
  if (!d || d->dialog().get() != dialog_.get()) return;
  dialog_->close();
  // Keeps the listener alive through its own call, whatever that call does to this object.
  const Ref<ResizePlanListener> l = listener_;
  switch (d->code()) {
    case 1: {
      // Without items (no whole MiB in a sector count) there is no plan:
      // the partitions keep their sizes.
      Ref<PartitionBarItems> items = bar_->items();
      if (!items || items->count() == 0) {
        if (l) l->setResizePlan(false, nullptr, false);
        return;
      }
      // Must come before the listener is told, since it writes the plan into `areas_`. The fit and
      // manual choices both spread; keeping the sizes uses the bar's plan for every target.
      applyChoice(!keepButton_->isSelected());
      if (l) l->setResizePlan(true, areas_, false);
      return;
    }
    case 2:
      if (l) l->setResizePlan(false, nullptr, false);
      return;
    // The third button and any other code lead one page back.
    default:
      if (l) l->setResizePlan(false, nullptr, true);
      return;
  }
}

void ResizeProblemDialog::applyChoice(bool spread) {
  Ref<PartitionBarItems> items = bar_->items();
  if (!items || unitsPerMB_ == 0) return;
  const u64 upm = unitsPerMB_;
  // In MiB. Partitions at their maximum keep that size on every target; the others and the free
  // space share what is left in proportion to their planned sizes.
  u64 capped = 0, flexible = 0;
  for (const Ref<PartitionBarItem>& it : *items) {
    if (it->kind == PartitionBarItem::kData && it->newSize >= it->maxSize)
      capped = plus(capped, it->newSize);
    else if (it->kind == PartitionBarItem::kData || it->kind == PartitionBarItem::kFree)
      flexible = plus(flexible, it->newSize);
  }
  // With nothing flexible there is no base for the shares, so each target takes the planned sizes.
  if (flexible == 0) spread = false;
  const u32 n = static_cast<u32>(targetSizes_.size());
  std::vector<u64> totals(n, 0);
  // A larger target's room in MiB, beside the partitions already at their
  // maximum.
  auto room = [&](u32 t) { return minus(targetSizes_[t] / upm, capped); };
  // Holds for every target that ties with the smallest, not just for one of them.
  auto asPlanned = [&](u32 t) { return targetSizes_[t] == minTarget_ || !spread; };

  // The lists are made afresh: a second answer does not add to the first.
  for (const Ref<PartitionBarItem>& it : *items) {
    if (it->kind != PartitionBarItem::kData) continue;
    AreaInfo a = areas_->get(it->areaIndex);
    a.targetSizes.clear();
    areas_->set(it->areaIndex, a);
  }
  for (const Ref<PartitionBarItem>& it : *items) {
    // One entry is appended per target, in target order: the position in `targetSizes` is the
    // target's index, and the last loop relies on it.
    if (it->kind != PartitionBarItem::kData || it->areaIndex >= areas_->count()) continue;
    AreaInfo a = areas_->get(it->areaIndex);
    for (u32 t = 0; t < n; ++t) {
      u64 entry;
      if (asPlanned(t)) {
        // An untouched partition gets its exact size back. With 2048 sectors per MiB, 1,000,000
        // sectors show as 488 MiB, which would turn back into only 999,424.
        entry = it->newSize == it->currentSize && !it->scaled ? a.currentSize : times(it->newSize, upm);
      } else if (it->newSize >= it->maxSize) {
        entry = times(it->newSize, upm);
      } else {
        // Shares are in thousandths. Planned 20 (at its maximum), 60 and 20 free, with a target of
        // 200 MiB: the room is 180, the flexible sum 80, the share 750, so the 60 becomes 135 MiB
        // and the free space 45.
        const u64 share = muldiv(it->newSize, 1000, flexible);
        entry = times(std::min(muldiv(room(t), share, 1000), it->maxSize), upm);
      }
      a.targetSizes.append(entry);
      totals[t] = plus(totals[t], entry);
    }
    areas_->set(it->areaIndex, a);
  }
  // Free space has no area to write to. Its part is still counted, or the loop below would hand it
  // to the partitions.
  for (const Ref<PartitionBarItem>& it : *items) {
    if (it->kind != PartitionBarItem::kFree) continue;
    for (u32 t = 0; t < n; ++t) {
      const u64 size = asPlanned(t) ? times(it->newSize, upm)
                                    : times(muldiv(room(t), muldiv(it->newSize, 1000, flexible), 1000), upm);
      totals[t] = plus(totals[t], size);
    }
  }
  if (!spread) return;
  for (u32 t = 0; t < n; ++t) {
    if (targetSizes_[t] == minTarget_) continue;
    // In sectors: what rounding the shares and a partition's maximum left over. Three equal shares
    // of 300 MiB get 333 thousandths, 99 MiB each, and leave 3 MiB.
    u64 rest = minus(targetSizes_[t], totals[t]);
    // Each pass gives what the partitions below their maximum can take;
    // a pass that gives nothing ends the walk.
    while (rest != 0) {
      u64 given = 0;
      for (u32 i = 0; i < areas_->count() && rest != 0; ++i) {
        AreaInfo a = areas_->get(i);
        if (a.areaType != kAreaPartition || t >= a.targetSizes.count()) continue;
        const u64 entry = a.targetSizes.at(t);
        if (a.maxSize <= entry) continue;
        // Goes in list order, not in shares: with 5000 sectors left and a first partition 3000
        // below its maximum, that one takes 3000 and the next at most 2000.
        const u64 give = std::min(a.maxSize - entry, rest);
        a.targetSizes.set(t, entry + give);
        areas_->set(i, a);
        rest -= give;
        given += give;
      }
      if (given == 0) break;
    }
  }
}

}  // namespace Orvane14
