#include "dialogs/listselectdialog.h"

#include <string>

#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "platform/gui/layout.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

namespace {

Ref<ListSelectDialog>& currentDialog() {
  static Ref<ListSelectDialog> d;
  return d;
}

// The window, the list and the buttons hold their listeners; the dialog
// holds them. The relays hold the dialog weakly so that a replaced dialog
// is freed with its window.
class WeakDialogRelay : public EventListener, public CloseHandler {
 public:
  explicit WeakDialogRelay(const Ref<ListSelectDialog>& d) : dialog_(d) {}
  void handle(const Ref<Event>& e) override {
    if (Ref<ListSelectDialog> d = dialog_.lock()) d->handle(e);
  }
  void closed() override {
    if (Ref<ListSelectDialog> d = dialog_.lock()) d->onClose();
  }

 private:
  WeakRef<ListSelectDialog> dialog_;
};

constexpr Point kPosition{150, 50};
constexpr Dim kSize{320, 240};
// The list's view: the window's inner width less the margins, the frame
// and the scroll bar; ten rows high, which fills the window's height.
constexpr Dim kViewSize{278, 120};
constexpr u32 kGround = 0xFFFFE1;

}  // namespace

Ref<ListSelectDialog> ListSelectDialog::create(const Ref<Frame>& frame, const Ref<TList<AreaInfo>>& areas,
                                               const Ref<ImageElementListener>& listener) {
  Ref<ListSelectDialog> d(new ListSelectDialog());
  d->areas_ = areas ? areas : TList<AreaInfo>::create();
  d->listener_ = listener;
  d->build(frame);
  d->fill();

  Ref<ListSelectDialog>& slot = currentDialog();
  if (slot && slot->window_ && slot->window_->isShown()) slot->window_->hide();
  slot = d;

  d->window_->setPosition(kPosition);
  d->window_->setSize(kSize);
  d->window_->show();
  d->window_->setFocus(d->list_.get());
  return d;
}

Ref<ListSelectDialog> ListSelectDialog::current() { return currentDialog(); }

ListSelectDialog::~ListSelectDialog() = default;

void ListSelectDialog::build(const Ref<Frame>& frame) {
  Ref<WeakDialogRelay> relay(new WeakDialogRelay(Ref<ListSelectDialog>(this)));
  window_ = Dialog::create(frame, catalogText(566), 7);
  // The wizard waits on the source page for the answer: its buttons stay
  // out of reach meanwhile, so that no second check runs under the list.
  window_->setModal(true);
  window_->setCloseHandler(relay);

  Ref<Container> content = Container::create(Container::kFilled, kGround);
  Ref<VLayout> column = VLayout::create();
  column->setGaps(3, 4);
  column->setMargins(10, 10, 10, 10);
  content->setLayout(column);

  Ref<Container> lines = Container::create();
  lines->setLayout(VLayout::create());
  for (const Ref<String>& t : {catalogText(567), catalogText(568)}) {
    Ref<Label> l = Label::create(t);
    l->setColor(0);
    l->setFont(Res::fontN7);
    lines->add(l);
  }
  content->add(lines);

  list_ = TextList::create();
  list_->setRowWidth(-1);
  list_->listeners()->add(relay);
  list_->keyListeners()->add(relay);
  list_->setFont(Res::fontB7);
  Ref<View> view = View::create(list_, View::kFillWidth, kViewSize);
  scrollView_ = ScrollView::create(view, true, false);
  scrollView_->setBackground(list_->rowStyle(3).colour);
  Ref<Container> listFrame = Container::create(Container::kFramed, 0, 0);
  Ref<VLayout> framed = VLayout::create();
  framed->setMargins(1, 1, 1, 1);
  listFrame->setLayout(framed);
  listFrame->add(scrollView_);
  content->add(listFrame);

  Ref<Container> buttons = Container::create(0);
  Ref<HLayout> row = HLayout::create();
  row->setGaps(8, 0);
  buttons->setLayout(row);
  okButton_ = StdDialog::createButton(String::create());
  okButton_->setText(catalogText(569));
  cancelButton_ = StdDialog::createButton(String::create());
  cancelButton_->setText(catalogText(570));
  okButton_->actionListeners()->add(relay);
  cancelButton_->actionListeners()->add(relay);
  buttons->add(okButton_);
  buttons->add(cancelButton_);
  buttons->setAlign(Layout::kCentre, 0);
  content->add(buttons);

  window_->content()->setStyle(Container::kFilled);
  window_->content()->setBackground(kGround);
  window_->content()->setLayout(VLayout::create());
  window_->content()->add(content);
}

Ref<String> ListSelectDialog::rowText(u32 n, const AreaInfo& area) {
  std::string t("#");
  t.append(std::to_string(n + 1));
  t.push_back(' ');
  t.append(catalogText(60)->str());
  t.push_back(' ');
  if (area.fileSystemName) {
    t.push_back('(');
    t.append(area.fileSystemName->str());
    t.push_back(')');
  }
  t.push_back(' ');
  t.append(formatMegabytes(area.currentSize, area.blockSize)->str());
  return str(t);
}

void ListSelectDialog::fill() {
  u32 n = 0;
  for (const AreaInfo& a : *areas_) {
    if (a.areaType != kAreaPartition) continue;
    list_->addRow(rowText(n, a));
    rowEntries_.push_back(n);
    ++n;
  }
  list_->select(0);
}

void ListSelectDialog::handle(const Ref<Event>& e) {
  if (Ref<ButtonEv> b = ButtonEv::cast(e)) {
    const Ref<Comp> from = b->button();
    if (from.get() == okButton_.get()) choose();
    else if (from.get() == cancelButton_.get()) answer(ImageElementChoice{});
    return;
  }
  // Enter on the list, or a double click on a row, takes the row.
  if (Ref<ListFldEv> l = ListFldEv::cast(e); l && l->type() == ListFldEv::kActivated) choose();
}

void ListSelectDialog::onClose() { answer(ImageElementChoice{}); }

void ListSelectDialog::choose() {
  // Without a selected row there is nothing to take: OK waits for one.
  const s32 r = list_->selected();
  if (r < 0 || size_t(r) >= rowEntries_.size()) return;
  const u32 index = rowEntries_[size_t(r)];
  u32 n = 0;
  for (const AreaInfo& a : *areas_) {
    if (a.areaType != kAreaPartition) continue;
    if (n++ != index) continue;
    ImageElementChoice c;
    c.index = s32(index);
    c.area = a;
    answer(c);
    return;
  }
}

void ListSelectDialog::answer(const ImageElementChoice& choice) {
  // A hidden dialog has answered already.
  if (!window_->isShown()) return;
  Ref<ListSelectDialog> self(this);
  window_->hide();
  if (listener_) listener_->imageElementChosen(choice);
}

}  // namespace Orvane14
