// Temporary: the page-0 choosers and the copy progress panel are being
// written beside this file; until they land, plain containers with the
// operations the control box calls stand in for them. Removed when the
// real classes arrive.
#pragma once

#include "platform/gui/comp.h"
#include "platform/gui/layout.h"
#include "platform/gui/widgets.h"

namespace Orvane14 {

// Gives the control box two choosers and a progress panel that hold a little state and take no
// input. Each chooser keeps a source and a target type behind the CopyTypeInt interface, so a
// caller reads back just what it set last. The panel drops the values of the copy that are handed
// to it and remembers two switches, so code that asks whether the animation runs still gets a
// consistent answer.
class CopyTypeInt : public virtual Object {
 public:
  virtual u32 getSrcType() = 0;
  virtual void setSrcType(u32 t) = 0;
  virtual u32 getDstType() = 0;
  virtual void setDstType(u32 t) = 0;
};

// Both types start at 0 and reset() brings them back there. The setters take any number unchecked
// and repaint nothing.
class StandInChooser : public ContainerInt, public CopyTypeInt {
 public:
  Ref<Container> container() override { return box_; }
  u32 getSrcType() override { return src_; }
  void setSrcType(u32 t) override { src_ = t; }
  u32 getDstType() override { return dst_; }
  void setDstType(u32 t) override { dst_ = t; }
  virtual void reset() { src_ = dst_ = 0; }

 protected:
  explicit StandInChooser(const char* text) : box_(Container::create(0)) {
    box_->setLayout(VLayout::create());
    box_->add(Label::create(str(text)));
  }

 private:
  Ref<Container> box_;
  u32 src_ = 0, dst_ = 0;
};

class CopyTypeChooser : public StandInChooser {
 public:
  static Ref<CopyTypeChooser> create() { return Ref<CopyTypeChooser>(new CopyTypeChooser()); }

 private:
  CopyTypeChooser() : StandInChooser("copy types") {}
};

class CopyPairChooser : public StandInChooser {
 public:
  static Ref<CopyPairChooser> create() { return Ref<CopyPairChooser>(new CopyPairChooser()); }

 private:
  CopyPairChooser() : StandInChooser("copy pairs") {}
};

class CopyProgressPanel : public ContainerInt {
 public:
  static Ref<CopyProgressPanel> create() { return Ref<CopyProgressPanel>(new CopyProgressPanel()); }
  Ref<Container> container() override { return box_; }
  virtual void setPictures(u32, u32, bool) {}
  virtual void setRowText(u32, const Ref<String>&) {}
  virtual void setRowNumber(u32, u64) {}
  virtual void clearRow(u32) {}
  virtual void setPercent(u32) {}
  virtual void clearPercent() {}
  virtual void setMessage(const Ref<String>&) {}
  // This flag and the running state are independent: setting one leaves the other alone, and
  // reset() touches neither.
  virtual bool animationFlag() const { return flag_; }
  virtual void setAnimationFlag(bool on) { flag_ = on; }
  virtual bool isRunning() const { return running_; }
  // No timer stands behind this; isRunning() simply reports which of startAnimation() and
  // stopAnimation() was called last.
  virtual void startAnimation() { running_ = true; }
  virtual void stopAnimation() { running_ = false; }
  virtual void reset() {}

 private:
  CopyProgressPanel() : box_(Container::create(0)) { box_->setLayout(VLayout::create()); }
  Ref<Container> box_;
  bool flag_ = false, running_ = false;
};

}  // namespace Orvane14
