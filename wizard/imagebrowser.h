// The window in which the user looks through the directories of the place
// an image page has selected and picks an image (source page) or a
// directory and a name for a new image (target page). It lists one
// directory at a time, goes into directories and back up (".." on the
// boot system), shows the header data of the selected image and hands the
// chosen directory, name and listing back to the page. On the target page
// it can also make a new directory inside the listed one, through the
// place's own accessor; it never removes anything.
#pragma once

#include "app/drive.h"
#include "dialogs/imagebrowselistener.h"
#include "dialogs/infotable.h"
#include "platform/gui/compound.h"
#include "platform/gui/stddialog.h"
#include "platform/gui/win.h"

namespace Orvane14 {

// A name the browser hands on as an image's or a directory's: not empty,
// one name only (no "/" or "\"), no "..", no control character.
bool isAcceptableEntryName(const Ref<String>& name);

class ImageBrowser : public virtual Object {
 public:
  // Opens the browser over `parent` on the place (`drive`, and on the
  // boot system `partition`), listing `path` of the page's `enumerator`
  // (its root when null); `entries`, when given, is that directory's
  // listing already made. The browser opened last is kept until the next.
  static Ref<ImageBrowser> open(const Ref<Frame>& parent, const Ref<Drive>& drive, u32 partition,
                                const Ref<ImageEnumerator>& enumerator, const Ref<FileNameSet>& path, bool isSource,
                                const Ref<ImageBrowseListener>& listener, const Ref<ImageDescriptorList>& entries);
  // The browser opened last, null before the first.
  static Ref<ImageBrowser> current();
  ~ImageBrowser() override;

  // Enters the selected directory, goes up on "..", or accepts.
  void openSelected();
  // Hands the choice to the page and hides the window; refuses (and stays
  // open) a name that isAcceptableEntryName refuses.
  void accept();
  void close();
  // One new directory inside the listed one; false (and nothing changed)
  // for a refused name or when the place cannot make it.
  bool createDirectory(const Ref<String>& name);
  void showCreateDialog();
  void selectionChanged();

  // ---- for tests ----
  Ref<Frame> frame() const { return frame_; }
  Ref<TextList> entryList() const { return entryList_; }
  Ref<InputFld> nameField() const { return nameField_; }
  Ref<InfoTable> infoTable() const { return infoTable_; }
  Ref<TextButton> okButton() const { return okButton_; }
  Ref<TextButton> createButton() const { return createButton_; }
  Ref<StdDialog> createDialog() const { return createDialog_; }
  Ref<InputFld> createField() const { return createField_; }
  Ref<FileNameSet> path() const { return path_; }
  Ref<ImageDescriptorList> entries() const { return entries_; }
  Ref<StdDialog> noticeDialog() const { return noticeDialog_; }

 private:
  ImageBrowser() = default;
  void build(const Ref<Frame>& parent);
  void readDirectory();
  void fillList();
  // The entry of a row; null for the ".." row and past the rows.
  Ref<ImageDescriptor> entryAt(s32 row) const;
  bool isUpRow(s32 row) const;
  void showInfo();
  void showNoImageNotice();
  void report(const Ref<String>& name);
  void keyEvent(const Ref<KeyEv>& k);
  void listEvent(const Ref<Event>& e);
  void createAnswer(const Ref<DialogEv>& e);

  Ref<ImageBrowseListener> listener_;
  bool isSource_ = false;
  Ref<Drive> drive_;
  u32 partition_ = 0;
  Ref<ImageEnumerator> enumerator_;
  Ref<FileNameSet> path_;
  Ref<ImageDescriptorList> entries_;
  Ref<Frame> frame_;
  Ref<TextList> entryList_;
  Ref<ScrollView> entryScroll_;
  Ref<InputFld> nameField_;
  Ref<InfoTable> infoTable_;
  Ref<TextButton> okButton_, cancelButton_, createButton_;
  Ref<StdDialog> createDialog_, noticeDialog_;
  Ref<InputFld> createField_;
  Ref<EventListener> relay_;
};

}  // namespace Orvane14
