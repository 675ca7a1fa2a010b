// The list of an image's data partitions, opened when the user picks an
// image holding more than one of them as the source of a partition copy.
// It does not wait: it answers later through the ImageElementListener,
// with the chosen partition's position among the data partitions and a copy
// of its entry, or with ImageElementChoice::kCancelled.
//
// Keys: Up and Down move the selection (the list has the focus when the
// dialog opens), Enter on the list or a double click on a row takes it as
// OK does, Esc and the close box cancel as Cancel does. Each showing
// answers exactly once.
#pragma once

#include <vector>

#include "dialogs/imageelementlistener.h"
#include "platform/core/containers.h"
#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class ListSelectDialog : public virtual Object, public EventListener, public CloseHandler {
 public:
  // Builds the dialog over `frame`, modal for it, and shows it. The dialog
  // stays alive in one process-wide reference until the next create
  // replaces it (an earlier one still shown is hidden without answering).
  static Ref<ListSelectDialog> create(const Ref<Frame>& frame, const Ref<TList<AreaInfo>>& areas,
                                      const Ref<ImageElementListener>& listener);
  // The last one made, null before the first.
  static Ref<ListSelectDialog> current();
  ~ListSelectDialog() override;

  // The buttons, and the list's activation.
  void handle(const Ref<Event>& e) override;
  // The close box and Esc.
  void closed() override { onClose(); }
  void onClose();

  // The row text of an area that is a data partition, `n` counting from 0.
  static Ref<String> rowText(u32 n, const AreaInfo& area);

  // For tests.
  Ref<Dialog> window() const { return window_; }
  Ref<TextList> list() const { return list_; }
  Ref<ScrollView> scrollView() const { return scrollView_; }
  Ref<TextButton> okButton() const { return okButton_; }
  Ref<TextButton> cancelButton() const { return cancelButton_; }
  const std::vector<u32>& rowEntries() const { return rowEntries_; }

 private:
  ListSelectDialog() = default;
  void build(const Ref<Frame>& frame);
  void fill();
  void choose();
  void answer(const ImageElementChoice& choice);

  Ref<Dialog> window_;
  Ref<ScrollView> scrollView_;
  Ref<TextList> list_;
  Ref<TList<AreaInfo>> areas_;
  Ref<TextButton> okButton_, cancelButton_;
  // Per row: its partition's position among the data partitions.
  std::vector<u32> rowEntries_;
  Ref<ImageElementListener> listener_;
};

}  // namespace Orvane14
