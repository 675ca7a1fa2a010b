/*
 * Lets a user walk through the directories of one place and ends by handing a name to a listener.
 * open() stores the place, gets a listing and builds the widgets, which then call back through
 * weak listeners. path_, enumerator_ and entries_ belong together: after path_ changes,
 * readDirectory() and then fillList() must run, because a row number of the list serves directly
 * as an index into entries_. Source and target use share the window but differ in what opening a
 * row and accepting mean.
 */
#include "wizard/imagebrowser.h"

#include "app/entry.h"
#include "app/imageplace.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "platform/gui/input.h"
#include "platform/gui/layout.h"
#include "platform/text/stdio.h"
#include "wizard/imageselector.h"

namespace Orvane14 {

namespace {

constexpr u32 kPanel = 0x306090, kWhite = 0xFFFFFF;

// Holds a strong reference to the browser opened last. The widgets refer to it weakly and
// ImageSelector drops what open() returns, so without this one the buttons would find no browser
// to call.
Ref<ImageBrowser>& lastBrowser() {
  static Ref<ImageBrowser> b;
  return b;
}

void diagnostic(u32 line) { StdIO::stdOutPrinter()->print(".\\kiv.imagebrowser : ").print(line).endl(); }

bool isDirectory(const Ref<ImageDescriptor>& d) { return d && d->kind() == ImageDescriptor::kDirectory; }
bool isPlainFile(const Ref<ImageDescriptor>& d) { return d && d->kind() == ImageDescriptor::kOtherEntry; }

// Pads to at least two digits and cuts nothing: 7 gives "07", 2024 stays "2024".
std::string twoDigits(u32 v) {
  std::string t = std::to_string(v);
  if (t.size() < 2) t.insert(t.begin(), '0');
  return t;
}

// Calls the browser while it lives; the widgets it holds keep these
// listeners, which must not keep it.
Ref<EventListener> weakly(const Ref<ImageBrowser>& b, void (*f)(ImageBrowser&, const Ref<Event>&)) {
  // The lock lasts for the whole call, so the browser cannot go away while f runs, even if f
  // releases the last other reference.
  WeakRef<ImageBrowser> w(b);
  return EventListener::of([w, f](const Ref<Event>& e) {
    if (Ref<ImageBrowser> live = w.lock()) f(*live, e);
  });
}

}  // namespace

bool isAcceptableEntryName(const Ref<String>& name) {
  if (!name || name->isEmpty()) return false;
  const std::string_view v = name->view();
  // Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
  if (v.find("..") != std::string_view::npos) return false;
  // The cast matters where char is signed: a byte such as 0xE4 would be negative there, count as
  // below 0x20 and rule out names with non-ASCII letters.
  for (char c : v)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

Ref<ImageBrowser> ImageBrowser::current() { return lastBrowser(); }

ImageBrowser::~ImageBrowser() {
  if (frame_) frame_->hide();
}

// The fields are set before build(), which reads isSource_ and path_ and fills the list from
// entries_. A null path falls back to the enumerator's root; with no enumerator either, path_
// stays null and openSelected() and createDirectory() return without doing anything.
Ref<ImageBrowser> ImageBrowser::open(const Ref<Frame>& parent, const Ref<Drive>& drive, u32 partition,
                                     const Ref<ImageEnumerator>& enumerator, const Ref<FileNameSet>& path,
                                     bool isSource, const Ref<ImageBrowseListener>& listener,
                                     const Ref<ImageDescriptorList>& entries) {
  Ref<ImageBrowser> b(new ImageBrowser());
  b->listener_ = listener;
  b->isSource_ = isSource;
  b->drive_ = drive;
  b->partition_ = partition;
  b->enumerator_ = enumerator;
  b->path_ = path ? path : (enumerator ? enumerator->rootPath() : nullptr);
  b->entries_ = entries;
  if (!b->entries_)
    b->readDirectory();
  else if (b->entries_->count() > 0 && b->entries_->get(0)->name() && b->entries_->get(0)->name()->equals(".")) {
    // A copy is made, so the caller's list keeps its leading "." while row 0 here is the first
    // real entry.
    Ref<ImageDescriptorList> copy = ImageDescriptorList::create();
    for (u32 i = 1; i < b->entries_->count(); ++i) copy->append(b->entries_->get(i));
    b->entries_ = copy;
  }
  b->build(parent);
  // The former window is hidden while the static reference still reaches it; the next line may
  // release its browser.
  if (lastBrowser() && lastBrowser()->frame_) lastBrowser()->frame_->hide();
  lastBrowser() = b;
  b->frame_->show();
  b->entryList_->requestFocus();
  return b;
}

// Clears entries_ first, so that without an enumerator it ends null instead of still holding the
// directory before. fillList() then shows an empty list.
void ImageBrowser::readDirectory() {
  entries_ = nullptr;
  if (!enumerator_) return;
  Ref<FileNameSet> p = path_ ? path_ : enumerator_->rootPath();
  entries_ = enumerator_->list(p);
  if (entries_ && entries_->count() > 0 && entries_->get(0)->name() && entries_->get(0)->name()->equals(".")) {
    Ref<ImageDescriptorList> copy = ImageDescriptorList::create();
    for (u32 i = 1; i < entries_->count(); ++i) copy->append(entries_->get(i));
    entries_ = copy;
  }
}

// Creates the widgets, joins them to their listeners and lays them out, the list on the left and
// name, details and buttons on the right. It ends with fillList(), so entries_ has to be ready
// before the call.
void ImageBrowser::build(const Ref<Frame>& parent) {
  Ref<ImageBrowser> self(this);
  relay_ = weakly(self, [](ImageBrowser& b, const Ref<Event>& e) { b.listEvent(e); });
  okButton_ = StdDialog::createButton(catalogText(658));
  cancelButton_ = StdDialog::createButton(catalogText(659));
  createButton_ = StdDialog::createButton(catalogText(660));
  okButton_->actionListeners()->add(weakly(self, [](ImageBrowser& b, const Ref<Event>& e) {
    if (Ref<ButtonEv> be = ButtonEv::cast(e); be && be->type() == ButtonEv::kClicked) b.accept();
  }));
  cancelButton_->actionListeners()->add(weakly(self, [](ImageBrowser& b, const Ref<Event>& e) {
    if (Ref<ButtonEv> be = ButtonEv::cast(e); be && be->type() == ButtonEv::kClicked) b.close();
  }));
  createButton_->actionListeners()->add(weakly(self, [](ImageBrowser& b, const Ref<Event>& e) {
    if (Ref<ButtonEv> be = ButtonEv::cast(e); be && be->type() == ButtonEv::kClicked) b.showCreateDialog();
  }));
  nameField_ = InputFld::create(128);
  nameField_->setFilter(ImageNameFilter::create());

  entryList_ = TextList::create();
  entryList_->setFont(Res::fontB7);
  entryList_->setRowWidth(-1);
  entryList_->listeners()->add(relay_);
  Ref<View> view = View::create(entryList_, View::kFillWidth | View::kFillHeight, Dim(300, 330));
  entryScroll_ = ScrollView::create(view, true, false);
  entryScroll_->setBackground(entryList_->rowStyle(3).colour);
  Ref<Container> listPanel = Container::create(0);
  Ref<VLayout> lv = VLayout::create();
  lv->setMargins(6, 6, 6, 6);
  listPanel->setLayout(lv);
  listPanel->add(entryScroll_);

  Ref<Container> right = Container::create(Container::kFilled, kPanel);
  Ref<VLayout> rv = VLayout::create();
  rv->setGaps(10, 10);
  rv->setMargins(10, 10, 10, 10);
  right->setLayout(rv);
  Ref<Label> nameLabel = Label::create(catalogText(664));
  nameLabel->setColor(kWhite);
  nameLabel->setFont(Res::fontN7);
  right->add(nameLabel);
  right->add(nameField_);
  // A new directory is for the image to come: the target page offers it.
  if (!isSource_) right->add(createButton_);
  infoTable_ = InfoTable::create(catalogText(403), 2, 150, 0, kPanel, kWhite, kWhite, 8, 0);
  infoTable_->setKey(0, catalogText(404)->concat(":"));
  infoTable_->setKey(1, catalogText(405)->concat(":"));
  right->add(infoTable_->container());
  right->add(Spacer::create(Dim(200, 0)));
  Ref<Container> buttons = Container::create();
  Ref<HLayout> bh = HLayout::create();
  bh->setGaps(6, 0);
  buttons->setLayout(bh);
  buttons->add(okButton_);
  buttons->add(cancelButton_);
  right->add(buttons);

  Ref<Container> content = Container::create(Container::kFilled, kPanel);
  content->setLayout(HLayout::create());
  content->add(listPanel);
  content->add(right);

  Ref<String> title = catalogText(isSource_ ? 662 : 663);
  frame_ = parent ? Frame::create(parent, title, 35) : Frame::create(title, 35);
  frame_->content()->setLayout(VLayout::create());
  frame_->content()->add(content);
  frame_->setPosition(Point(32, 32));
  frame_->setSize(Dim(540, 380));
  // Measured after setSize(), so the content takes the area that this size leaves inside the
  // frame.
  content->setPreferredSize(frame_->contentArea().size());
  frame_->keyListeners()->add(weakly(self, [](ImageBrowser& b, const Ref<Event>& e) {
    if (Ref<KeyEv> k = KeyEv::cast(e)) b.keyEvent(k);
  }));
  fillList();
}

// Acts on the press alone, so one keystroke does not act twice. Escape closes without calling the
// listener.
void ImageBrowser::keyEvent(const Ref<KeyEv>& k) {
  if (k->type() != KeyEv::kPressed) return;
  if (k->code() == key::kEscape) {
    k->markUsed();
    close();
  } else if (k->code() == key::kEnter) {
    // On the list, Enter opens the selected row (the list says so itself).
    if (entryList_->isFocused() && entryList_->selected() >= 0) return;
    k->markUsed();
    accept();
  }
}

// An activated row is opened; any other event from the list refreshes the details and the name
// field from the present selection.
void ImageBrowser::listEvent(const Ref<Event>& e) {
  Ref<ListFldEv> l = ListFldEv::cast(e);
  if (l && l->type() == ListFldEv::kActivated) {
    Ref<ImageDescriptor> d = entryAt(entryList_->selected());
    // On the target page only a directory (or "..") is opened this way.
    if (isSource_ || isDirectory(d) || isUpRow(entryList_->selected())) openSelected();
    return;
  }
  selectionChanged();
}

Ref<ImageDescriptor> ImageBrowser::entryAt(s32 row) const {
  if (!entries_ || row < 0 || static_cast<u32>(row) >= entries_->count()) return nullptr;
  return entries_->get(static_cast<u32>(row));
}

// The up row comes directly behind the entries: with 3 entries on rows 0 to 2 it is row 3. The
// rowCount() test rules it out where fillList() added no such row.
bool ImageBrowser::isUpRow(s32 row) const {
  const u32 n = entries_ ? entries_->count() : 0;
  return row >= 0 && static_cast<u32>(row) == n && static_cast<u32>(row) < entryList_->rowCount();
}

// Keeps row i equal to entry i and puts the optional ".." behind them. The first pass finds the
// widest base name; the second pads the names to it, which lines up the dates.
void ImageBrowser::fillList() {
  entryList_->removeAllRows();
  if (!entries_) {
    diagnostic(451);
    return;
  }
  u32 width = 0;
  for (u32 i = 0; i < entries_->count(); ++i) {
    Ref<String> n = entries_->get(i)->name();
    width = std::max(width, Res::fontB7->textWidth(imageBaseName(n ? n : String::create())));
  }
  for (u32 i = 0; i < entries_->count(); ++i) {
    entryList_->addRow(formatListEntry(entries_->get(i), width));
    // Such entries are greyed rather than left out, since a skipped row would shift all later rows
    // against entries_.
    if (isPlainFile(entries_->get(i))) entryList_->setRowEnabled(i, false);
  }
  if (isHostedOnWindows()) return;
  Ref<String> at = path_ ? path_->toString() : String::create();
  if (!(at->isEmpty() || at->equals(" ") || at->equals("/"))) entryList_->addRow(String::create(".."));
}

// An image's name goes into the field and a directory or other file empties it. With no selection
// or on the up row, a typed name is left alone.
void ImageBrowser::selectionChanged() {
  showInfo();
  const s32 row = entryList_->selected();
  Ref<ImageDescriptor> d = entryAt(row);
  if (!d) return;
  if (isDirectory(d) || isPlainFile(d))
    nameField_->setText(String::create());
  else
    nameField_->setText(d->name());
}

void ImageBrowser::showInfo() {
  const s32 row = entryList_->selected();
  if (row < 0) {
    infoTable_->setTitle(String::create());
    infoTable_->setValue(0, String::create());
    infoTable_->setValue(1, String::create());
    return;
  }
  Ref<ImageDescriptor> e = entryAt(row);
  if (!e) return;
  if (isDirectory(e) || isPlainFile(e)) {
    infoTable_->setTitle(catalogText(406));
    infoTable_->setValue(0, String::create());
    infoTable_->setValue(1, String::create());
    return;
  }
  std::string title = catalogText(406)->str() + " (";
  if (e->kind() == 1) title += catalogText(407)->str() + ", ";
  if (e->kind() == 2) title += catalogText(408)->str() + ", ";
  title += catalogText(e->isIncomplete() ? 410 : 409)->str();
  if (e->hasAllBlocks()) title += ", " + catalogText(411)->str();
  title += ")";
  infoTable_->setTitle(String::create(title));
  DateTimeFields d;
  e->date(&d);
  infoTable_->setValue(0, String::create(twoDigits(d.day) + "." + twoDigits(d.month) + "." + twoDigits(d.year) + "   " +
                                         twoDigits(d.hour) + ":" + twoDigits(d.minute) + ":" + twoDigits(d.second)));
  // The stored size is cut to whole blocks: 1300 bytes count as 2 blocks of 512.
  infoTable_->setValue(
      1, String::create(formatSize(e->sizeBlocks(1), 512)->str() + " (" + catalogText(412)->str() + ") " +
                        formatSize(e->storedBytes() / 512, 512)->str() + " (" + catalogText(413)->str() + ")"));
}

// Changes path_ and lists anew, or passes other rows to accept(). accept() calls back here for a
// directory only, and a directory never goes to accept(), so the two cannot loop.
void ImageBrowser::openSelected() {
  const s32 row = entryList_->selected();
  if (!path_ || row < 0) return;
  Ref<ImageDescriptor> d = entryAt(row);
  if (isDirectory(d)) {
    path_ = path_->append(d->name());
  } else if (isUpRow(row)) {
    path_ = path_->parent();
  } else {
    accept();
    return;
  }
  readDirectory();
  fillList();
  entryList_->select(0);
  selectionChanged();
}

// The window is hidden before the listener starts its own work. Path, enumerator and listing go
// out together, so the listener can show the directory without reading it again.
void ImageBrowser::report(const Ref<String>& name) {
  frame_->hide();
  if (listener_) listener_->browseEvent(1, 0, path_, name, enumerator_, entries_);
}

// The target page takes the field's text alone. On the source page a selected row wins over typed
// text; the up row and other files do nothing here.
void ImageBrowser::accept() {
  const s32 row = entryList_->selected();
  if (!isSource_) {
    Ref<String> name = nameField_->text();
    // A name that would leave the listed directory, or none, is not taken.
    if (!isAcceptableEntryName(name)) return;
    report(name);
    return;
  }
  if (row >= 0) {
    Ref<ImageDescriptor> d = entryAt(row);
    if (isDirectory(d)) {
      openSelected();
    } else if (d && !isPlainFile(d)) {
      report(d->name());
    }
    return;
  }
  // With no row selected, a typed name counts only if it equals the full name of a listed image.
  Ref<String> typed = nameField_->text();
  for (u32 i = 0; entries_ && i < entries_->count(); ++i) {
    Ref<ImageDescriptor> d = entries_->get(i);
    if (isDirectory(d) || isPlainFile(d)) continue;
    if (d->name() && d->name()->equals(typed->view())) {
      report(d->name());
      return;
    }
  }
  showNoImageNotice();
}

void ImageBrowser::close() {
  if (frame_) frame_->hide();
}

void ImageBrowser::showNoImageNotice() {
  noticeDialog_ = StdDialog::create(frame_, catalogText(673), 5);
  noticeDialog_->setKind(StdDialog::kNotice);
  noticeDialog_->addLine(catalogText(674));
  noticeDialog_->addButton(catalogText(675));
  // The listener captures nothing and reaches the dialog through the event, so the dialog does not
  // hold a reference to itself.
  noticeDialog_->listeners()->add(EventListener::of([](const Ref<Event>& e) {
    diagnostic(27);
    if (Ref<DialogEv> d = DialogEv::cast(e))
      if (Ref<StdDialog> s = d->dialog()) s->close();
  }));
  noticeDialog_->show();
}

// The field is kept in a member because the answer arrives later, in createAnswer(), which reads
// the text from it.
void ImageBrowser::showCreateDialog() {
  createDialog_ = StdDialog::create(frame_, catalogText(665), 4, true);
  createDialog_->setKind(StdDialog::kQuestion);
  createDialog_->addLine(catalogText(666));
  createField_ = InputFld::create(200);
  createField_->setFilter(ImageNameFilter::create());
  Ref<Container> holder = Container::create(0);
  holder->setLayout(VLayout::create());
  holder->add(createField_);
  createDialog_->addWidget(holder);
  createDialog_->addButton(catalogText(667));
  createDialog_->addButton(catalogText(668));
  createDialog_->listeners()->add(weakly(Ref<ImageBrowser>(this), [](ImageBrowser& b, const Ref<Event>& e) {
    if (Ref<DialogEv> d = DialogEv::cast(e)) b.createAnswer(d);
  }));
  createDialog_->show();
  createField_->requestFocus();
}

// Code 1 alone makes a directory. The dialog is closed for every answer, whatever
// createDirectory() returns.
void ImageBrowser::createAnswer(const Ref<DialogEv>& e) {
  Ref<StdDialog> d = e->dialog();
  if (e->code() == 1 && createField_) createDirectory(createField_->text());
  if (d) d->close();
}

// Every step that can return false comes before enumerator_, path_ and entries_ change, so a
// refusal leaves the shown listing as it was.
bool ImageBrowser::createDirectory(const Ref<String>& name) {
  if (!isAcceptableEntryName(name) || !path_) return false;
  Ref<FileAccessorFactory> place = placeWriteAccessor(drive_, partition_);
  if (!place) return false;
  const Ref<String> at = path_->toString();
  bool ok = place->createDirectory(at, name);
  place->flush();
  // syncDirectory() stands first in the condition so that it runs even when the creation failed.
  ok = place->syncDirectory(at) && ok;
  // Releases the write accessor before the place is opened again for reading.
  place = nullptr;
  if (!ok) return false;
  // The page's enumerator may hold what it read before: the place is read
  // anew, at the same directory.
  if (Ref<ImageEnumerator> fresh = placeEnumerator(drive_, partition_)) {
    enumerator_ = fresh;
    path_ = pathUnder(fresh->rootPath(), at);
  }
  readDirectory();
  fillList();
  // Selects the new directory if the fresh listing shows it; the result is true either way.
  for (u32 i = 0; entries_ && i < entries_->count(); ++i)
    if (entries_->get(i)->name() && entries_->get(i)->name()->equals(name->view())) {
      entryList_->select(static_cast<s32>(i));
      break;
    }
  return true;
}

}  // namespace Orvane14
