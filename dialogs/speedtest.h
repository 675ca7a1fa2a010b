// How fast a drive, or several drives read at once, can be read: a job on
// a thread of its own reads 128 KiB chunks for ten seconds and reports
// kilobytes per second, while a small window says that it measures; the
// result then takes the window's place (and shows the window again when
// the user hid it meanwhile).
//
// A rate counts the bytes each drive moved in its own block size, over the
// whole time up to the end of the last chunk read.
#pragma once

#include <atomic>
#include <vector>

#include "app/drive.h"
#include "platform/core/thread.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

namespace Orvane14 {

// Bytes of one read.
inline constexpr u32 kSpeedChunk = 0x20000;
// How long a test reads.
inline constexpr u32 kSpeedTestMs = 10000;

// Whether the drive can be measured: it has sectors, and a chunk holds at
// least one of them. A place without sectors (a directory of the host)
// cannot; the pages keep their speed button off for it.
bool canMeasureReadSpeed(const Ref<Drive>& drive);

// Kilobytes per second over `ms` milliseconds of reading; 0, with the
// error flag set, for a drive that cannot be measured. A short read sets
// the flag and the test goes on.
u32 measureReadSpeed(const Ref<Drive>& drive, std::atomic<bool>* readError, u32 ms = kSpeedTestMs);
// The same for several drives read at the same time, one chunk each per
// pass; the total of all of them.
u32 measureReadSpeedMulti(const std::vector<Ref<Drive>>& drives, std::atomic<bool>* readError, u32 ms = kSpeedTestMs);

// One reader thread per drive of a test of several drives: a pass reads
// one chunk into its own part of the test's buffer.
class DriveReader : public Exec {
 public:
  static Ref<DriveReader> create(const Ref<Drive>& drive, const Ref<PMem>& buffer, u32 offset,
                                 std::atomic<bool>* readError);
  u32 run() override;
  // Starts one pass.
  void go() { go_->post(); }
  // Waits for the end of the pass started last.
  void waitDone() { done_->wait(); }
  // Ends the thread after the pass it is in, or at once while it waits.
  void stop();
  // Bytes read so far; final once the thread ended.
  u64 totalBytes() const noexcept { return total_.load(std::memory_order_acquire); }

 private:
  DriveReader(const Ref<Drive>& drive, const Ref<PMem>& buffer, u32 offset, std::atomic<bool>* readError);
  Ref<PMem> buffer_;
  Ref<Drive> drive_;
  u32 offset_;
  std::atomic<u64> total_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool>* readError_;
  Ref<Sem> go_, done_;
};

class SpeedTestJob : public Exec {
 public:
  // Not started.
  static Ref<SpeedTestJob> create(const Ref<Drive>& drive, const Ref<String>& caption, u32 ms = kSpeedTestMs);
  static Ref<SpeedTestJob> createMulti(const std::vector<Ref<Drive>>& drives, const Ref<String>& caption,
                                       u32 ms = kSpeedTestMs);
  u32 run() override;
  bool start();
  // Up to `ms` for the result to be in the window.
  bool wait(u32 ms) { return thread_ ? thread_->wait(ms) : true; }
  // Once the job ended.
  u32 rate() const noexcept { return rate_.load(std::memory_order_acquire); }
  bool readError() const noexcept { return readError_.load(std::memory_order_acquire); }
  bool isMulti() const noexcept { return multi_; }

 private:
  SpeedTestJob() = default;
  Ref<Drive> drive_;
  std::vector<Ref<Drive>> drives_;
  Ref<String> caption_;
  u32 count_ = 0;
  bool multi_ = false;
  u32 ms_ = kSpeedTestMs;
  std::atomic<u32> rate_{0};
  std::atomic<bool> readError_{false};
  Ref<Thd> thread_;
};

// Opens the "SpeedTest" window over `frame` with the running panel and
// starts the job; null (and no window) when the drive cannot be measured.
// While a test runs no second one starts: the window shows the test under
// way again, and its job is the answer.
Ref<SpeedTestJob> startSpeedTest(const Ref<Frame>& frame, const Ref<Drive>& drive, const Ref<String>& caption,
                                 u32 ms = kSpeedTestMs);
// The same for several drives; the running panel names the first. Null
// when the list is empty or any drive cannot be measured.
Ref<SpeedTestJob> startSpeedTestMulti(const Ref<Frame>& frame, const Ref<TVector<Ref<Drive>>>& drives,
                                      const Ref<String>& caption, u32 ms = kSpeedTestMs);
// The window, once a test opened it.
Ref<Dialog> speedTestWindow();

// A bold line: `text`, then the rate in MB/s so that it ends at `column`
// pixels.
Ref<Label> speedLabel(const Ref<String>& text, u32 kilobytesPerSecond, u32 column);

// One horizontal bar: a frame light at the top and left, dark at the
// bottom and right, filled inside.
class SpeedBar : public Comp {
 public:
  static Ref<SpeedBar> create(u32 width, u32 height, u32 fill, u32 light, u32 dark);
  void paint(Graphics& g) override;
  const char* className() const override { return "SpeedBar"; }
  u32 barWidth() const noexcept { return width_; }

 protected:
  Dim measure() override { return Dim(static_cast<s32>(width_), static_cast<s32>(height_)); }

 private:
  SpeedBar(u32 width, u32 height, u32 fill, u32 light, u32 dark)
      : width_(width), height_(height), fill_(fill), light_(light), dark_(dark) {}
  u32 width_, height_, fill_, light_, dark_;
};

// The one panel of the window, in its forms: running, no rate, the rate
// of one drive, the rates of several.
class SpeedPanel : public ContainerInt, public EventListener {
 public:
  static Ref<SpeedPanel> running(const Ref<Drive>& drive, const Ref<String>& caption);
  static Ref<SpeedPanel> noSpeedResult(const Ref<Drive>& drive, const Ref<String>& caption);
  static Ref<SpeedPanel> singleResult(const Ref<String>& caption, u32 rate, bool readError);
  static Ref<SpeedPanel> multiResult(const Ref<String>& caption, u32 rate, bool readError, u32 n);
  Ref<Container> container() override { return box_; }
  // Esc (a press) or the button: hides the window and drops the panel.
  void handle(const Ref<Event>& e) override;

 private:
  SpeedPanel();
  void addButton();
  Ref<Container> box_;
};

}  // namespace Orvane14
