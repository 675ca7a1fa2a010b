/*
 * Offers six fixed copy types as picture buttons in three columns and keeps the chosen one as a
 * pair of source and target type. A button that is pressed or gets the space key selects itself
 * and reports to the chooser through itemSelected(); a press that reaches the row is resolved by
 * hitTest() instead. Both ways copy the button's pair into srcType_ and dstType_ and deselect the
 * rest. A type set by the program goes the other way: refresh() looks for the button with the
 * stored pair.
 */
#include "wizard/copytypechooser.h"

#include "app/texttable.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"

namespace Orvane14 {

// Each kind has two neighbouring frames, unselected and then selected: kind 5 uses 10 and 11. With
// 11 frames a selected kind 5 falls back to frame 10, with 10 frames it gets null. The sum is done
// in 64 bits so that a large kind cannot wrap round to a valid index.
Ref<Image> copyTypeFrame(const Ref<ImageFrames>& frames, u32 kind, bool selected) {
  if (!frames) return nullptr;
  // The animation is a file of the host: it may hold fewer frames than
  // the kinds need, and indexing past its end would end the process.
  const u64 unselected = u64{kind} * 2;
  const u64 wanted = unselected + (selected ? 1 : 0);
  if (wanted < frames->count()) return frames->at(u32(wanted));
  if (unselected < frames->count()) return frames->at(u32(unselected));
  return nullptr;
}

// ---- CopyTypeButton ----

Ref<CopyTypeButton> CopyTypeButton::create(u32 kind, const Ref<String>& heading, const Ref<String>& label,
                                           const Ref<CopyTypeItemListener>& listener) {
  Ref<CopyTypeButton> b(new CopyTypeButton(kind, listener));
  // build() forms a Ref to the button, so it has to run after b holds the object.
  b->build(heading, label);
  return b;
}

CopyTypeButton::CopyTypeButton(u32 kind, const Ref<CopyTypeItemListener>& listener) : listener_(listener), kind_(kind) {}

CopyTypeButton::~CopyTypeButton() = default;

void CopyTypeButton::build(const Ref<String>& heading, const Ref<String>& label) {
  item_ = ChooserItemPane::create();
  Ref<VLayout> l = VLayout::create();
  l->setAlign(Layout::kCentre, Layout::kTop);
  l->setGaps(0, 2);
  l->setMargins(0, 2, 0, 3);
  item_->setLayout(l);
  // A null heading adds no label at all, and the button then begins with its picture.
  if (heading) {
    Ref<Label> h = Label::create(heading);
    h->setFont(Res::fontB13);
    h->setColor(0xFFFFFF);
    item_->add(h);
  }
  picture_ = ImageField::create(nullptr);
  item_->add(picture_);
  item_->add(Spacer::create(Dim(164, 1)));
  label_ = Label::create(label);
  label_->setFont(Res::fontN7);
  label_->setColor(kLabelNormal);
  item_->add(label_);
  Ref<EventListener> relay = WeakEventRelay<CopyTypeButton>::create(Ref<CopyTypeButton>(this));
  item_->mouseListeners()->add(relay);
  item_->focusListeners()->add(relay);
  item_->keyListeners()->add(relay);
  // Runs once picture_ exists and gives it its first frame, the unselected one.
  updatePicture();
}

void CopyTypeButton::setFocused(bool f) {
  focused_ = f;
  label_->setColor(kLabelNormal);
  updatePicture();
}

// Does not tell the listener, so the chooser can call this from selectOnly() without being called
// back.
void CopyTypeButton::setSelected(bool s) {
  selected_ = s;
  updatePicture();
}

void CopyTypeButton::updatePicture() { picture_->setImage(copyTypeFrame(Res::modesFrames, kind_, selected_)); }

void CopyTypeButton::handle(const Ref<Event>& e) {
  Ref<CopyTypeButton> keep(this);
  // Read from the item on every event, whatever its kind, so gaining or losing the focus recolours
  // the label without a branch of its own.
  label_->setColor(item_->isFocused() ? kLabelFocused : kLabelNormal);
  bool chosen = false;
  if (Ref<MouseEv> m = MouseEv::cast(e)) chosen = m->type() == MouseEv::kPress;
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    if (k->type() == KeyEv::kPressed && k->code() == key::kSpace) {
      chosen = true;
      // Other keys stay unmarked, so this button does not claim them.
      k->markUsed();
    }
  }
  if (!chosen) return;
  // The button marks itself first; the chooser then turns the others off. If the listener is gone,
  // the button is still selected but nobody records the pair.
  setSelected(true);
  if (Ref<CopyTypeItemListener> l = listener_.lock()) l->itemSelected(keep);
}

// ---- CopyTypeChooser ----

namespace {
// src and dst are 1 for drive, 2 for partition and 3 for image; kind picks the frames in
// copyTypeFrame(), and heading and label are catalogue text numbers. The pairs must differ from
// each other, since refresh() finds a button by its pair.
struct TypeItem {
  u32 column, src, dst, kind, heading, label;  // heading 0: none
};
// Each column's item with the heading first.
constexpr TypeItem kTypeItems[CopyTypeChooser::kItems] = {
    {0, 1, 3, 5, 654, 649},  // drive to image
    {0, 2, 3, 2, 0, 651},    // partition to image
    {1, 3, 1, 4, 655, 650},  // image to drive
    {1, 3, 2, 1, 0, 652},    // image to partition
    {2, 1, 1, 3, 653, 648},  // drive to drive
    {2, 2, 2, 0, 0, 647},    // partition to partition
};
}  // namespace

Ref<CopyTypeChooser> CopyTypeChooser::create() {
  Ref<CopyTypeChooser> c(new CopyTypeChooser());
  c->build();
  return c;
}

CopyTypeChooser::CopyTypeChooser() = default;
CopyTypeChooser::~CopyTypeChooser() = default;

void CopyTypeChooser::build() {
  outer_ = Container::create();
  Ref<VLayout> ol = VLayout::create();
  ol->setAlign(Layout::kCentre, Layout::kCentre);
  outer_->setLayout(ol);
  // The items take the focus themselves; the row is no stop of its own.
  row_ = ChooserRow::create(false);
  Ref<HLayout> rl = HLayout::create();
  rl->setGaps(12, 0);
  rl->setAlign(Layout::kLeft, Layout::kTop);
  row_->setLayout(rl);
  // The columns have to exist before the items, which are added to them by their column number.
  for (Ref<Container>& col : columns_) {
    col = Container::create();
    Ref<VLayout> cl = VLayout::create();
    cl->setGaps(0, 4);
    col->setLayout(cl);
    row_->add(col);
  }
  outer_->add(row_);
  Ref<CopyTypeItemListener> self(this);
  for (u32 i = 0; i < kItems; ++i) {
    const TypeItem& t = kTypeItems[i];
    items_[i] = CopyTypeButton::create(t.kind, t.heading ? catalogText(t.heading) : nullptr, catalogText(t.label), self);
    // refresh() compares this pair with the stored types; a button without its own pair could not
    // be found by it.
    items_[i]->setPair(t.src, t.dst);
    columns_[t.column]->add(items_[i]->container());
  }
  Ref<EventListener> relay = WeakEventRelay<CopyTypeChooser>::create(Ref<CopyTypeChooser>(this));
  row_->mouseListeners()->add(relay);
  row_->focusListeners()->add(relay);
  row_->keyListeners()->add(relay);
}

// No button has the pair 0 and 0, so refresh() finds no match and deselects all.
void CopyTypeChooser::reset() {
  srcType_ = 0;
  dstType_ = 0;
  refresh();
}

void CopyTypeChooser::refresh() {
  // Stays null when no button has the pair, and selectOnly() then clears the selection. The
  // setters change one side at a time, so going from 1, 1 to 3, 2 passes through 3, 1 and briefly
  // selects image to drive.
  const CopyTypeButton* match = nullptr;
  for (const Ref<CopyTypeButton>& b : items_)
    if (b->srcType() == srcType_ && b->dstType() == dstType_) match = b.get();
  selectOnly(match);
}

void CopyTypeChooser::selectOnly(const CopyTypeButton* item) {
  for (const Ref<CopyTypeButton>& b : items_) {
    // A button already in the right state is skipped, which spares it a new picture.
    const bool on = b.get() == item;
    if (b->isSelected() != on) b->setSelected(on);
  }
}

void CopyTypeChooser::onEvent(const Ref<Event>&) {}

void CopyTypeChooser::onMousePress(const Ref<MouseEv>& e) {
  if (!row_->isFocused()) row_->requestFocus();
  Ref<CopyTypeButton> b = hitTest(e->pos());
  // A press between the items still asks for the focus but leaves the choice as it was.
  if (!b) return;
  selectOnly(b.get());
  srcType_ = b->srcType();
  dstType_ = b->dstType();
  refresh();
}

void CopyTypeChooser::onFocusIn(const Ref<FocusEv>&) {}
void CopyTypeChooser::onFocusOut(const Ref<FocusEv>&) {}
// Keys do nothing at the row; the space key is handled in CopyTypeButton::handle().
void CopyTypeChooser::onKey(const Ref<KeyEv>&) {}

Ref<CopyTypeButton> CopyTypeChooser::hitTest(Point p) {
  std::vector<const Comp*> comps;
  for (const Ref<CopyTypeButton>& b : items_) comps.push_back(b->container().get());
  // The list is filled in the order of items_, so the index of the hit serves for both.
  const s32 i = hitItem(*row_, comps, p);
  return i < 0 ? nullptr : items_[i];
}

void CopyTypeChooser::setSrcType(u32 t) {
  srcType_ = t;
  refresh();
}

void CopyTypeChooser::setDstType(u32 t) {
  dstType_ = t;
  refresh();
}

// No refresh() is needed: the types are taken from the very button that was just selected.
void CopyTypeChooser::itemSelected(const Ref<CopyTypeButton>& item) {
  selectOnly(item.get());
  srcType_ = item->srcType();
  dstType_ = item->dstType();
}

void CopyTypeChooser::handle(const Ref<Event>& e) {
  Ref<CopyTypeChooser> keep(this);
  if (Ref<MouseEv> m = MouseEv::cast(e)) {
    if (m->type() == MouseEv::kPress) onMousePress(m);
    return;
  }
  if (Ref<FocusEv> f = FocusEv::cast(e)) {
    if (f->type() == FocusEv::kGained) onFocusIn(f);
    else if (f->type() == FocusEv::kLost) onFocusOut(f);
    return;
  }
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    if (k->type() == KeyEv::kPressed) onKey(k);
    return;
  }
  // Reached by events that are neither mouse, focus nor key events; those three return above even
  // when their type is not handled.
  onEvent(e);
}

}  // namespace Orvane14
