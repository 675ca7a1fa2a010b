// Windows inside the screen, the GUI lock, timers and the event loop.
//
// Frames and dialogs are windows drawn into the one 640×480 framebuffer,
// stacked, each with a title bar, a close box and a content container. The
// loop runs on the main thread: it holds the GUI lock (re-entrant) while it
// dispatches events, runs timers and draws, and lets go of it while it
// waits. Another thread takes the lock before it touches a widget; its last
// unlock wakes the loop, which draws what changed with no other event.
//
// Input, as the loop delivers it:
// - Mouse: a press raises and activates the window under the pointer and
//   goes to the enabled component under it (type 0), which is marked
//   pressed and captures the pointer: moves while the button is down come
//   to it as drags (type 5, motion = movement since the last event) and the
//   release (type 1) comes to it wherever the pointer is. Without a button
//   down, moves (type 2) go to the component under the pointer, and it gets
//   entered (3) and left (4) as the pointer comes and goes. Positions are
//   relative to the receiving component; time stamps are the loop's clock.
//   A disabled component (or one inside a disabled container) gets nothing.
// - Keys: a press (type 0) and a release (type 1) for every keystroke, to
//   the active window's focused component, then, unless it marked the key
//   used, to the window's key listeners; then, for a press not used, the
//   toolkit's own keys: Tab and Shift+Tab move the focus, Esc in a dialog
//   asks it to close. A listener that acts "whatever the type" acts twice
//   per keystroke; act on presses.
// - Modality: while a modal window is shown, its parent and the parent's
//   other child windows get no input; clicks on them are swallowed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/comp.h"

namespace Orvane14 {

class Backend;
struct HostEvent;

// Called when the user closes a window by its close box (or Esc in a dialog).
class CloseHandler : public virtual Object {
 public:
  virtual void closed() = 0;
};

// The host asked the program to close (the display window's close box),
// posted on App::closeRequestListeners when hosted.
class CloseRequestEv : public Event {
 public:
  static Ref<CloseRequestEv> create() { return Ref<CloseRequestEv>(new CloseRequestEv()); }
  static Ref<CloseRequestEv> cast(const Ref<Event>& e) { return eventCast<CloseRequestEv>(e); }

 private:
  CloseRequestEv() = default;
};

class Window : public virtual Object {
 public:
  // The decoration of a framed window: a border of kBorder pixels round
  // it and a title bar of kTitleHeight pixels below the top border, with
  // the close box of kCloseBox pixels at its right end.
  static constexpr s32 kBorder = 2, kTitleHeight = 18, kCloseBox = 14;

  ~Window() override;
  Ref<String> title() const { return title_; }
  void setTitle(const Ref<String>& t);
  u32 style() const { return style_; }
  // Without a title bar, a border or a close box (Frame::kUndecorated).
  bool isUndecorated() const;
  // The content pane: add the window's containers here.
  Ref<Container> content() const { return content_; }

  // Position and size of the whole window (title bar included), in
  // screen pixels.
  Point position() const { return bounds_.pos(); }
  void setPosition(Point p);
  Dim size() const { return bounds_.size(); }
  void setSize(Dim d);
  Rect bounds() const { return bounds_; }
  // The content's area, in screen pixels.
  Rect contentArea() const;
  // The title bar and its close box, in screen pixels; empty without
  // decoration.
  Rect titleBarArea() const;
  Rect closeBoxArea() const;
  // Sizes the window to its content's preferred size, centred on its
  // parent (or the screen). A window shown with no size is packed.
  void pack();

  void setIcon(const Ref<Image>& icon);
  void show();  // also raises and activates it
  void hide();  // the next window from the top becomes the active one
  bool isVisible() const { return visible_; }
  bool isShown() const { return visible_; }
  // Raises it and makes it the one that gets keys; a window blocked by a
  // modal one activates that one instead.
  void activate();
  bool isActive() const;

  // Modal for its parent: while shown, the parent and its other children
  // get no input.
  void setModal(bool m) { modal_ = m; }
  bool isModal() const { return modal_; }
  Window* parentWindow() const { return parent_.get(); }

  Ref<EventNode> keyListeners() { return node(keys_); }
  // The window's own events (ActiveEv, and what is posted to it).
  Ref<EventNode> listeners() { return node(listeners_); }
  void setCloseHandler(Ref<CloseHandler> h) { closeHandler_ = std::move(h); }

  // Queues an event for the loop; safe from any thread. A MouseEv, its
  // position relative to the window's top-left corner, is delivered
  // exactly as the user's input at that place of the screen (the window on
  // top there gets it, a modal window blocks it), so a posted move, press
  // and release click whatever is under it. A KeyEv is delivered to this
  // window as a keystroke of the user. Any other event goes to the
  // window's listeners. `flags` is 0.
  void post(u32 flags, const Ref<Event>& e);

  // Keyboard focus within the window.
  Comp* focusOwner() const { return focus_.get(); }
  void setFocus(Comp* c);
  // Tab order: depth first over the showing, enabled components that
  // accept the focus, wrapping round at either end.
  void focusNext(bool backwards);

  // Draws again soon.
  void repaint();
  void relayout();

  // Draws the window (frame, title bar, content, the focus mark) into the
  // framebuffer; `g` is the screen's context.
  void paintAll(Graphics& g);
  // The component under a screen point, null outside the content.
  Comp* hit(Point screen);

  // The close box was clicked (or Esc pressed in a dialog): the close
  // handler runs; without one the window hides.
  void requestClose();

  virtual const char* className() const { return "Window"; }

 protected:
  Window(Window* parent, const Ref<String>& title, u32 style);

 private:
  friend class App;
  static Ref<EventNode> node(Ref<EventNode>& slot) {
    if (!slot) slot = EventNode::create();
    return slot;
  }
  void placeContent();
  Ref<Window> parent_;
  Ref<String> title_;
  u32 style_;
  Ref<Container> content_;
  Rect bounds_;
  Ref<Image> icon_;
  bool visible_ = false, modal_ = false, needsLayout_ = true;
  Ref<Comp> focus_;
  Ref<EventNode> keys_, listeners_;
  Ref<CloseHandler> closeHandler_;
};

class Frame : public Window {
 public:
  // Style bit kUndecorated: no title bar, border or close box (the
  // full-screen 640×480 main window). Other style bits change nothing.
  static constexpr u32 kUndecorated = 0x100;
  static Ref<Frame> create(const Ref<String>& title, u32 style);
  static Ref<Frame> create(const Ref<Frame>& parent, const Ref<String>& title, u32 style);
  const char* className() const override { return "Frame"; }

 protected:
  Frame(Window* parent, const Ref<String>& title, u32 style) : Window(parent, title, style) {}
};

class Dialog : public Window {
 public:
  static Ref<Dialog> create(const Ref<Frame>& parent, const Ref<String>& title, u32 style);
  const char* className() const override { return "Dialog"; }

 protected:
  Dialog(Window* parent, const Ref<String>& title, u32 style) : Window(parent, title, style) {}
};

// Ticks every `ms` milliseconds of the loop's clock, as WinTimerEv on its
// listeners, on the loop's thread with the GUI lock held. Timers due
// together fire in deadline order, equal deadlines in the order they were
// started. A tick missed by a whole period (the loop was held up) is
// dropped rather than caught up in a burst. A running timer is kept alive
// by the loop until it is stopped.
class WinTimer : public virtual Object {
 public:
  static Ref<WinTimer> create(u32 ms);
  ~WinTimer() override;
  Ref<EventNode> listeners() {
    if (!listeners_) listeners_ = EventNode::create();
    return listeners_;
  }
  // (Re)starts it: the first tick comes one interval from now.
  void start();
  void stop();
  bool isRunning() const { return running_; }
  u32 interval() const { return ms_; }

 private:
  friend class App;
  explicit WinTimer(u32 ms) : ms_(ms) {}
  u32 ms_;
  bool running_ = false;
  u32 due_ = 0;
  u64 order_ = 0;
  Ref<EventNode> listeners_;
};

// The toolkit's application object: the GUI lock, the windows, the loop.
// One per process.
class App : public virtual Object {
 public:
  static Ref<App> getApp();

  // The GUI lock, re-entrant. An unlock that leaves it free, made by a
  // thread other than the loop's, wakes the loop, which draws the change.
  void lock();
  void unlock();
  // True when the calling thread holds the lock.
  bool holdsLock() const;
  struct Guard {
    Guard() : app(getApp()) { app->lock(); }
    ~Guard() { app->unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Ref<App> app;
  };
  // Makes sure what changed is drawn soon: wakes the loop. Every foreign
  // unlock already does it; callers that ask for it explicitly after
  // their unlock lose nothing.
  void refresh();

  // The layer's entry, on the main thread: runs `entry` first (command-line
  // mode ends the process inside it). When it showed no window, answers
  // its status without opening any back end. Otherwise opens the back end
  // the settings choose (VORTALY_GUI=headless, else SDL, full screen with
  // VORTALY_FULLSCREEN=1 or on the boot road) and runs the loop until
  // `quit`, whose status it answers. A back end that cannot open: one line
  // on standard error and the status 1.
  static int main(int (*entry)());
  // Runs the loop on the calling thread until `quit`; opens the back end
  // first when none is set (the status 1 when it cannot).
  int run();
  // Ends `run` with `status`; safe from any thread.
  void quit(int status);
  bool isRunning() const;

  // Runs `f` on the loop's thread, with the lock held, soon; safe from any
  // thread.
  void invokeLater(std::function<void()> f);

  // The host asked the program to close (the display window's close box).
  // Hosted it reaches these listeners as a CloseRequestEv (the program
  // asks its exit question); on the boot road it arrives instead as the
  // key code 1 (press and release) at the active window.
  Ref<EventNode> closeRequestListeners();

  Ref<Framebuffer> framebuffer();
  // The loop's clock in milliseconds (the back end's: Sys::info(0), or
  // the test clock headless).
  u32 now();
  // Shown windows from bottom to top.
  std::vector<Ref<Window>> windows();
  Window* activeWindow();

  // Back ends and tests.
  Backend* backend();
  // Takes the back end (already open, or opened here; null removes the
  // current one, which is closed).
  void setBackend(std::unique_ptr<Backend> b);
  // Dispatches every queued event and due timer, lays out and draws,
  // without waiting; answers once nothing is left to do. Headless tests
  // step the loop with it on their own thread.
  void runUntilIdle();
  // Milliseconds until the next timer is due (0 when one is due), -1
  // when none runs.
  s64 msToNextTimer();
  // Hides every window, stops every timer, drops queued work and the
  // back end: a fresh start for the next test.
  void reset();

 private:
  friend class Window;
  friend class WinTimer;
  struct State;
  App();
  void markDirty(const Rect& r);
  void windowShown(Window* w);
  void windowHidden(Window* w);
  void activateWindow(Window* w);
  void raise(Window* w);
  void setActive(Window* w);
  bool isBlocked(const Window* w, Window** blocker) const;
  Window* windowAt(Point p, bool* swallowed);
  Comp* compAt(Point p);
  void updatePointed(Point p, u32 ts);
  void mouse(u32 type, Point p, u32 button, u32 ts);
  void deliverKey(Window* w, const Ref<KeyEv>& e);
  void hostEvent(const HostEvent& e);
  void post(std::function<void()> f);
  void startTimer(WinTimer* t);
  void stopTimer(WinTimer* t);
  // One round of the loop, the lock held: what is queued, due timers,
  // layout, drawing. True when it found anything to do.
  bool step();
  bool fireTimers();
  bool layoutWindows();
  bool draw();
  void wakeLoop();
  int openBackend();
  State* s_;
};

}  // namespace Orvane14
