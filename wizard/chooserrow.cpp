/*
 * Settles which component gets a mouse event in a chooser and which item it hits. Hit testing
 * stops at a pane or at the row, panes pass their events up in row coordinates, and hitItem turns
 * such a point into an item index.
 */
#include "wizard/chooserrow.h"

namespace Orvane14 {

Ref<ChooserItemPane> ChooserItemPane::create() { return Ref<ChooserItemPane>(new ChooserItemPane()); }

Comp* ChooserItemPane::hit(Point local) {
  if (!isVisible() || !Rect(Point(), size()).contains(local)) return nullptr;
  return this;
}

void ChooserItemPane::onMouse(const Ref<MouseEv>& e) {
  Ref<ChooserItemPane> keep(this);  // a listener may take the pane out of its row
  Comp::onMouse(e);
  for (Container* c = parent(); c; c = c->parent()) {
    if (auto* row = dynamic_cast<ChooserRow*>(c)) {
      // With the pane at screen (110, 60), the row at (100, 50) and the event at (3, 4), the row
      // gets (13, 14).
      Point p = screenPosition();
      p.sub(row->screenPosition());
      p.add(e->pos());
      row->onMouse(e->at(p));
      return;
    }
  }
}

Ref<ChooserRow> ChooserRow::create(bool focusStop) { return Ref<ChooserRow>(new ChooserRow(focusStop)); }

Comp* ChooserRow::hit(Point local) {
  Comp* h = Container::hit(local);
  if (!h) return nullptr;
  if (dynamic_cast<ChooserItemPane*>(h)) return h;
  return this;
}

s32 hitItem(const Container& row, const std::vector<const Comp*>& items, Point p) {
  for (const Ref<Comp>& column : row.children()) {
    if (!column->isVisible() || !column->bounds().contains(p)) continue;
    Point q = p;
    q.sub(column->position());
    for (size_t i = 0; i < items.size(); ++i) {
      const Comp* it = items[i];
      // Bounds are relative to the item's own column, so without the parent test another column's
      // item could match; null entries keep their index.
      if (it && it->parent() == column.get() && it->isVisible() && it->bounds().contains(q)) return s32(i);
    }
    return -1;
  }
  return -1;
}

}  // namespace Orvane14
