// The window shown while a format job formats its targets: a wait line,
// then, once the job is done, which targets were formatted and which were
// not. Formatted drives are read again into the drive database so that
// the pages see their new file system. Its close button stays off until
// the result is shown.
#pragma once

#include <vector>

#include "app/formatjob.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

class FormatStatusDialog : public ContainerInt, public EventListener {
 public:
  // Shows the window (made on first use, over `frame`) with a new panel
  // for the job; a hidden window comes back at (200, 230). `formatted`,
  // when given, hears once that the result is shown and the formatted
  // drives were read again.
  static Ref<FormatStatusDialog> create(const Ref<Frame>& frame, const Ref<FormatJob>& job,
                                        const Ref<EventListener>& formatted = nullptr);
  ~FormatStatusDialog() override;
  Ref<Container> container() override { return outer_; }
  // The timer's ticks and the close button.
  void handle(const Ref<Event>& e) override;

  bool finished() const noexcept { return finished_; }
  Ref<TextButton> closeButton() const { return close_; }
  static Ref<Dialog> window();

 private:
  FormatStatusDialog(const Ref<FormatJob>& job);
  void showResult();
  Ref<WinTimer> timer_;
  Ref<Container> outer_;
  Ref<FormatJob> job_;
  bool finished_ = false;
  Ref<TextButton> close_;
  Ref<Container> inner_;
  Ref<EventListener> relay_, formatted_;
};

// The answer to the format question: starts the job over the chosen
// targets (drive-database indices, partition indices or
// FormatJob::kWholeDrive) and shows its status; null when the job cannot
// start. `format` replaces the FAT32 format (tests); `formatted` as for
// FormatStatusDialog::create.
Ref<FormatJob> startFormatWithStatus(const Ref<Frame>& frame, const std::vector<u32>& drives,
                                     const std::vector<u32>& partitions, FormatFunction format = nullptr,
                                     const Ref<EventListener>& formatted = nullptr);

}  // namespace Orvane14
