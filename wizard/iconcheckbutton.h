// The program's own check button: one of three pictures (checked,
// unchecked, disabled) with a column of text lines beside it. It reports
// the user's changes as CheckButtonEv on listeners(), so the pages treat it
// like any other check button. It can stand alone (it takes the focus and
// the clicks on itself) or be the face of a platform CheckButton, which
// then takes the clicks and the focus while the icon shows the state.
// The owner keeps the button: its container listens to it weakly, so a
// button whose last reference is gone hears no more events.
#pragma once

#include <vector>

#include "platform/core/containers.h"
#include "platform/gui/widgets.h"

namespace Orvane14 {

class IconCheckButton : public virtual Object, public ContainerInt, public CheckButtonInt, public EventListener {
 public:
  using Lines = Ref<TVector<Ref<String>>>;
  // `handleEvents`: the button listens to the mouse, keys, focus and
  // enabling of its own top container. Null pictures draw nothing; null or
  // empty text lists show no lines.
  static Ref<IconCheckButton> create(bool checked, const Ref<Image>& offImage, const Lines& offTexts,
                                     const Ref<Image>& onImage, const Lines& onTexts, const Ref<Image>& disabledImage,
                                     const Lines& disabledTexts, bool handleEvents);
  ~IconCheckButton() override;

  // The top container: picture, then the text column.
  Ref<Container> container() override;
  // Where the button posts its CheckButtonEv (0 checked, 1 unchecked).
  Ref<EventNode> listeners() { return eventNode_; }

  // ---- CheckButtonInt ----
  // Posts one CheckButtonEv when the state changes, nothing otherwise.
  void setChecked(bool value) override;
  bool isChecked() const override { return checked_; }
  // Enables or disables the top container (the picture and texts follow).
  void setCheckEnabled(bool e) override;
  bool isCheckEnabled() const override;
  // The texts keep their own colours; the icon has no ground.
  void setColors(u32, u32) override {}
  void setFont(const Ref<Font>&) override {}

  // ---- EventListener: the top container's mouse, key, focus and enable
  // events ----
  void handle(const Ref<Event>& e) override;

  // The picture and the lines shown now, for tests.
  Ref<Image> shownImage() const;
  u32 lineCount() const;
  Ref<Label> line(u32 i) const;
  bool isFocusedLook() const { return state_.focused; }

 protected:
  IconCheckButton() = default;
  virtual void onKey(const Ref<KeyEv>& e);
  virtual void onPress(const Ref<MouseEv>& e);
  virtual void onEnter(const Ref<MouseEv>& e);
  virtual void onLeave(const Ref<MouseEv>& e);
  virtual void updateImage();
  virtual void updateTexts(bool enabled, bool checked, bool focused);

 private:
  struct State {
    bool hovered = false, focused = false, active = false, enabled = true, checked = false;
  };
  bool checked_ = false;
  Ref<Container> top_;
  State state_;
  Ref<EventNode> eventNode_;
  Ref<Image> onImage_, offImage_, disabledImage_;
  std::vector<Ref<String>> onTexts_, offTexts_, disabledTexts_;
  Ref<ImageField> imageField_;
  Ref<Container> textColumn_;
};

}  // namespace Orvane14
