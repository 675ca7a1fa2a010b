// The standard message dialog: a picture for its kind, lines of text and
// widgets, and a row of buttons that answer with codes.
//
// Buttons report the codes 1, 2 and 3 in the order they were added; 0
// means the window was closed without a button (its close box, or Esc).
// The answer is a DialogEv on listeners(); the dialog stays open until
// someone closes it (close()).
//
// Focus at opening: a notice (kind 1) focuses its first button, so Enter
// takes it; a question (kind 0) and a warning (kind 2) open with no button
// focused, so Enter alone never answers them: the user points at an
// answer, or Tabs to one first. A dialog without a kind behaves like a
// question.
#pragma once

#include <vector>

#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class StdDialog;

// A button of a standard dialog was taken (code 1, 2, 3) or its window
// closed (code 0).
class DialogEv : public Event {
 public:
  static Ref<DialogEv> create(u32 code, const Ref<StdDialog>& dialog);
  static Ref<DialogEv> cast(const Ref<Event>& e) { return eventCast<DialogEv>(e); }
  ~DialogEv() override;
  u32 code() const { return code_; }
  Ref<StdDialog> dialog() const;

 private:
  DialogEv(u32 code, const Ref<StdDialog>& dialog);
  u32 code_;
  Ref<StdDialog> dialog_;
};

class StdDialog : public virtual Object {
 public:
  static constexpr u32 kQuestion = 0, kNotice = 1, kWarning = 2, kNoKind = kAllOnes32;
  static constexpr s32 kButtonWidth = 72;  // at least, for every dialog button

  // `style` is the window's (Dialog::create); the four-value form makes the
  // dialog modal for `parent` when `modal` is set: the frame and its other
  // windows get no input while the dialog is shown.
  static Ref<StdDialog> create(const Ref<Frame>& parent, const Ref<String>& title, u32 style);
  static Ref<StdDialog> create(const Ref<Frame>& parent, const Ref<String>& title, u32 style, bool modal);
  // A button in the dialogs' style, for windows of the program's own.
  static Ref<TextButton> createButton(const Ref<String>& text);
  ~StdDialog() override;

  // The body, top to bottom in the order added. A null font takes the
  // toolkit's normal one (bold for headings); an empty text is an empty
  // line.
  void addWidget(const Ref<Comp>& c);
  void addColouredLine(const Ref<Font>& font, const Ref<String>& text, u32 colour);
  void addHeading(const Ref<Font>& font, const Ref<String>& text);
  void addLine(const Ref<String>& text);
  // 0 question, 1 notice, 2 warning: picks the picture and the focus rule.
  void setKind(u32 kind);
  u32 kind() const { return kind_; }
  // Adds a button; answers its code (1 for the first). Past the third,
  // buttons go on counting.
  u32 addButton(const Ref<String>& text);
  // Sizes the window to its body and buttons, centres it on the frame and
  // shows it. A shown dialog lives until it is closed.
  void show();
  // Hides the window; the dialog can be shown again.
  void close();
  bool isShown() const;
  Ref<Frame> frame() const { return parent_; }
  Ref<EventNode> listeners() { return listeners_; }

  // For tests and the program's own windows.
  Ref<Dialog> window() const { return window_; }
  Ref<TextButton> button(u32 code) const;
  u32 buttonCount() const { return static_cast<u32>(buttons_.size()); }
  // The picture of a kind ("dlg.question.gif", "dlg.notice.gif",
  // "dlg.warning.gif"), null when it cannot be loaded.
  static Ref<Image> kindPicture(u32 kind);

 private:
  StdDialog(const Ref<Frame>& parent, const Ref<String>& title, u32 style, bool modal);
  friend class StdDialogCloser;
  friend class StdDialogButtonListener;
  void answer(u32 code);
  void addBody(const Ref<Comp>& c);

  Ref<Frame> parent_;
  Ref<Dialog> window_;
  Ref<EventNode> listeners_;
  Ref<ImageField> picture_;
  Ref<Container> body_, buttonRow_;
  std::vector<Ref<TextButton>> buttons_;
  u32 kind_ = kNoKind;
};

}  // namespace Orvane14
