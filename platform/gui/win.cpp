// Placeholder until the loop lands: windows hold their content and focus,
// nothing is shown.
#include "platform/gui/win.h"

#include "platform/gui/backend/backend.h"

namespace Orvane14 {

Window::Window(Window* parent, const Ref<String>& title, u32 style)
    : parent_(parent), title_(title), style_(style), content_(Container::create()) {
  content_->window_ = this;
}
Window::~Window() { content_->window_ = nullptr; }
void Window::setTitle(const Ref<String>& t) { title_ = t; }
void Window::setPosition(Point p) { bounds_ = Rect(p, bounds_.size()); }
void Window::setSize(Dim d) { bounds_ = Rect(bounds_.pos(), d); }
Rect Window::contentArea() const { return bounds_; }
void Window::pack() {}
void Window::setIcon(const Ref<Image>& icon) { icon_ = icon; }
void Window::show() { visible_ = true; }
void Window::hide() { visible_ = false; }
void Window::activate() {}
bool Window::isActive() const { return false; }
void Window::post(u32, const Ref<Event>&) {}
void Window::setFocus(Comp* c) {
  Ref<Comp> old = focus_;
  if (old.get() == c) return;
  focus_ = Ref<Comp>(c);
  if (old) old->onFocus(FocusEv::create(FocusEv::kLost));
  if (c) c->onFocus(FocusEv::create(FocusEv::kGained));
}
void Window::focusNext(bool) {}
void Window::repaint() {}
void Window::relayout() { needsLayout_ = true; }
void Window::paintAll(Graphics& g) { content_->paintAll(g); }
Comp* Window::hit(Point screen) { return content_->hit(screen); }
void Window::requestClose() {
  if (closeHandler_) closeHandler_->closed();
  else hide();
}

Ref<Frame> Frame::create(const Ref<String>& title, u32 style) { return Ref<Frame>(new Frame(nullptr, title, style)); }
Ref<Frame> Frame::create(const Ref<Frame>& parent, const Ref<String>& title, u32 style) {
  return Ref<Frame>(new Frame(parent.get(), title, style));
}
Ref<Dialog> Dialog::create(const Ref<Frame>& parent, const Ref<String>& title, u32 style) {
  return Ref<Dialog>(new Dialog(parent.get(), title, style));
}

Ref<WinTimer> WinTimer::create(u32 ms) { return Ref<WinTimer>(new WinTimer(ms)); }
WinTimer::~WinTimer() = default;
void WinTimer::start() { running_ = true; }
void WinTimer::stop() { running_ = false; }

App::App() = default;
Ref<App> App::getApp() {
  static Ref<App> app(new App());
  return app;
}
void App::lock() {}
void App::unlock() {}
int App::main(int (*entry)()) { return entry(); }
int App::run() { return 0; }
void App::quit(int) {}
bool App::isRunning() const { return false; }
void App::invokeLater(std::function<void()> f) { f(); }
Ref<EventNode> App::closeRequestListeners() {
  static Ref<EventNode> n = EventNode::create();
  return n;
}
Ref<Framebuffer> App::framebuffer() { return nullptr; }
u32 App::now() { return 0; }
std::vector<Ref<Window>> App::windows() { return {}; }
Window* App::activeWindow() { return nullptr; }
Backend* App::backend() { return nullptr; }
void App::setBackend(std::unique_ptr<Backend>) {}
void App::runUntilIdle() {}

}  // namespace Orvane14
