/*
 * Measures how fast drives can be read and shows the result in a window of its own. A start
 * function checks the drives and, under the GUI lock, `openAndStart` shows a waiting panel and
 * starts a job; the job's thread reads for the given time without that lock, then takes it to put
 * a result panel in the waiting one's place. Several drives are read by one thread each, in passes
 * that begin together. The window, the panel shown and the test under way are shared state that
 * these steps reach under the GUI lock.
 */
#include "dialogs/speedtest.h"

#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "platform/core/sys.h"
#include "platform/gui/layout.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

namespace {

constexpr u32 kPanelBackground = 0xFFFFE1;
constexpr u32 kBarFill = 0x008000, kBarLight = 0x01FF01, kBarDark = 0x004000, kBarHeight = 8;
constexpr u32 kErrorColour = 0x800000;

// The window and its content live from the first test to the end of the
// process; the listener relays the window's keys to the panel shown.
Ref<Dialog>& window() {
  static Ref<Dialog> w;
  return w;
}
Ref<SpeedPanel>& shownPanel() {
  static Ref<SpeedPanel> p;
  return p;
}
// The test whose result is not in yet, and its running panel; under the
// GUI lock.
struct Running {
  Ref<SpeedTestJob> job;
  Ref<SpeedPanel> panel;
};
Running& running() {
  static Running r;
  return r;
}

// Differences are taken in u32 and stay right when the counter wraps between two readings.
u32 ticks() { return Sys::info(0); }

// Rounds down, and needs a block size that is neither 0 nor larger than the chunk;
// `canMeasureReadSpeed` must have accepted the drive first.
u32 blocksPerChunk(const Ref<Drive>& drive) { return kSpeedChunk / drive->blockSize(); }

// The next chunk's first block: the chunk that would reach or cross the
// end of the drive is never read, reading starts again at block 0.
u64 nextPosition(u64 pos, u32 count, u64 blockCount) {
  // With 128 blocks per chunk and 1000 blocks, reading goes 0, 128 and so on up to 768; the chunk
  // at 896 would end at 1024, so 0 follows.
  pos += count;
  return pos + count >= blockCount ? 0 : pos;
}

// Swaps the window's content and makes the panel the one that events go to. The window must exist;
// its size is left to the caller, which packs it where needed.
void place(const Ref<SpeedPanel>& panel) {
  Ref<Dialog> w = window();
  Ref<Container> content = w->content();
  content->removeAll();
  shownPanel() = panel;
  content->add(panel->container());
  content->layout();
}

// A colour of 0 leaves the label's own colour as it is.
Ref<Label> line(const Ref<String>& text, const Ref<Font>& font, u32 colour = 0) {
  Ref<Label> l = Label::create(text);
  l->setFont(font);
  if (colour) l->setColor(colour);
  return l;
}

Ref<Comp> spacer(s32 w, s32 h) { return Spacer::create(Dim(w, h)); }

// The window's keys and the panels' buttons reach the panel shown through
// this relay, which holds none of them.
class SpeedRelay : public EventListener {
 public:
  void handle(const Ref<Event>& e) override {
    // The local reference keeps the panel alive during the call: on closing, `handle` removes the
    // panel from the window and clears `shownPanel()`.
    if (Ref<SpeedPanel> p = shownPanel()) p->handle(e);
  }
};

Ref<EventListener> relay() {
  static Ref<EventListener> r(new SpeedRelay());
  return r;
}

// Returns the job whose result the window will show: the new one, or the one already under way, in
// which case the given panel and job are dropped. Null means that the thread did not start.
Ref<SpeedTestJob> openAndStart(const Ref<Frame>& frame, const Ref<SpeedPanel>& panel, const Ref<SpeedTestJob>& job) {
  App::Guard guard;
  if (Ref<SpeedTestJob> under = running().job) {
    // One test at a time: a second one would read the first one's drives
    // at the same time, and the first one's end would take the transfer
    // buffer from a drive both read. The window shows the test under way.
    Ref<Dialog> w = window();
    // They differ once the user has closed the window during the test, as closing clears the panel
    // shown. The waiting panel is then put back.
    if (w && shownPanel().get() != running().panel.get()) {
      place(running().panel);
      w->pack();
      w->setPosition(Point(200, 30));
    }
    if (w) w->show();
    return under;
  }
  bool created = false;
  if (!window()) {
    window() = Dialog::create(frame, str("SpeedTest"), 1);
    window()->content()->setLayout(VLayout::create());
    // Added once, when the window is made; later tests reuse both the window and the relay.
    window()->keyListeners()->add(relay());
    created = true;
  }
  Ref<Dialog> w = window();
  const bool wasShown = w->isShown();
  place(panel);
  // A window that is still open stays where the user has put it.
  if (created || !wasShown) {
    w->pack();
    w->setPosition(Point(200, 30));
  }
  w->show();
  if (!job->start()) return nullptr;
  // Set after the start, yet never too late: even a job that ends at once must take the GUI lock
  // to clear this entry, and the guard above holds it until this function returns.
  running() = Running{job, panel};
  return job;
}

}  // namespace

// ---------------------------------------------------------------- measuring

bool canMeasureReadSpeed(const Ref<Drive>& drive) {
  // The conditions the reading loops depend on: a block size that can be divided by, at least one
  // block per chunk, and a drive that is not empty.
  if (!drive) return false;
  const u32 bs = drive->blockSize();
  return bs != 0 && bs <= kSpeedChunk && drive->blockCount() != 0;
}

// Reads chunk after chunk on the calling thread until `ms` have passed and returns KiB per second,
// 0 on failure. The error flag is only ever set here, so the caller must clear it beforehand.
u32 measureReadSpeed(const Ref<Drive>& drive, std::atomic<bool>* readError, u32 ms) {
  if (!canMeasureReadSpeed(drive)) {
    if (readError) readError->store(true, std::memory_order_release);
    return 0;
  }
  const u32 t0 = ticks();
  Ref<PMem> buffer = PMem::create(kSpeedChunk, true, 0x10000);
  if (!buffer || !drive->setDmaMemory(buffer)) {
    if (readError) readError->store(true, std::memory_order_release);
    return 0;
  }
  const u32 count = blocksPerChunk(drive);
  const u64 blocks = drive->blockCount();
  u64 pos = 0, total = 0;
  u32 elapsed = 0;
  // At least one chunk is read, even with a time of 0.
  do {
    const u32 n = drive->readDma(pos, count, 0);
    pos = nextPosition(pos, count, blocks);
    // Counts the blocks really read. A short read sets the flag but does not end the test, so a
    // rate and an error can come together.
    total += n;
    if (n != count && readError) readError->store(true, std::memory_order_release);
    elapsed = ticks() - t0;
  } while (elapsed < ms);
  // The drive must let go of the buffer before this function's reference to it ends.
  drive->setDmaMemory(nullptr);
  if (elapsed == 0) return 0;
  // 400,000 blocks of 512 bytes in 2000 ms are 200,000 blocks per second, or 100,000 KiB per
  // second. Multiplying by 1000 first keeps the fraction that dividing first would lose.
  return static_cast<u32>(total * 1000 / elapsed * drive->blockSize() / 1024);
}

// Both semaphores start at 0: the thread waits for its first go, and the measuring side for the
// first finished read.
DriveReader::DriveReader(const Ref<Drive>& drive, const Ref<PMem>& buffer, u32 offset, std::atomic<bool>* readError)
    : buffer_(buffer),
      drive_(drive),
      offset_(offset),
      readError_(readError),
      go_(Sem::create(0)),
      done_(Sem::create(0)) {}

Ref<DriveReader> DriveReader::create(const Ref<Drive>& drive, const Ref<PMem>& buffer, u32 offset,
                                     std::atomic<bool>* readError) {
  Ref<DriveReader> r(new DriveReader(drive, buffer, offset, readError));
  if (drive) drive->setDmaMemory(buffer);
  return r;
}

void DriveReader::stop() {
  // The flag is set before the post, so a thread woken by it finds the flag set and does not read
  // once more.
  stop_.store(true, std::memory_order_release);
  go_->post();
}

// One read per go, each answered by one done. The flag behind `readError_` is shared by all
// readers and must outlive their threads.
u32 DriveReader::run() {
  const u32 count = blocksPerChunk(drive_);
  const u64 blocks = drive_->blockCount();
  const u64 bytesPerBlock = drive_->blockSize();
  u64 pos = 0;
  for (;;) {
    go_->wait();
    if (stop_.load(std::memory_order_acquire)) break;
    const u32 n = drive_->readDma(pos, count, offset_);
    pos = nextPosition(pos, count, blocks);
    // Added before `done_` is posted, so a finished pass is in the total by the time the other
    // side goes on.
    total_.fetch_add(n * bytesPerBlock, std::memory_order_release);
    if (n != count && readError_) readError_->store(true, std::memory_order_release);
    done_->post();
    // A stop that arrives during the read ends the thread here; one that arrives later is seen
    // after the next wait, which the stop's own post ends.
    if (stop_.load(std::memory_order_acquire)) break;
  }
  drive_->setDmaMemory(nullptr);
  return 0;
}

u32 measureReadSpeedMulti(const std::vector<Ref<Drive>>& drives, std::atomic<bool>* readError, u32 ms) {
  // Unlike the single measurement, this one clears the flag itself.
  if (readError) readError->store(false, std::memory_order_release);
  bool measurable = !drives.empty();
  // One drive that cannot be measured refuses the whole test, as the result stands for all of them
  // together.
  for (const Ref<Drive>& d : drives) measurable = measurable && canMeasureReadSpeed(d);
  if (!measurable) {
    if (readError) readError->store(true, std::memory_order_release);
    return 0;
  }
  const u32 t0 = ticks();
  // One buffer for all drives, each reading into a chunk of its own: the
  // data is thrown away, but no two reads write the same bytes at once.
  const u64 bytes = static_cast<u64>(kSpeedChunk) * drives.size();
  Ref<PMem> buffer = bytes <= kAllOnes32 ? PMem::create(static_cast<u32>(bytes), true, 0x10000) : nullptr;
  if (!buffer) {
    if (readError) readError->store(true, std::memory_order_release);
    return 0;
  }
  std::vector<Ref<DriveReader>> readers;
  std::vector<Ref<Thd>> threads;
  for (size_t i = 0; i < drives.size(); ++i) {
    readers.push_back(DriveReader::create(drives[i], buffer, static_cast<u32>(i * kSpeedChunk), readError));
    threads.push_back(Thd::create(readers.back()));
  }
  bool started = true;
  // `started` stands last in the condition, so each thread is still started after an earlier one
  // has failed.
  for (const Ref<Thd>& t : threads) started = t && t->start() && started;
  if (!started) {
    // The threads that did start wait for a go; without the stop, the wait for their end would
    // never return.
    for (const Ref<DriveReader>& r : readers) r->stop();
    for (const Ref<Thd>& t : threads)
      if (t) t->wait(Thd::kNoLimit);
    if (readError) readError->store(true, std::memory_order_release);
    return 0;
  }
  for (const Ref<Drive>& d : drives) d->setDmaMemory(buffer);
  u32 elapsed = 0;
  do {
    // All drives begin a pass together and the next begins when the slowest is done. The result is
    // thus the rate of equal parallel reads, not the sum of what each drive could do alone.
    for (const Ref<DriveReader>& r : readers) r->go();
    for (const Ref<DriveReader>& r : readers) r->waitDone();
    // Up to the end of the pass just read: its chunks count in the totals.
    elapsed = ticks() - t0;
  } while (elapsed < ms);
  for (const Ref<DriveReader>& r : readers) r->stop();
  // The totals are read only after the threads have ended, and `buffer` must not go before that
  // either.
  for (const Ref<Thd>& t : threads) t->wait(Thd::kNoLimit);
  u64 sum = 0;
  for (const Ref<DriveReader>& r : readers) sum += r->totalBytes();
  if (elapsed == 0) return 0;
  // The totals are already in bytes, so only the time and the step to KiB remain.
  return static_cast<u32>(sum * 1000 / elapsed / 1024);
}

// ---------------------------------------------------------------- the job

Ref<SpeedTestJob> SpeedTestJob::create(const Ref<Drive>& drive, const Ref<String>& caption, u32 ms) {
  Ref<SpeedTestJob> j(new SpeedTestJob());
  j->drive_ = drive;
  j->caption_ = caption ? caption : String::create();
  j->ms_ = ms;
  return j;
}

Ref<SpeedTestJob> SpeedTestJob::createMulti(const std::vector<Ref<Drive>>& drives, const Ref<String>& caption, u32 ms) {
  Ref<SpeedTestJob> j(new SpeedTestJob());
  j->drives_ = drives;
  j->caption_ = caption ? caption : String::create();
  j->count_ = static_cast<u32>(drives.size());
  // Selects the measurement and the result panel in `run`; `drive_` stays unset in such a job.
  j->multi_ = true;
  j->ms_ = ms;
  return j;
}

bool SpeedTestJob::start() {
  // A job runs once; a second test needs a new job.
  if (thread_) return false;
  thread_ = Thd::create(Ref<Exec>(this));
  return thread_ && thread_->start();
}

u32 SpeedTestJob::run() {
  // Runs without the GUI lock, so the window can still be drawn and closed while the drives are
  // read.
  u32 rate = multi_ ? measureReadSpeedMulti(drives_, &readError_, ms_) : measureReadSpeed(drive_, &readError_, ms_);
  rate_.store(rate, std::memory_order_release);
  const bool error = readError_.load(std::memory_order_acquire);
  {
    App::Guard guard;
    // Cleared under the same lock that shows the result, so a new start sees either the test under
    // way or its finished panel.
    if (running().job.get() == this) running() = Running{};
    // For a single drive, a rate of 0 gets a panel of explanation instead of a speed. Several
    // drives get the comparison panel in any case.
    Ref<SpeedPanel> panel = multi_      ? SpeedPanel::multiResult(caption_, rate, error, count_)
                            : rate == 0 ? SpeedPanel::noSpeedResult(drive_, caption_)
                                        : SpeedPanel::singleResult(caption_, rate, error);
    if (Ref<Dialog> w = window()) {
      place(panel);
      // Read before the window is packed for its new content. A window closed during the test
      // comes back at the start position.
      const Point at = w->isShown() ? w->position() : Point(200, 30);
      w->pack();
      w->setPosition(at);
      w->show();
    }
  }
  App::getApp()->refresh();
  return 0;
}

Ref<SpeedTestJob> startSpeedTest(const Ref<Frame>& frame, const Ref<Drive>& drive, const Ref<String>& caption, u32 ms) {
  if (!canMeasureReadSpeed(drive)) return nullptr;
  return openAndStart(frame, SpeedPanel::running(drive, caption), SpeedTestJob::create(drive, caption, ms));
}

Ref<SpeedTestJob> startSpeedTestMulti(const Ref<Frame>& frame, const Ref<TVector<Ref<Drive>>>& drives,
                                      const Ref<String>& caption, u32 ms) {
  if (!drives || drives->count() == 0) return nullptr;
  std::vector<Ref<Drive>> list;
  for (u32 i = 0; i < drives->count(); ++i) {
    // Checked before anything is shown: a drive that cannot be measured leaves the window as it
    // was.
    if (!canMeasureReadSpeed(drives->at(i))) return nullptr;
    list.push_back(drives->at(i));
  }
  return openAndStart(frame, SpeedPanel::running(list.front(), caption), SpeedTestJob::createMulti(list, caption, ms));
}

Ref<Dialog> speedTestWindow() { return window(); }

// ---------------------------------------------------------------- the panels

Ref<Label> speedLabel(const Ref<String>& text, u32 rate, u32 column) {
  // From KiB to MiB per second, rounded to the nearest: 1535 gives 1, 1536 gives 2.
  const u64 mb = (static_cast<u64>(rate) + 512) / 1024;
  Ref<String> s = String::create(" " + groupThousands(mb)->str() + " MB/s");
  const u32 used = Res::fontB7->textWidth(text);
  // The speed is padded to what the text leaves of the column, so that the lines end at the same
  // place; a text wider than the column gets no padding.
  if (used < column) s = padText(s, Res::fontB7, column - used, true);
  return line(text->concat(s), Res::fontB7);
}

Ref<SpeedBar> SpeedBar::create(u32 width, u32 height, u32 fill, u32 light, u32 dark) {
  return Ref<SpeedBar>(new SpeedBar(width, height, fill, light, dark));
}

void SpeedBar::paint(Graphics& g) {
  // Without this test a width of 0 would give a right edge of -1. A measured rate of 0 does lead
  // to such a bar.
  if (width_ == 0 || height_ == 0) return;
  const s32 r = static_cast<s32>(width_) - 1, b = static_cast<s32>(height_) - 1;
  g.drawLine(Point(0, 0), Point(r, 0), light_);
  g.drawLine(Point(0, 0), Point(0, b), light_);
  // The dark lines come after the light ones and so own the two corners they share.
  g.drawLine(Point(0, b), Point(r, b), dark_);
  g.drawLine(Point(r, 0), Point(r, b), dark_);
  // Up to two pixels the edges fill the bar, and no inside is left.
  if (width_ > 2 && height_ > 2)
    g.fillRect(Rect(Point(1, 1), Dim(static_cast<s32>(width_) - 2, static_cast<s32>(height_) - 2)), fill_);
}

SpeedPanel::SpeedPanel() {
  box_ = Container::create(Container::kFilled, kPanelBackground);
  Ref<VLayout> l = VLayout::create();
  l->setMargins(10, 10, 10, 10);
  l->setGaps(5, 5);
  box_->setLayout(l);
}

void SpeedPanel::addButton() {
  Ref<Container> row = Container::create();
  row->setLayout(HLayout::create());
  Ref<TextButton> b = StdDialog::createButton(catalogText(201));
  // The panel does not listen to its own button, which it holds through `box_`; the relay finds it
  // as the panel shown.
  b->actionListeners()->add(relay());
  row->add(b);
  box_->add(row);
}

// Has no button, so while a test runs the window is closed by its key alone.
Ref<SpeedPanel> SpeedPanel::running(const Ref<Drive>&, const Ref<String>& caption) {
  Ref<SpeedPanel> p(new SpeedPanel());
  p->box_->add(line(caption, Res::fontB7));
  p->box_->add(spacer(5, 5));
  p->box_->add(line(catalogText(197), Res::fontB7));
  return p;
}

Ref<SpeedPanel> SpeedPanel::noSpeedResult(const Ref<Drive>&, const Ref<String>& caption) {
  Ref<SpeedPanel> p(new SpeedPanel());
  p->box_->add(line(caption, Res::fontB7));
  p->box_->add(spacer(5, 5));
  for (u32 t : {198u, 199u, 200u}) p->box_->add(line(catalogText(t), Res::fontN7));
  p->box_->add(spacer(5, 5));
  p->addButton();
  return p;
}

Ref<SpeedPanel> SpeedPanel::singleResult(const Ref<String>& caption, u32 rate, bool readError) {
  Ref<SpeedPanel> p(new SpeedPanel());
  p->box_->add(line(caption, Res::fontB7));
  p->box_->add(spacer(5, 5));
  p->box_->add(line(formatSpeed(rate), Res::fontB7));
  if (readError) p->box_->add(line(catalogText(207), Res::fontN7, kErrorColour));
  p->box_->add(spacer(5, 5));
  p->addButton();
  return p;
}

Ref<SpeedPanel> SpeedPanel::multiResult(const Ref<String>& caption, u32 rate, bool readError, u32 n) {
  Ref<SpeedPanel> p(new SpeedPanel());
  Ref<Container> box = p->box_;
  box->add(line(catalogText(202), Res::fontB7));
  box->add(spacer(5, 10));
  box->add(line(caption, Res::fontB7));
  box->add(spacer(5, 10));
  // The length of the longest projected bar, at least 200 pixels.
  const u32 column = std::max<u32>(Res::fontB7->textWidth(caption), 200);
  const u64 r = rate, drives = n ? n : 1;
  // The rate per drive times 4, 8 and 16, assuming that speed grows evenly with the number of
  // drives. Two drives at 200,000 give 400,000, 800,000 and 1,600,000.
  const u64 r4 = r * 4 / drives, r8 = r * 8 / drives, r16 = r * 16 / drives;
  // On the same scale as the other bars, where 16 drives fill the column: in that example a column
  // of 200 gives 200 * 200,000 / 1,600,000 = 25 pixels. More than 16 drives give a bar longer than
  // the column.
  const u32 measuredWidth = r16 ? static_cast<u32>(column * r / r16) : 0;
  Ref<String> measured =
      catalogText(210)->concat(String::create(std::to_string(n)))->concat(catalogText(n == 1 ? 211 : 212));
  struct Row {
    Ref<String> text;
    u64 rate;
    u32 width;
  };
  const Row rows[] = {{measured, r, measuredWidth},
                      {catalogText(213), r4, column / 4},
                      {catalogText(214), r8, column / 2},
                      {catalogText(215), r16, column}};
  for (const Row& row : rows) {
    box->add(speedLabel(row.text, static_cast<u32>(row.rate), column));
    box->add(SpeedBar::create(row.width, kBarHeight, kBarFill, kBarLight, kBarDark));
    box->add(spacer(5, 5));
  }
  for (u32 t : {203u, 204u, 205u}) box->add(line(catalogText(t), Res::fontN7));
  if (readError) box->add(line(catalogText(207), Res::fontN7, kErrorColour));
  box->add(spacer(5, 5));
  p->addButton();
  return p;
}

// Closes the window on a press of key code 1 or a button click. The window is only hidden, for the
// next test to use again, and a running job is not stopped.
void SpeedPanel::handle(const Ref<Event>& e) {
  bool close = false;
  if (Ref<KeyEv> k = KeyEv::cast(e)) {
    close = k->type() == KeyEv::kPressed && k->code() == 1;
    if (close) k->markUsed();
  } else if (Ref<ButtonEv> b = ButtonEv::cast(e)) {
    close = b->type() == ButtonEv::kClicked;
  }
  if (!close) return;
  Ref<Dialog> w = window();
  if (!w) return;
  w->hide();
  // A job still running puts its result in and shows the window again.
  w->content()->removeAll();
  // Cleared only if it is still this panel. Later events then reach nobody, and `openAndStart` can
  // tell that a running test's panel is no longer shown.
  if (shownPanel().get() == this) shownPanel() = nullptr;
}

}  // namespace Orvane14
