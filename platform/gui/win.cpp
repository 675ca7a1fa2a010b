/*
 * Runs the GUI on one loop: it gathers input, queued work, timer ticks, layout and drawing, and
 * paints all shown windows into a single framebuffer. App keeps the window stack, the active
 * window, the pointer state and the timers in App::State under one recursive lock, which the loop
 * gives up only while it waits. Other threads change windows under that lock or post work, and
 * both wake the loop. Window turns moves, titles, focus and layout requests into flags and one
 * dirty rectangle, which App::step works off later. Modal dialogs are handled when a window is
 * activated or looked up under a point, by way of isBlocked.
 */
#include "platform/gui/win.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/core/sys.h"
#include "platform/gui/backend/backend.h"

namespace Orvane14 {

namespace {

// The look.
constexpr u32 kDesktop = 0x3A3A3A;
constexpr u32 kFace = 0xD4D0C8;
constexpr u32 kDark = 0x404040;
constexpr u32 kShadow = 0x808080;
constexpr u32 kLight = 0xFFFFFF;
constexpr u32 kTitleActive = 0x0A246A;
constexpr u32 kTitleInactive = 0x808080;
constexpr u32 kTitleTextActive = 0xFFFFFF;
constexpr u32 kTitleTextInactive = 0xD4D0C8;

// A context with its origin at `origin` and its clip narrowed to `clip`,
// both in g's coordinates; `clip` lies right of and below `origin`.
Graphics clippedAt(const Graphics& g, const Rect& clip, Point origin) {
  // The first sub sets the clip and moves the origin to the clip's corner; the second moves the
  // origin back by a zero or negative offset. With clip at (10, 20) and origin (4, 5) it starts at
  // (-6, -15), and kFar keeps its far edges from cutting anything off.
  constexpr s32 kFar = 1 << 20;
  const Graphics c = g.sub(clip);
  return c.sub(Rect(origin.x - clip.l, origin.y - clip.t, kFar, kFar));
}

// Enabled itself and every container up to the window's root.
bool enabledUp(const Comp* c) {
  for (; c; c = c->parent())
    if (!c->isEnabled()) return false;
  return true;
}

// A window counts as part of its own tree; a null window is in none.
bool inTree(const Window* w, const Window* root) {
  for (; w; w = w->parentWindow())
    if (w == root) return true;
  return false;
}

// Depth first in child order, which makes this the Tab order. A hidden or disabled container cuts
// off everything inside it.
void collectFocusable(Comp* c, std::vector<Comp*>& out) {
  if (!c->isVisible() || !c->isEnabled()) return;
  if (c->acceptsFocus()) out.push_back(c);
  if (auto* k = dynamic_cast<Container*>(c))
    for (const Ref<Comp>& child : k->children()) collectFocusable(child.get(), out);
}

Point minus(Point a, Point b) { return a.sub(b); }

// Until the SDL back end is linked in, a display cannot be opened.
class NoDisplayBackend : public Backend {
 public:
  // Refusing to open is what makes App::openBackend print failure() and give up.
  bool open() override { return false; }
  std::string failure() const override { return "this build has no display back end"; }
  void present(const Framebuffer&, const Rect&) override {}
  bool waitEvent(u32, HostEvent*) override { return false; }
  void wake() override {}
  u32 now() override { return Sys::info(Sys::kTick); }
  void close() override {}
};

}  // namespace

// The SDL back end's own definition replaces this one when it is linked.
__attribute__((weak)) std::unique_ptr<Backend> createSdlBackend(bool) { return std::make_unique<NoDisplayBackend>(); }

struct App::State {
  // The GUI lock. `depth` is touched only by the holder.
  std::recursive_mutex gui;
  // A thread stores only its own id here, and only while it holds the lock, so comparing it with
  // one's own id is reliable without the lock.
  std::atomic<std::thread::id> owner{};
  int depth = 0;
  // The thread whose unlocks need no wake, as it comes round to drawing by itself.
  std::atomic<std::thread::id> loopThread{};

  // Work for the loop from any thread.
  std::mutex queueLock;
  // Guarded by queueLock and not by the GUI lock, so posting need not wait for a running handler.
  std::deque<std::function<void()>> queue;

  // The back end: replaced under the GUI lock; read by the wake of a
  // foreign unlock without it.
  std::unique_ptr<Backend> backend;
  // The same pointer as `backend`, readable without the GUI lock; setBackend keeps the two in
  // step.
  std::atomic<Backend*> wakeTarget{nullptr};

  std::atomic<bool> quitAsked{false}, running{false};
  std::atomic<int> status{0};
  // Counts windows put on the stack and is not lowered when they hide; App::main compares it
  // before and after the entry function.
  std::atomic<u64> shows{0};

  // Everything below under the GUI lock.
  Ref<Framebuffer> fb = Framebuffer::create();
  std::vector<Ref<Window>> stack;  // shown windows, bottom to top
  // Holds no reference: the one in `stack` keeps the window alive, so windowHidden must move this
  // on when the window leaves.
  Window* active = nullptr;
  // Edges are inclusive, hence the minus one; starting with the whole screen makes the first draw
  // complete.
  Rect dirty = Rect(0, 0, Framebuffer::kWidth - 1, Framebuffer::kHeight - 1);
  std::vector<Ref<WinTimer>> timers;
  // Grows with each start, to order timers that fall due in the same millisecond.
  u64 timerOrder = 0;
  Ref<EventNode> closeRequests = EventNode::create();

  // The pointer.
  Point last;
  // Set only for a press in a window's content, not on its title bar or close box.
  bool buttonDown = false;
  // `pointed` is under the pointer now; `captured` took the press and gets the drags and the
  // release wherever the pointer goes.
  Ref<Comp> pointed, captured;
  Ref<Window> dragged, closing;  // a title bar or close box under a held button
  Point dragOffset;
};

// ---- Window ----

Window::Window(Window* parent, const Ref<String>& title, u32 style)
    : parent_(parent), title_(title), style_(style), content_(Container::create()) {
  // A plain back pointer without a reference, since the window already owns the container; the
  // destructor clears it because others may still hold the container.
  content_->window_ = this;
}

Window::~Window() { content_->window_ = nullptr; }

bool Window::isUndecorated() const { return (style_ & Frame::kUndecorated) != 0; }

void Window::setTitle(const Ref<String>& t) {
  title_ = t;
  repaint();
}

// The content's bounds are in screen coordinates, so a plain move of the window changes them too.
void Window::placeContent() {
  const Rect area = contentArea();
  if (content_->bounds() != area) {
    content_->setBounds(area);
    needsLayout_ = true;
  }
}

// Repaints on both sides of the change, so that the area left behind and the one newly covered are
// both redrawn.
void Window::setPosition(Point p) {
  if (p == bounds_.pos()) return;
  repaint();
  bounds_ = Rect(p, bounds_.size());
  placeContent();
  repaint();
}

void Window::setSize(Dim d) {
  if (d == bounds_.size()) return;
  repaint();
  bounds_ = Rect(bounds_.pos(), d);
  placeContent();
  needsLayout_ = true;
  repaint();
}

Rect Window::contentArea() const {
  if (isUndecorated()) return bounds_;
  return Rect(bounds_.l + kBorder, bounds_.t + kBorder + kTitleHeight, bounds_.r - kBorder, bounds_.b - kBorder);
}

Rect Window::titleBarArea() const {
  if (isUndecorated()) return Rect();
  // The bottom edge is inclusive, so the bar is exactly kTitleHeight rows high and the content
  // starts on the row below it.
  return Rect(bounds_.l + kBorder, bounds_.t + kBorder, bounds_.r - kBorder, bounds_.t + kBorder + kTitleHeight - 1);
}

Rect Window::closeBoxArea() const {
  const Rect bar = titleBarArea();
  if (bar.isEmpty()) return Rect();
  const s32 top = bar.t + (kTitleHeight - kCloseBox) / 2;
  // The right edge stands 2 pixels inside the bar, and the plus and minus one allow for inclusive
  // edges: for a box of 11 and bar.r of 100 it would span 88 to 98.
  return Rect(bar.r - 2 - kCloseBox + 1, top, bar.r - 2, top + kCloseBox - 1);
}

// Takes the content's preferred size plus decorations, then centres the window over its visible
// parent, or over the screen when it has none.
void Window::pack() {
  Dim d = content_->preferredSize();
  if (!isUndecorated()) {
    d.w += 2 * kBorder;
    d.h += 2 * kBorder + kTitleHeight;
  }
  // The lower limit leaves room for the close box and a little of the title; the upper one is the
  // screen.
  d.w = std::clamp(d.w, isUndecorated() ? 1 : 2 * kBorder + kCloseBox + 8, s32(Framebuffer::kWidth));
  d.h = std::clamp(d.h, isUndecorated() ? 1 : 2 * kBorder + kTitleHeight + 1, s32(Framebuffer::kHeight));
  const Rect over = (parent_ && parent_->visible_) ? parent_->bounds_ : Rect(0, 0, Framebuffer::kWidth - 1, Framebuffer::kHeight - 1);
  Point p(over.l + (over.width() - d.w) / 2, over.t + (over.height() - d.h) / 2);
  // Over a parent at x 50 and 100 wide, a window 200 wide would start at 50 + (100 - 200) / 2 = 0,
  // and a wider one at a negative x that is pulled back to 0. The size was limited first, so the
  // upper bound here is never below 0.
  p.x = std::clamp(p.x, 0, Framebuffer::kWidth - d.w);
  p.y = std::clamp(p.y, 0, Framebuffer::kHeight - d.h);
  setSize(d);
  setPosition(p);
  // setSize returns early for an unchanged size, yet the content may have changed, so the layout
  // is asked for regardless.
  needsLayout_ = true;
}

void Window::setIcon(const Ref<Image>& icon) {
  icon_ = icon;
  repaint();
}

void Window::show() {
  Ref<App> app = App::getApp();
  if (!visible_) {
    // Empty bounds mean that no size has been set yet; a window already sized keeps its place.
    if (bounds_.isEmpty()) pack();
    // Must come before windowShown, as repaint ignores a window that is not visible.
    visible_ = true;
    placeContent();
    needsLayout_ = true;
    app->windowShown(this);
  }
  activate();
}

void Window::hide() {
  if (!visible_) return;
  // The stack may hold the last reference, and windowHidden drops it.
  Ref<Window> self(this);
  repaint();
  visible_ = false;
  App::getApp()->windowHidden(this);
}

void Window::activate() {
  if (visible_) App::getApp()->activateWindow(this);
}

bool Window::isActive() const { return App::getApp()->activeWindow() == this; }

// Nothing is delivered here: the event is queued for the loop, and the captured reference keeps
// the window alive until then.
void Window::post(u32, const Ref<Event>& e) {
  if (!e) return;
  Ref<Window> self(this);
  Ref<App> app = App::getApp();
  if (Ref<MouseEv> m = MouseEv::cast(e)) {
    app->post([app, self, m] {
      // The position is relative to the window and is turned into a screen position only on
      // delivery, so a move in between counts. From there it takes the same path as real input, so
      // a window on top may receive it.
      Point p = m->pos();
      p.add(self->position());
      app->mouse(m->type(), p, m->button(), m->timestamp());
    });
  } else if (Ref<KeyEv> k = KeyEv::cast(e)) {
    app->post([app, self, k] {
      // Goes to this window even when another is active, but is dropped if the window has been
      // hidden meanwhile.
      if (self->visible_) app->deliverKey(self.get(), k);
    });
  } else {
    app->post([self, e] { self->listeners()->post(e); });
  }
}

void Window::setFocus(Comp* c) {
  Ref<Comp> old = focus_;
  if (old.get() == c) return;
  // Changed before either handler runs, so both see the new focus; the loser hears first. A null
  // component just clears the focus.
  focus_ = Ref<Comp>(c);
  repaint();
  if (old) old->onFocus(FocusEv::create(FocusEv::kLost));
  if (c) c->onFocus(FocusEv::create(FocusEv::kGained));
}

void Window::focusNext(bool backwards) {
  std::vector<Comp*> order;
  collectFocusable(content_.get(), order);
  if (order.empty()) return;
  const auto at = std::find(order.begin(), order.end(), focus_.get());
  const s64 n = s64(order.size());
  s64 i;
  // Without a current focus in the list, the search starts at the first component, or at the last
  // when going backwards.
  if (at == order.end()) i = backwards ? n - 1 : 0;
  else i = ((at - order.begin()) + (backwards ? n - 1 : 1)) % n;
  setFocus(order[size_t(i)]);
}

void Window::repaint() {
  if (visible_) App::getApp()->markDirty(bounds_);
}

void Window::relayout() {
  // Only a flag: App::layoutWindows does the work in the loop, so many requests in a row cost one
  // layout.
  needsLayout_ = true;
  repaint();
}

void Window::paintAll(Graphics& g) {
  if (bounds_.isEmpty()) return;
  const bool active = isActive();
  if (!isUndecorated()) {
    Graphics w = g.sub(bounds_);
    const Rect own(Point(), bounds_.size());
    w.fillRect(own, kFace);
    w.drawRect(own, kDark);
    // A light inner edge at the top left, a shadow at the bottom right.
    w.drawLine(Point(1, 1), Point(own.r - 1, 1), kLight);
    w.drawLine(Point(1, 1), Point(1, own.b - 1), kLight);
    w.drawLine(Point(1, own.b - 1), Point(own.r - 1, own.b - 1), kShadow);
    w.drawLine(Point(own.r - 1, 1), Point(own.r - 1, own.b - 1), kShadow);

    // The title bar and close box areas are in screen coordinates, while `w` draws relative to the
    // window's corner.
    const Rect bar = titleBarArea().moved(-bounds_.l, -bounds_.t);
    w.fillRect(bar, active ? kTitleActive : kTitleInactive);
    s32 textX = bar.l + 4;
    if (icon_) {
      w.drawImage(icon_, Point(bar.l + 1, bar.t + (kTitleHeight - s32(icon_->height())) / 2));
      textX += s32(icon_->width()) + 1;
    }
    const Rect box = closeBoxArea().moved(-bounds_.l, -bounds_.t);
    if (Ref<Font> f = WinFont::standardBold(); f && title_) {
      // The clip ends 3 pixels before the close box, so a long title is cut off there. Its origin
      // is the bar's corner, hence the subtraction of bar.l below.
      Graphics t = w.sub(Rect(bar.l, bar.t, box.l - 3, bar.b));
      t.drawText(f, Point(textX - bar.l, (kTitleHeight - s32(f->height())) / 2), title_->view(),
                 active ? kTitleTextActive : kTitleTextInactive);
    }
    w.fillRect(box, kFace);
    w.drawRect(box, kDark);
    // Two diagonals, each two pixels thick, 3 pixels in from the edges: the first row sets l + 3,
    // l + 4, r - 3 and r - 4.
    for (s32 i = 3; i < kCloseBox - 3; ++i) {
      w.setPixel(box.l + i, box.t + i, 0);
      w.setPixel(box.l + i + 1, box.t + i, 0);
      w.setPixel(box.r - i, box.t + i, 0);
      w.setPixel(box.r - i - 1, box.t + i, 0);
    }
  }
  const Rect area = content_->bounds();
  Graphics c = g.sub(area);
  c.fillRect(Rect(Point(), area.size()), kFace);
  content_->paintAll(c);

  // The focus mark, over the focused component, inside every container
  // that holds it.
  Comp* f = focus_.get();
  // The focused component may since have been hidden or moved out of this window, so it is checked
  // on each paint.
  if (!active || !f || !f->isShowing() || f->window() != this) return;
  const Rect mark = f->focusRect();
  // An empty rectangle is how a component says that it draws its own mark.
  if (mark.isEmpty()) return;
  Rect clip = f->screenBounds();
  for (const Comp* up = f->parent(); up; up = up->parent()) clip = clip.intersect(up->screenBounds());
  if (clip.isEmpty()) return;
  const Point at = f->screenPosition();
  Graphics m = clippedAt(g, clip, at);
  // Every other pixel makes a dotted line: with mark.l at 2 it sets 2, 4, 6 and so on. The
  // coordinates are the component's own, as `m` has its origin there.
  for (s32 x = mark.l; x <= mark.r; ++x) {
    if (((x - mark.l) & 1) == 0) {
      m.setPixel(x, mark.t, 0);
      m.setPixel(x, mark.b, 0);
    }
  }
  for (s32 y = mark.t; y <= mark.b; ++y) {
    if (((y - mark.t) & 1) == 0) {
      m.setPixel(mark.l, y, 0);
      m.setPixel(mark.r, y, 0);
    }
  }
}

Comp* Window::hit(Point screen) {
  if (!visible_) return nullptr;
  return content_->hit(minus(screen, content_->position()));
}

void Window::requestClose() {
  // Hiding the window or running the handler may drop the last other reference to it.
  Ref<Window> self(this);
  if (closeHandler_) {
    // Held in a local because the handler may replace itself. When there is a handler, the window
    // stays open unless the handler hides it.
    Ref<CloseHandler> h = closeHandler_;
    h->closed();
  } else {
    hide();
  }
}

Ref<Frame> Frame::create(const Ref<String>& title, u32 style) { return Ref<Frame>(new Frame(nullptr, title, style)); }
Ref<Frame> Frame::create(const Ref<Frame>& parent, const Ref<String>& title, u32 style) {
  return Ref<Frame>(new Frame(parent.get(), title, style));
}
Ref<Dialog> Dialog::create(const Ref<Frame>& parent, const Ref<String>& title, u32 style) {
  return Ref<Dialog>(new Dialog(parent.get(), title, style));
}

// ---- WinTimer ----

Ref<WinTimer> WinTimer::create(u32 ms) { return Ref<WinTimer>(new WinTimer(ms)); }
WinTimer::~WinTimer() = default;
void WinTimer::start() { App::getApp()->startTimer(this); }
void WinTimer::stop() { App::getApp()->stopTimer(this); }

// ---- App: the lock ----

App::App() : s_(new State()) {}

Ref<App> App::getApp() {
  // Never destroyed: windows and timers may still hold it when the
  // process ends.
  static App* const app = [] {
    App* a = new App();
    // This extra reference is never given back, so the count cannot reach zero when callers let go
    // of theirs.
    a->incRef();
    return a;
  }();
  return Ref<App>(app);
}

void App::lock() {
  s_->gui.lock();
  s_->owner.store(std::this_thread::get_id());
  ++s_->depth;
}

// Calls must pair with lock: only the outermost one frees the mutex and can wake the loop.
void App::unlock() {
  if (s_->owner.load() != std::this_thread::get_id()) return;  // not held here
  const bool freed = --s_->depth == 0;
  // Cleared while the mutex is still held; done afterwards, it could wipe out the id of the next
  // holder.
  if (freed) s_->owner.store(std::thread::id());
  const bool foreign = std::this_thread::get_id() != s_->loopThread.load();
  s_->gui.unlock();
  // Another thread's change is drawn at once, with no other event.
  if (freed && foreign) wakeLoop();
}

bool App::holdsLock() const { return s_->owner.load() == std::this_thread::get_id(); }

void App::refresh() { wakeLoop(); }

void App::wakeLoop() {
  if (Backend* b = s_->wakeTarget.load()) b->wake();
}

// ---- App: entry and loop ----

int App::openBackend() {
  // VORTALY_GUI set to "headless" picks the headless back end; any other value, or none, picks the
  // SDL one.
  const char* gui = std::getenv("VORTALY_GUI");
  const char* full = std::getenv("VORTALY_FULLSCREEN");
  std::unique_ptr<Backend> b;
  if (gui && std::strcmp(gui, "headless") == 0) {
    b = createHeadlessBackend();
  } else {
    // Full screen on request, and in any case when not hosted on Windows.
    const bool fullscreen = (full && std::strcmp(full, "1") == 0) || Sys::info(Sys::kHostedOnWindows) == 0;
    b = createSdlBackend(fullscreen);
  }
  if (!b || !b->open()) {
    std::string line = "vortaly: cannot open a window: ";
    line += b ? b->failure() : std::string("no back end");
    // An empty failure text leaves the line ending in the space after the colon.
    if (line.back() == ' ') line += "unknown reason";
    line += '\n';
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    return 1;
  }
  setBackend(std::move(b));
  return 0;
}

// The entry function builds the windows. If it showed none, its status is returned and no back end
// is opened; otherwise the loop runs and its status is the result. A window shown and hidden again
// still counts.
int App::main(int (*entry)()) {
  Ref<App> app = getApp();
  app->s_->loopThread.store(std::this_thread::get_id());
  const u64 before = app->s_->shows.load();
  const int status = entry();
  if (app->s_->shows.load() == before) return status;
  return app->run();
}

int App::run() {
  // A back end set beforehand is kept, so the environment is read only when there is none.
  if (!backend() && openBackend() != 0) return 1;
  s_->loopThread.store(std::this_thread::get_id());
  s_->running.store(true);
  lock();
  while (!s_->quitAsked.load()) {
    // step returns false once there is nothing left to do. After 64 busy rounds the lock is still
    // let go once, so other threads get a turn.
    for (int round = 0; round < 64 && step(); ++round) {
      if (s_->quitAsked.load()) break;
    }
    if (s_->quitAsked.load()) break;
    // Nothing but input, a wake or the next timer ends the wait: a change
    // another thread makes is drawn because its unlock wakes the loop.
    constexpr s64 kIdleWait = 60000;
    const s64 next = msToNextTimer();
    // With no timer msToNextTimer gives -1 and the wait is 60000 ms; with one due in 25 ms it is
    // 25.
    const u32 timeout = u32(next < 0 ? kIdleWait : std::min(next, kIdleWait));
    Backend* b = s_->backend.get();
    // This undoes one level only, so run must not be called with the lock already held, or other
    // threads would stay shut out during the wait.
    unlock();
    // The lock is free while the loop waits.
    HostEvent e;
    const bool got = b->waitEvent(timeout, &e);
    lock();
    // Another thread may have replaced the back end during the wait; an event from the former one
    // is dropped.
    if (got && b == s_->backend.get()) hostEvent(e);
  }
  // Cleared so that run can be called again. A quit asked for before run started ends it before
  // its first step.
  s_->quitAsked.store(false);
  s_->running.store(false);
  unlock();
  return s_->status.load();
}

void App::quit(int status) {
  // Stored before the flag, so a loop that sees the flag also finds this status.
  s_->status.store(status);
  s_->quitAsked.store(true);
  wakeLoop();
}

bool App::isRunning() const { return s_->running.load(); }

void App::runUntilIdle() {
  // The calling thread acts as the loop, so its own unlocks wake nothing. This neither waits for
  // input or timers not yet due nor looks at quitAsked.
  s_->loopThread.store(std::this_thread::get_id());
  lock();
  // Bounded, so that work that keeps queueing more cannot hang a test.
  for (int round = 0; round < 10000 && step(); ++round) {
  }
  unlock();
}

void App::post(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> g(s_->queueLock);
    s_->queue.push_back(std::move(f));
  }
  wakeLoop();
}

void App::invokeLater(std::function<void()> f) {
  // An empty function is dropped here, because calling it in step would throw.
  if (f) post(std::move(f));
}

// Does one round and tells whether anything happened. Layout and drawing come last, so what input,
// work and timers change is on the screen in the same round.
bool App::step() {
  bool did = false;
  // Input the back end has.
  if (Backend* b = s_->backend.get()) {
    HostEvent e;
    // A timeout of 0 only polls, and the cap of 256 keeps a flood of input from holding up timers
    // and drawing.
    for (int n = 0; n < 256 && b->waitEvent(0, &e); ++n) {
      if (e.kind != HostEvent::Kind::Wake && e.kind != HostEvent::Kind::None) did = true;
      hostEvent(e);
      // Handling the event may have replaced the back end, after which `b` must not be used.
      if (b != s_->backend.get()) break;
    }
  }
  // Work queued so far; what it queues runs in the next round.
  std::deque<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> g(s_->queueLock);
    // Taken out in one swap so that queueLock is free while the functions run; they may post more
    // without a deadlock.
    work.swap(s_->queue);
  }
  for (auto& f : work) {
    f();
    did = true;
  }
  if (fireTimers()) did = true;
  if (layoutWindows()) did = true;
  if (draw()) did = true;
  return did;
}

bool App::layoutWindows() {
  bool did = false;
  // A copy, as laying out may show, hide or raise windows and so change the stack.
  const std::vector<Ref<Window>> shown = s_->stack;
  for (const Ref<Window>& w : shown) {
    if (!w->visible_ || !w->needsLayout_) continue;
    w->needsLayout_ = false;
    w->placeContent();
    // placeContent sets the flag again when the area changed, and that is covered by the layout
    // below. A request made during that layout stays set for the next round.
    w->needsLayout_ = false;
    w->content_->layout();
    w->repaint();
    did = true;
  }
  return did;
}

bool App::draw() {
  const Rect dirty = s_->dirty.intersect(s_->fb->bounds());
  // Cleared before painting, so anything marked while painting is kept for the next round.
  s_->dirty = Rect();
  if (dirty.isEmpty()) return false;
  Graphics screen(*s_->fb);
  Graphics g = clippedAt(screen, dirty, Point());
  // The desktop goes first, then the windows from bottom to top, each covering those below. The
  // clip confines all of it to the dirty rectangle.
  g.fillRect(s_->fb->bounds(), kDesktop);
  const std::vector<Ref<Window>> shown = s_->stack;
  for (const Ref<Window>& w : shown)
    if (!w->bounds_.intersect(dirty).isEmpty()) w->paintAll(g);
  if (Backend* b = s_->backend.get()) b->present(*s_->fb, dirty);
  return true;
}

void App::markDirty(const Rect& r) { s_->dirty = s_->dirty.unite(r.intersect(s_->fb->bounds())); }

// ---- App: timers ----

void App::startTimer(WinTimer* t) {
  // At least 1 ms, as an interval of 0 would be due again at once.
  const u32 ms = std::max<u32>(t->ms_, 1);
  t->due_ = now() + ms;
  t->order_ = ++s_->timerOrder;
  // Starting a running timer only moves its due time; it is not listed twice.
  if (!t->running_) {
    t->running_ = true;
    s_->timers.push_back(Ref<WinTimer>(t));
  }
}

void App::stopTimer(WinTimer* t) {
  if (!t->running_) return;
  t->running_ = false;
  // The list may hold the last reference.
  Ref<WinTimer> keep(t);
  auto& v = s_->timers;
  v.erase(std::remove_if(v.begin(), v.end(), [t](const Ref<WinTimer>& x) { return x.get() == t; }), v.end());
}

s64 App::msToNextTimer() {
  if (s_->timers.empty()) return -1;
  const u32 n = now();
  s64 best = -1;
  for (const Ref<WinTimer>& t : s_->timers) {
    // The clock is 32 bits wide and wraps. Subtracting first and then reading the result as signed
    // still works: due 5 with the clock at 0xFFFFFFFB gives 10. It holds for gaps below 2^31 ms.
    const s32 left = s32(t->due_ - n);
    const s64 v = left < 0 ? 0 : left;
    if (best < 0 || v < best) best = v;
  }
  return best;
}

bool App::fireTimers() {
  const u32 n = now();
  // Collected first, because a listener may start or stop timers and so change the list.
  std::vector<Ref<WinTimer>> due;
  for (const Ref<WinTimer>& t : s_->timers)
    if (s32(n - t->due_) >= 0) due.push_back(t);
  if (due.empty()) return false;
  std::stable_sort(due.begin(), due.end(), [](const Ref<WinTimer>& a, const Ref<WinTimer>& b) {
    const s32 d = s32(a->due_ - b->due_);
    return d != 0 ? d < 0 : a->order_ < b->order_;
  });
  for (const Ref<WinTimer>& t : due) {
    // An earlier tick may have stopped or restarted it.
    if (!t->running_ || s32(n - t->due_) < 0) continue;
    const u32 ms = std::max<u32>(t->ms_, 1);
    // Counting on from the due time keeps the beat: with 100 ms, due at 1000 and fired at 1030,
    // the next is 1100. Fired at 1250, 1100 has passed too, so it becomes 1350.
    t->due_ += ms;
    if (s32(n - t->due_) >= 0) t->due_ = n + ms;  // held up: no burst
    // Posted after the new due time is set, so a restart or stop by the listener has the last
    // word.
    t->listeners()->post(WinTimerEv::create(t.get()));
  }
  return true;
}

// ---- App: windows ----

void App::windowShown(Window* w) {
  s_->stack.push_back(Ref<Window>(w));
  s_->shows.fetch_add(1);
  w->repaint();
}

void App::windowHidden(Window* w) {
  Ref<Window> keep(w);
  auto& v = s_->stack;
  v.erase(std::remove_if(v.begin(), v.end(), [w](const Ref<Window>& x) { return x.get() == w; }), v.end());
  // Marked directly, since Window::repaint does nothing once the window is no longer visible.
  markDirty(w->bounds_);
  // The pointer lets go of what it held in that window.
  for (Ref<Comp>* slot : {&s_->pointed, &s_->captured}) {
    if (*slot && (*slot)->window() == w) {
      // The slot is emptied before the component is told, and this reference keeps it alive
      // meanwhile.
      Ref<Comp> c = *slot;
      *slot = nullptr;
      c->setPointed(false);
      c->setPressed(false);
    }
  }
  if (s_->dragged.get() == w) s_->dragged = nullptr;
  if (s_->closing.get() == w) s_->closing = nullptr;
  if (s_->active == w) {
    // The topmost window left takes over, or the modal one that blocks it.
    if (!v.empty()) activateWindow(v.back().get());
    else setActive(nullptr);
  }
}

bool App::isBlocked(const Window* w, Window** blocker) const {
  // The topmost modal window above it that blocks it. Only those above:
  // two modal dialogs of one frame (a report and its table) would
  // otherwise block each other, and the topmost one must take the input.
  size_t floor = 0;
  // Ends up just above the window's own place, or at 0 when it is not on the stack, so that every
  // shown window is considered.
  for (size_t i = 0; i < s_->stack.size(); ++i)
    if (s_->stack[i].get() == w) floor = i + 1;
  for (size_t i = s_->stack.size(); i-- > floor;) {
    Window* m = s_->stack[i].get();
    if (!m->modal_ || m == w || !m->parent_) continue;
    // A modal window blocks its parent's whole tree except itself and its own descendants. One
    // without a parent blocks nothing.
    if (inTree(w, m->parent_.get()) && !inTree(w, m)) {
      if (blocker) *blocker = m;
      return true;
    }
  }
  return false;
}

void App::activateWindow(Window* w) {
  Window* m = nullptr;
  // Follows the chain of blockers: for a frame blocked by a dialog that is itself blocked by a
  // second one, the second is raised and activated.
  for (int guard = 0; guard < 64 && isBlocked(w, &m); ++guard) w = m;
  raise(w);
  setActive(w);
}

void App::raise(Window* w) {
  auto& v = s_->stack;
  const auto at = std::find_if(v.begin(), v.end(), [w](const Ref<Window>& x) { return x.get() == w; });
  if (at == v.end()) return;
  Ref<Window> keep = *at;
  v.erase(at);
  v.push_back(keep);
  markDirty(w->bounds_);
  // Its own windows stay above it.
  const std::vector<Ref<Window>> now = v;
  for (const Ref<Window>& c : now)
    if (c->parent_.get() == w) raise(c.get());
}

void App::setActive(Window* w) {
  if (s_->active == w) return;
  // Listeners may hide or release either window, so both are held. The active window is already
  // changed when they run, and the old one hears first.
  Ref<Window> old(s_->active), next(w);
  s_->active = w;
  if (old) {
    old->repaint();
    old->listeners()->post(ActiveEv::create(false));
  }
  if (next) {
    next->repaint();
    next->listeners()->post(ActiveEv::create(true));
  }
}

std::vector<Ref<Window>> App::windows() { return s_->stack; }

Window* App::activeWindow() { return s_->active; }

Window* App::windowAt(Point p, bool* swallowed) {
  *swallowed = false;
  // From the top down: the first window containing the point decides, and a blocked one hides what
  // lies beneath instead of letting the press through.
  for (size_t i = s_->stack.size(); i-- > 0;) {
    Window* w = s_->stack[i].get();
    if (!w->bounds_.contains(p)) continue;
    if (isBlocked(w, nullptr)) {
      *swallowed = true;
      return nullptr;
    }
    return w;
  }
  return nullptr;
}

Comp* App::compAt(Point p) {
  bool swallowed;
  Window* w = windowAt(p, &swallowed);
  if (!w) return nullptr;
  Comp* c = w->hit(p);
  // A component that is disabled, or inside a disabled container, is treated as no component, so
  // it is neither pointed at nor pressed.
  return c && enabledUp(c) ? c : nullptr;
}

// ---- App: the pointer and keys ----

namespace {
void deliverMouse(Comp* c, u32 type, Point screen, Point motion, u32 button, u32 ts) {
  Ref<Comp> keep(c);
  c->onMouse(MouseEv::create(type, minus(screen, c->screenPosition()), motion, button, ts));
}
}  // namespace

void App::updatePointed(Point p, u32 ts) {
  Ref<Comp> now(compAt(p));
  // Moving within the same component sends neither kLeft nor kEntered.
  if (now == s_->pointed) return;
  Ref<Comp> old = s_->pointed;
  s_->pointed = now;
  if (old) {
    old->setPointed(false);
    deliverMouse(old.get(), MouseEv::kLeft, p, Point(), 0, ts);
  }
  if (now) {
    now->setPointed(true);
    deliverMouse(now.get(), MouseEv::kEntered, p, Point(), 0, ts);
  }
}

void App::mouse(u32 type, Point p, u32 button, u32 ts) {
  // Worked out for each event, also those that return early below, so the next motion starts from
  // the right place.
  const Point motion = minus(p, s_->last);
  s_->last = p;
  switch (type) {
    case MouseEv::kMove:
    case MouseEv::kDrag: {
      if (Ref<Window> w = s_->dragged) {
        // The title bar stays on the screen.
        const Point to = minus(p, s_->dragOffset);
        // The limit is 0 for a window wider than the screen, which keeps the bounds given to clamp
        // in order. Downwards only the border and title must fit, so the rest may hang off the
        // screen.
        const s32 maxX = std::max(0, Framebuffer::kWidth - w->size().w);
        const s32 maxY = std::max(0, Framebuffer::kHeight - (Window::kBorder + Window::kTitleHeight));
        w->setPosition(Point(std::clamp(to.x, 0, maxX), std::clamp(to.y, 0, maxY)));
        return;
      }
      if (s_->closing) return;
      updatePointed(p, ts);
      // The state kept here, not the incoming type, decides between drag and move. A drag goes to
      // the component that took the press, even outside its bounds.
      if (s_->buttonDown) {
        if (Ref<Comp> c = s_->captured) deliverMouse(c.get(), MouseEv::kDrag, p, motion, button, ts);
      } else if (Ref<Comp> c = s_->pointed) {
        deliverMouse(c.get(), MouseEv::kMove, p, motion, button, ts);
      }
      return;
    }
    case MouseEv::kPress: {
      bool swallowed;
      Window* w = windowAt(p, &swallowed);
      if (!w) return;  // the desktop, or a window a modal one blocks
      Ref<Window> keep(w);
      activateWindow(w);
      // Tested before the title bar, which contains the close box.
      if (w->closeBoxArea().contains(p)) {
        s_->closing = keep;
        return;
      }
      if (w->titleBarArea().contains(p)) {
        s_->dragged = keep;
        s_->dragOffset = minus(p, w->position());
        return;
      }
      s_->buttonDown = true;
      // Activating may have raised another window over the point, so the component is looked up
      // afresh.
      updatePointed(p, ts);
      if (Ref<Comp> c = s_->pointed) {
        s_->captured = c;
        if (c->acceptsFocus()) w->setFocus(c.get());
        // Only button 0 gives the pressed look, though a press of any button is captured and
        // delivered.
        if (button == 0) c->setPressed(true);
        deliverMouse(c.get(), MouseEv::kPress, p, Point(), button, ts);
      }
      return;
    }
    case MouseEv::kRelease: {
      s_->buttonDown = false;
      if (s_->dragged) {
        s_->dragged = nullptr;
        updatePointed(p, ts);
        return;
      }
      if (Ref<Window> w = s_->closing) {
        s_->closing = nullptr;
        // Letting go elsewhere cancels the close.
        if (w->visible_ && w->closeBoxArea().contains(p)) w->requestClose();
        return;
      }
      if (Ref<Comp> c = s_->captured) {
        s_->captured = nullptr;
        deliverMouse(c.get(), MouseEv::kRelease, p, Point(), button, ts);
        // Comes after the release is delivered, so the handler runs before the pressed look is
        // taken away.
        c->setPressed(false);
      }
      // The release may have closed or moved something, so what lies under the pointer is worked
      // out again.
      updatePointed(p, ts);
      return;
    }
    default:
      return;
  }
}

void App::deliverKey(Window* w, const Ref<KeyEv>& e) {
  if (!w) return;
  Ref<Window> keep(w);
  // The focused component has the first say, then the window's key list, then the built-in Tab and
  // Escape; each step is skipped once the event is marked as used.
  if (Ref<Comp> f = w->focus_; f && f->isShowing() && enabledUp(f.get())) f->onKey(e);
  if (!e->isUsed() && w->keys_) w->keys_->post(e);
  if (e->isUsed() || e->type() != KeyEv::kPressed) return;
  // Only an unused press gets this far, so a release does not move the focus a second time.
  if (e->code() == key::kTab) {
    w->focusNext((e->modifiers() & mod::kShift) != 0);
  } else if (e->code() == key::kEscape && dynamic_cast<Dialog*>(w)) {
    w->requestClose();
  }
}

void App::hostEvent(const HostEvent& e) {
  switch (e.kind) {
    case HostEvent::Kind::Key: {
      const KeyCode k = translateKey(e.key, e.mods);
      deliverKey(s_->active, KeyEv::create(e.pressed ? KeyEv::kPressed : KeyEv::kReleased, k.code, k.modifiers, e.ch));
      return;
    }
    case HostEvent::Kind::Mouse:
      mouse(e.mouseType, e.pos, e.button, e.timestamp);
      return;
    case HostEvent::Kind::Close:
      // Hosted on Windows, closing is left to the listeners; otherwise it acts as Escape pressed
      // and released in the active window.
      if (Sys::info(Sys::kHostedOnWindows) != 0) {
        Ref<EventNode> n = s_->closeRequests;
        n->post(CloseRequestEv::create());
      } else {
        // The boot system's close key.
        deliverKey(s_->active, KeyEv::create(KeyEv::kPressed, key::kEscape, 0));
        deliverKey(s_->active, KeyEv::create(KeyEv::kReleased, key::kEscape, 0));
      }
      return;
    case HostEvent::Kind::Wake:
    case HostEvent::Kind::None:
      return;
  }
}

// ---- App: the rest ----

Ref<EventNode> App::closeRequestListeners() { return s_->closeRequests; }

Ref<Framebuffer> App::framebuffer() { return s_->fb; }

u32 App::now() {
  // Read through the atomic pointer, and thus without needing the GUI lock. Timers are set and
  // checked by this same clock.
  Backend* b = s_->wakeTarget.load();
  return b ? b->now() : Sys::info(Sys::kTick);
}

Backend* App::backend() { return s_->backend.get(); }

void App::setBackend(std::unique_ptr<Backend> b) {
  lock();
  // Taken away before the old back end is closed, so that later wakes do not reach it. A null back
  // end is allowed: drawing then goes to the framebuffer only.
  s_->wakeTarget.store(nullptr);
  if (s_->backend) s_->backend->close();
  s_->backend = std::move(b);
  s_->wakeTarget.store(s_->backend.get());
  // Everything is shown afresh on the new back end.
  markDirty(s_->fb->bounds());
  unlock();
}

void App::reset() {
  lock();
  // Quietly: no window hears of its deactivation, as the test that made
  // the listeners may be gone.
  s_->active = nullptr;
  // Each hide takes its window off the stack, which ends the loop. With `active` null,
  // windowHidden does not activate the next one.
  while (!s_->stack.empty()) {
    Ref<Window> w = s_->stack.back();
    w->hide();
  }
  while (!s_->timers.empty()) {
    Ref<WinTimer> t = s_->timers.back();
    t->stop();
  }
  {
    std::lock_guard<std::mutex> g(s_->queueLock);
    s_->queue.clear();
  }
  s_->pointed = nullptr;
  s_->captured = nullptr;
  s_->dragged = nullptr;
  s_->closing = nullptr;
  s_->buttonDown = false;
  s_->last = Point();
  s_->active = nullptr;
  // A new node leaves the old listeners behind.
  s_->closeRequests = EventNode::create();
  s_->quitAsked.store(false);
  s_->status.store(0);
  unlock();
  // Closes the back end as well, so the next run opens one again.
  setBackend(nullptr);
}

}  // namespace Orvane14
