/*
 * Builds a panel of labels once and afterwards only changes their texts and alignment. create
 * makes the title, all key and value labels and a filler and stacks them in a frame; the setters
 * then reach the labels through two vectors that run in step with the table rows. The number of
 * rows is fixed from then on.
 */
#include "dialogs/infotable.h"

#include "app/resources.h"
#include "platform/gui/layout.h"

namespace Orvane14 {

Ref<InfoTable> InfoTable::create(const Ref<String>& title, u32 rows, u32 minWidth, u32 containerColourA,
                                 u32 background, u32 titleColour, u32 textColour, u32 margin, u32 gap) {
  Ref<InfoTable> t(new InfoTable());
  t->frame_ = Container::create(Container::kFilled, background, containerColourA);
  Ref<VLayout> column = VLayout::create();
  const s32 m = s32(margin);
  column->setMargins(m, m, m, m);
  t->frame_->setLayout(column);

  // Table row 0 stays empty: it keeps a line of room between the title and
  // the first row.
  t->table_ = Table::create(2, rows + 1);
  t->table_->setFill(1);
  if (gap > 0) t->table_->setGaps(s32(gap), s32(gap));

  t->title_ = Label::create(title ? title : String::create());
  t->title_->setColor(titleColour);
  t->title_->setFont(Res::fontB7);

  // Table rows count from 1 here, the vectors from 0. With rows = 3 the table has four rows, the
  // labels stand in rows 1 to 3, and setKey(0, ...) changes table row 1.
  for (u32 r = 1; r <= rows; ++r) {
    Ref<Label> key = Label::create();
    key->setColor(textColour);
    key->setFont(Res::fontN7);
    t->table_->put(0, r, key);
    t->keys_.push_back(key);

    Ref<Label> value = Label::create();
    value->setColor(textColour);
    value->setMode(Label::kModeCentre);
    value->setFont(Res::fontN7);
    value->setMargins(4, 0, 4, 0);
    t->table_->put(1, r, value);
    t->values_.push_back(value);
  }

  t->frame_->add(t->title_);
  t->frame_->add(t->table_);
  // One pixel high and last in the column: it holds the panel at minWidth when the texts are
  // shorter.
  t->frame_->add(Filler::create(0, Dim(s32(minWidth), 1)));
  return t;
}

InfoTable::~InfoTable() = default;

void InfoTable::setKeyMode(u32 row, u32 value) {
  if (row < keys_.size()) keys_[row]->setMode(value);
}

void InfoTable::setValueMode(u32 row, u32 value) {
  if (row < values_.size()) values_[row]->setMode(value);
}

// Needs no check for null: the constructor is private and create sets the title on each table it
// returns.
void InfoTable::setTitleMode(u32 value) { title_->setMode(value); }

void InfoTable::setTitle(const Ref<String>& text) { title_->setText(text ? text : String::create()); }

// A null text empties the label; the row itself stays in place.
void InfoTable::setKey(u32 row, const Ref<String>& text) {
  if (row < keys_.size()) keys_[row]->setText(text ? text : String::create());
}

void InfoTable::setValue(u32 row, const Ref<String>& text) {
  if (row < values_.size()) values_[row]->setText(text ? text : String::create());
}

}  // namespace Orvane14
