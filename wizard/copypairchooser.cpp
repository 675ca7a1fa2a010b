/*
 * Lets the user pick the source and the target of a copy from two columns of three items, with an
 * arrow between them for the pair. Events of the row arrive in handle(), which passes them to the
 * mouse, focus and key methods. Two marks are kept apart: the selected item of each column, which
 * is the choice, and one cursor over both columns, which the keys move. User choices go through
 * choose() and program choices through the setters; both paths end in selectIn() and
 * updateArrow(), so the pictures follow the stored types.
 */
#include "wizard/copypairchooser.h"

#include "app/texttable.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"

namespace Orvane14 {

// ---- CopyPairItem ----

Ref<CopyPairItem> CopyPairItem::create(u32 type, bool isSource) {
  Ref<CopyPairItem> it(new CopyPairItem(type, isSource));
  it->build();
  return it;
}

CopyPairItem::~CopyPairItem() = default;

void CopyPairItem::build() {
  item_ = Container::create();
  Ref<HLayout> l = HLayout::create();
  l->setAlign(Layout::kLeft, Layout::kCentre);
  item_->setLayout(l);
  // A type that is neither drive nor partition gets the image caption; updatePicture() falls
  // through in the same way.
  const u32 text = type_ == kDrive ? 62 : type_ == kPartition ? 60 : 491;
  label_ = Label::create(catalogText(text));
  label_->setFont(Res::fontB7);
  label_->setColor(0xFFFFFF);
  picture_ = ImageField::create(nullptr);
  // The labels stand outside, the pictures next to the arrow.
  if (isSource_) {
    item_->add(label_);
    item_->add(Spacer::create(Dim(10, 0)));
    item_->add(picture_);
  } else {
    item_->add(picture_);
    item_->add(Spacer::create(Dim(10, 0)));
    item_->add(label_);
  }
  updatePicture();
}

void CopyPairItem::setCursor(bool c) {
  cursor_ = c;
  label_->setColor(0xFFFFFF);
  updatePicture();
}

// Changes this item alone. Keeping a single selected item per column is the work of selectIn().
void CopyPairItem::setSelected(bool s) {
  selected_ = s;
  updatePicture();
}

void CopyPairItem::updatePicture() {
  if (type_ == kDrive) setDrivePicture();
  else if (type_ == kPartition) setPartitionPicture();
  else setImagePicture();
}

void CopyPairItem::setDrivePicture() { picture_->setImage(selected_ ? Res::harddisk64x51 : Res::grayHarddisk64x51); }
void CopyPairItem::setPartitionPicture() {
  picture_->setImage(selected_ ? Res::partition64x51 : Res::grayPartition64x51);
}
void CopyPairItem::setImagePicture() { picture_->setImage(selected_ ? Res::image64x51 : Res::grayImage64x51); }

// ---- CopyPairChooser ----

Ref<CopyPairChooser> CopyPairChooser::create() {
  Ref<CopyPairChooser> c(new CopyPairChooser());
  // build() makes a temporary Ref to the chooser. The Ref in c already holds the object, so
  // dropping the temporary does not end it.
  c->build();
  return c;
}

CopyPairChooser::~CopyPairChooser() = default;

void CopyPairChooser::build() {
  outer_ = Container::create();
  Ref<VLayout> ol = VLayout::create();
  ol->setAlign(Layout::kCentre, Layout::kCentre);
  outer_->setLayout(ol);
  // The keys act on the row: it is a stop of the focus walk.
  row_ = ChooserRow::create(true);
  Ref<HLayout> rl = HLayout::create();
  rl->setGaps(8, 0);
  rl->setAlign(Layout::kLeft, Layout::kCentre);
  rl->setMargins(6, 6, 6, 6);
  row_->setLayout(rl);
  for (u32 i = 0; i < 3; ++i) {
    columns_[i] = Container::create();
    Ref<VLayout> cl = VLayout::create();
    // The pictures of both columns stand next to the arrow.
    cl->setAlign(i == 0 ? Layout::kRight : Layout::kLeft, Layout::kTop);
    columns_[i]->setLayout(cl);
    row_->add(columns_[i]);
  }
  outer_->add(row_);
  for (u32 i = 0; i < 3; ++i) {
    // Index i holds type i + 1: drive 0, partition 1, image 2. selectIn(), hitTest() and the key
    // handling count on this order.
    src_[i] = CopyPairItem::create(i + 1, true);
    dst_[i] = CopyPairItem::create(i + 1, false);
    if (i > 0) {
      columns_[0]->add(Spacer::create(Dim(1, 15)));
      columns_[2]->add(Spacer::create(Dim(1, 15)));
    }
    columns_[0]->add(src_[i]->container());
    columns_[2]->add(dst_[i]->container());
  }
  arrow_ = ImageField::create(nullptr);
  columns_[1]->add(arrow_);
  // The chooser owns the row, so a listener in the row that held the chooser strongly would close
  // a circle of references and neither would be freed.
  Ref<EventListener> relay = WeakEventRelay<CopyPairChooser>::create(Ref<CopyPairChooser>(this));
  row_->mouseListeners()->add(relay);
  row_->focusListeners()->add(relay);
  row_->keyListeners()->add(relay);
  // Comes last because the setters repaint the items and the arrow, which must exist by now.
  setSrcType(1);
  setDstType(1);
}

void CopyPairChooser::updateArrow() {
  // Rows are the source, columns the target: source 2 with target 3 reads arrows[1][2], which is
  // arrowPi. The entries are pointers so that null can mark the pair without an arrow.
  const Ref<Image>* arrows[3][3] = {
      {&Res::arrowDd, &Res::arrowDp, &Res::arrowDi},
      {&Res::arrowPd, &Res::arrowPp, &Res::arrowPi},
      {&Res::arrowId, &Res::arrowIp, nullptr},
  };
  // Must stand before the indexing: the types are unsigned, so 0 - 1 would wrap to a huge index.
  if (srcType_ < 1 || srcType_ > 3 || dstType_ < 1 || dstType_ > 3) return;
  const Ref<Image>* a = arrows[srcType_ - 1][dstType_ - 1];
  if (a) arrow_->setImage(*a);
}

void CopyPairChooser::selectIn(const Ref<CopyPairItem> (&column)[3], u32 type) {
  // Type 1 gives index 0, type 2 gives 1 and any other gives 2, so one item of the column is
  // selected after each call. Items already in the right state are not repainted.
  const u32 chosen = type == 1 ? 0 : type == 2 ? 1 : 2;
  for (u32 i = 0; i < 3; ++i)
    if (column[i]->isSelected() != (i == chosen)) column[i]->setSelected(i == chosen);
}

void CopyPairChooser::setSrcType(u32 t) {
  srcType_ = t;
  selectIn(src_, t);
  updateArrow();
}

void CopyPairChooser::setDstType(u32 t) {
  dstType_ = t;
  selectIn(dst_, t);
  updateArrow();
}

Ref<CopyPairItem> CopyPairChooser::cursorItem() const {
  for (const auto* column : {&src_, &dst_})
    for (const Ref<CopyPairItem>& it : *column)
      if (it->hasCursor()) return it;
  return nullptr;
}

// One pass over all six items clears the old cursor and sets the new one, so at most one item has
// it. Null matches no item and so removes the cursor.
void CopyPairChooser::setCursorTo(const CopyPairItem* item) {
  for (const auto* column : {&src_, &dst_})
    for (const Ref<CopyPairItem>& it : *column) {
      const bool on = it.get() == item;
      if (it->hasCursor() != on) it->setCursor(on);
    }
}

// The type of the other side decides whether an image may be chosen: with target type 3, the
// source image is refused and nothing changes.
bool CopyPairChooser::choose(const Ref<CopyPairItem>& item) {
  const bool isSource = item->isSource();
  const u32 type = item->type();
  // Image to image is no copy.
  if (type == CopyPairItem::kImage && (isSource ? dstType_ : srcType_) == CopyPairItem::kImage) return false;
  const Ref<CopyPairItem>(&column)[3] = isSource ? src_ : dst_;
  // An item that had the cursor loses it once selected, to another item of its column: choosing
  // the drive moves the cursor to the partition, choosing the partition or the image moves it to
  // the drive.
  const bool hadCursor = item->hasCursor();
  selectIn(column, type);
  // The cursor rests only on items that are not selected.
  if (hadCursor) setCursorTo(column[type == CopyPairItem::kDrive ? 1 : 0].get());
  (isSource ? srcType_ : dstType_) = type;
  updateArrow();
  return true;
}

void CopyPairChooser::onMouseMove(const Ref<MouseEv>& e) {
  Ref<CopyPairItem> it = hitTest(e->pos());
  if (!it) return;
  // Focus is requested before the cursor is set, so that an onFocusIn() run by the request cannot
  // override the item under the pointer.
  if (!row_->isFocused()) row_->requestFocus();
  if (!it->isSelected()) setCursorTo(it.get());
}

void CopyPairChooser::onMousePress(const Ref<MouseEv>& e) {
  if (!row_->isFocused()) row_->requestFocus();
  if (Ref<CopyPairItem> it = hitTest(e->pos())) choose(it);
}

// The cursor starts in the source column on the first item that is not selected: the partition if
// the source is a drive, otherwise the drive.
void CopyPairChooser::onFocusIn(const Ref<FocusEv>&) { setCursorTo(srcType_ == 1 ? src_[1].get() : src_[0].get()); }

void CopyPairChooser::onFocusOut(const Ref<FocusEv>&) { setCursorTo(nullptr); }

void CopyPairChooser::onKey(const Ref<KeyEv>& e) {
  const Ref<CopyPairItem> c = cursorItem();
  const u32 code = e->code();
  if (code != key::kLeft && code != key::kRight && code != key::kUp && code != key::kDown && code != key::kSpace) return;
  // The five keys count as used even when no item has the cursor; other keys have already left
  // unmarked.
  e->markUsed();
  if (!c) return;
  const Ref<CopyPairItem>(&column)[3] = c->isSource() ? src_ : dst_;
  const u32 t = c->type();
  if (code == key::kLeft) {
    // Crossing over goes to the first unselected item of the other column, not to the one at the
    // same height.
    if (!c->isSource()) setCursorTo(src_[src_[0]->isSelected() ? 1 : 0].get());
  } else if (code == key::kRight) {
    if (c->isSource()) setCursorTo(dst_[dst_[0]->isSelected() ? 1 : 0].get());
  } else if (code == key::kDown) {
    // Steps over the selected item. With the partition selected, Down goes from drive to image;
    // with the image selected, Down on the partition stays put. Up mirrors this.
    if (t == CopyPairItem::kDrive) setCursorTo(column[column[1]->isSelected() ? 2 : 1].get());
    else if (t == CopyPairItem::kPartition && !column[2]->isSelected()) setCursorTo(column[2].get());
  } else if (code == key::kUp) {
    if (t == CopyPairItem::kPartition && !column[0]->isSelected()) setCursorTo(column[0].get());
    else if (t == CopyPairItem::kImage) setCursorTo(column[column[1]->isSelected() ? 0 : 1].get());
  } else {
    choose(c);
  }
}

Ref<CopyPairItem> CopyPairChooser::hitTest(Point p) {
  std::vector<const Comp*> comps;
  for (const auto* column : {&src_, &dst_})
    for (const Ref<CopyPairItem>& it : *column) comps.push_back(it->container().get());
  // The list holds the sources at 0 to 2 and the targets at 3 to 5, so hit 4 is dst_[1], the
  // target partition.
  const s32 i = hitItem(*row_, comps, p);
  if (i < 0) return nullptr;
  return i < 3 ? src_[i] : dst_[i - 3];
}

void CopyPairChooser::handle(const Ref<Event>& e) {
  // Holds the chooser until the method returns, even if the handling makes others drop their
  // references to it.
  Ref<CopyPairChooser> keep(this);
  if (Ref<MouseEv> m = MouseEv::cast(e)) {
    if (m->type() == MouseEv::kPress) onMousePress(m);
    else if (m->type() == MouseEv::kMove) onMouseMove(m);
    return;
  }
  if (Ref<FocusEv> f = FocusEv::cast(e)) {
    if (f->type() == FocusEv::kGained) onFocusIn(f);
    else if (f->type() == FocusEv::kLost) onFocusOut(f);
    return;
  }
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    if (k->type() == KeyEv::kPressed) onKey(k);
  }
}

}  // namespace Orvane14
