// Windows inside the screen, the GUI lock, timers and the event loop.
//
// Frames and dialogs are windows drawn into the one 640×480 framebuffer,
// stacked, each with a title bar, a close box and a content container. The
// loop runs on the main thread: it holds the GUI lock (re-entrant) while it
// dispatches events, runs timers and draws, and lets go of it while it
// waits. Another thread takes the lock before it touches a widget; its last
// unlock wakes the loop, which draws what changed with no other event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/comp.h"

namespace Orvane14 {

class Backend;

// Called when the user closes a window by its close box (or Esc in a dialog).
class CloseHandler : public virtual Object {
 public:
  virtual void closed() = 0;
};

class Window : public virtual Object {
 public:
  ~Window() override;
  Ref<String> title() const { return title_; }
  void setTitle(const Ref<String>& t);
  u32 style() const { return style_; }
  // The content pane: add the window's containers here.
  Ref<Container> content() const { return content_; }

  // Position and size of the whole window (title bar included), in
  // screen pixels.
  Point position() const { return bounds_.pos(); }
  void setPosition(Point p);
  Dim size() const { return bounds_.size(); }
  void setSize(Dim d);
  // The content's area, in screen pixels.
  Rect contentArea() const;
  // Sizes the window to its content's preferred size, centred on its
  // parent (or the screen).
  void pack();

  void setIcon(const Ref<Image>& icon);
  void show();  // also raises and activates it
  void hide();
  bool isVisible() const { return visible_; }
  bool isShown() const { return visible_; }
  void activate();  // raises it and makes it the one that gets keys
  bool isActive() const;

  // Modal for its parent: while shown, the parent and its other children
  // get no input.
  void setModal(bool m) { modal_ = m; }
  bool isModal() const { return modal_; }
  Window* parentWindow() const { return parent_; }

  Ref<EventNode> keyListeners() { return node(keys_); }
  // The window's own events (ActiveEv, close, and what is posted to it).
  Ref<EventNode> listeners() { return node(listeners_); }
  void setCloseHandler(Ref<CloseHandler> h) { closeHandler_ = std::move(h); }

  // Queues an event for the loop. A MouseEv (position in the window's
  // coordinates) and a KeyEv are delivered as if the user had made them;
  // any other event goes to the window's listeners. `flags` is 0.
  void post(u32 flags, const Ref<Event>& e);

  // Keyboard focus within the window.
  Comp* focusOwner() const { return focus_.get(); }
  void setFocus(Comp* c);
  void focusNext(bool backwards);

  // Draws again soon.
  void repaint();
  void relayout();

  // Draws the window (frame, title bar, content) into the framebuffer.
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
  Window* parent_;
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
  // Style bit kUndecorated: no title bar (a full-screen main window).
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
// listeners, on the loop's thread. Timers due together fire in deadline
// order.
class WinTimer : public virtual Object {
 public:
  static Ref<WinTimer> create(u32 ms);
  ~WinTimer() override;
  Ref<EventNode> listeners() {
    if (!listeners_) listeners_ = EventNode::create();
    return listeners_;
  }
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
class App : public virtual Object {
 public:
  static Ref<App> getApp();

  // The GUI lock, re-entrant. An unlock that leaves it free, made by a
  // thread other than the loop's, wakes the loop to draw.
  void lock();
  void unlock();
  struct Guard {
    Guard() : app(getApp()) { app->lock(); }
    ~Guard() { app->unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Ref<App> app;
  };

  // The layer's entry: opens the back end the settings choose
  // (VORTALY_GUI=headless, else SDL), runs `entry`, then the loop on this
  // thread until `quit`. Answers the exit status. Without a display: one
  // line on standard error and a non-zero status.
  static int main(int (*entry)());
  // Runs the loop on the calling thread until `quit`.
  int run();
  void quit(int status);
  bool isRunning() const;

  // Runs `f` on the loop's thread, with the lock held, soon.
  void invokeLater(std::function<void()> f);

  // The host asked the program to close (the display window's close box).
  // Hosted it reaches these listeners (the program asks its exit
  // question); on the boot road it arrives as the key code 1 instead.
  Ref<EventNode> closeRequestListeners();

  Ref<Framebuffer> framebuffer();
  // The loop's clock in milliseconds (the back end's: Sys::info(0), or
  // the test clock headless).
  u32 now();
  // Windows from bottom to top.
  std::vector<Ref<Window>> windows();
  Window* activeWindow();

  // Back ends and tests.
  Backend* backend();
  void setBackend(std::unique_ptr<Backend> b);
  // Dispatches every queued event and due timer and draws, without
  // waiting; answers once nothing is left to do. Headless tests step the
  // loop with it.
  void runUntilIdle();

 private:
  App();
};

}  // namespace Orvane14
