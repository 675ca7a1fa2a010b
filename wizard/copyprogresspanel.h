// The copy screen: eight labelled values of the running copy in two
// tables, a percentage with a bar, a message line, and a picture of the
// copy (source kind, an animation while it runs, target kind). It computes
// nothing: the application's tick fills it through the control box.
#pragma once

#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class CopyProgressPanel : public virtual Object, public ContainerInt, public EventListener {
 public:
  static constexpr u32 kRows = 8;
  static Ref<CopyProgressPanel> create();
  ~CopyProgressPanel() override;

  Ref<Container> container() override { return root_; }

  // Kinds: 1 drive, 2 partition, anything else an image.
  virtual void setPictures(u32 sourceKind, u32 targetKind, bool severalTargets);
  // Rows 0 to 7; a row above 7 changes nothing.
  virtual void setRowText(u32 row, const Ref<String>& text);
  virtual void setRowNumber(u32 row, u64 value);
  virtual void clearRow(u32 row);
  virtual void setPercent(u32 percent);
  virtual void clearPercent();
  virtual void setMessage(const Ref<String>& text);
  virtual void clearMessage();
  virtual bool animationFlag() const { return animationFlag_; }
  virtual void setAnimationFlag(bool on) { animationFlag_ = on; }
  virtual bool isRunning() const { return running_; }
  virtual void startAnimation();
  virtual void stopAnimation();
  // Empties every value, the percentage, the bar and the message; the
  // animation shows nothing until its next tick while running.
  virtual void reset();
  virtual void fillKeysA(const Ref<Table>& table);
  virtual void fillValuesA(const Ref<Table>& table);
  virtual void fillKeysB(const Ref<Table>& table);
  virtual void fillValuesB(const Ref<Table>& table);
  virtual Ref<Container> buildUpper();
  virtual Ref<Container> buildLower();
  virtual void build();

  // The animation's timer: one frame of the run picture per tick.
  void handle(const Ref<Event>& e) override;

  // For the control box's tests and the screen's own.
  Ref<TextCell> rowCell(u32 row) const { return row < kRows ? values_[row] : nullptr; }
  Ref<Label> percentLabel() const { return percent_; }
  Ref<ProgressBar> bar() const { return bar_; }
  Ref<Label> messageLabel() const { return message_; }
  Ref<ImageField> sourcePicture() const { return sourcePicture_; }
  Ref<ImageField> targetPicture() const { return targetPicture_; }
  Ref<ImageField> animation() const { return animation_; }
  u32 nextFrame() const { return frame_; }
  Ref<WinTimer> timer() const { return timer_; }

 private:
  CopyProgressPanel();
  void fillKeys(const Ref<Table>& table, const u32 (&rows)[4]);
  void fillValues(const Ref<Table>& table, const u32 (&rows)[4]);

  Ref<Container> root_;
  Ref<TextCell> values_[kRows];
  Ref<ImageField> sourcePicture_, targetPicture_, animation_;
  u32 frame_ = 0;
  Ref<Label> message_;
  Ref<ProgressBar> bar_;
  Ref<Label> percent_;
  bool running_ = false;
  bool animationFlag_ = false;
  Ref<WinTimer> timer_;
  Ref<EventListener> relay_;
};

}  // namespace Orvane14
