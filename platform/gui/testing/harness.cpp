/*
 * Feeds scripted input to the App through a HeadlessBackend and reads the outcome from its windows
 * and framebuffer. Each input call fills a HostEvent, stamps it with the back end's clock, queues
 * it and runs the loop until idle, so a test can check the effect as soon as the call returns. The
 * finders walk the trees of the shown windows, and centre() turns what they find into a screen
 * point for the pointer calls. The App comes from getApp() and is reset at both ends of a
 * harness's life, so two harnesses must not overlap.
 */
#include "platform/gui/testing/harness.h"

#include <cstdlib>
#include <filesystem>

namespace Orvane14 {

#ifndef VORTALY_ARTIFACTS_DEFAULT
#define VORTALY_ARTIFACTS_DEFAULT "build/test-artifacts/gui"
#endif

GuiHarness::GuiHarness() : app_(App::getApp()) {
  app_->reset();
  auto b = std::make_unique<HeadlessBackend>();
  // The plain pointer has to be taken before the move, since the App owns the back end from then
  // on.
  backend_ = b.get();
  app_->setBackend(std::move(b));
  runUntilIdle();
}

GuiHarness::~GuiHarness() { app_->reset(); }

namespace {
void walk(const Ref<Comp>& c, std::vector<Ref<Comp>>& out) {
  // A hidden container takes its whole subtree out of the search, even children that are visible
  // themselves.
  if (!c->isVisible()) return;
  out.push_back(c);
  if (auto* k = dynamic_cast<Container*>(c.get()))
    for (const Ref<Comp>& child : k->children()) walk(child, out);
}
}  // namespace

std::vector<Ref<Comp>> GuiHarness::all() {
  App::Guard g;
  std::vector<Ref<Comp>> out;
  std::vector<Ref<Window>> ws = app_->windows();
  for (size_t i = ws.size(); i-- > 0;) walk(ws[i]->content(), out);
  return out;
}

Ref<Comp> GuiHarness::findText(std::string_view text, size_t index) {
  for (const Ref<Comp>& c : all()) {
    Ref<String> t = c->text();
    // The index counts down on matches alone, because && stops before it for other texts; index 1
    // gives the second match.
    if (t && t->view() == text && index-- == 0) return c;
  }
  return nullptr;
}

Ref<Comp> GuiHarness::findClass(std::string_view name, size_t index) {
  for (const Ref<Comp>& c : all())
    if (name == c->className() && index-- == 0) return c;
  return nullptr;
}

Point GuiHarness::centre(const Comp& c) {
  const Rect r = c.screenBounds();
  return Point(r.l + r.width() / 2, r.t + r.height() / 2);
}

void GuiHarness::mouseEvent(u32 type, Point p, u32 button) {
  HostEvent e;
  e.kind = HostEvent::Kind::Mouse;
  e.mouseType = type;
  e.pos = p;
  e.button = button;
  e.timestamp = backend_->now();
  backend_->queue(e);
  runUntilIdle();
}

void GuiHarness::move(Point p) { mouseEvent(MouseEv::kMove, p, 0); }
void GuiHarness::press(Point p, u32 button) { mouseEvent(MouseEv::kPress, p, button); }
void GuiHarness::release(Point p, u32 button) { mouseEvent(MouseEv::kRelease, p, button); }

void GuiHarness::click(Point p) {
  move(p);
  press(p);
  release(p);
}

bool GuiHarness::click(const Ref<Comp>& c) {
  if (!c) return false;
  // The guard ends with this block, before click(p) runs the loop.
  Point p;
  {
    App::Guard g;
    p = centre(*c);
  }
  click(p);
  return true;
}

void GuiHarness::keyPress(HostKey k, HostMods m, u8 ch) { keyEvent(k, m, true, ch); }

void GuiHarness::keyRelease(HostKey k, HostMods m, u8 ch) { keyEvent(k, m, false, ch); }

void GuiHarness::keyEvent(HostKey k, HostMods m, bool pressed, u8 ch) {
  HostEvent e;
  e.kind = HostEvent::Kind::Key;
  e.key = k;
  e.mods = m;
  e.pressed = pressed;
  e.ch = ch;
  e.timestamp = backend_->now();
  backend_->queue(e);
  runUntilIdle();
}

void GuiHarness::key(HostKey k, HostMods m, u8 ch) {
  keyPress(k, m, ch);
  keyRelease(k, m);  // a release types nothing
}

void GuiHarness::type(std::string_view latin1) {
  for (const char c : latin1) {
    const u8 ch = u8(c);
    switch (ch) {
      case '\t': key(HostKey::Tab); break;
      case '\n':
      case '\r': key(HostKey::Enter); break;
      case '\b': key(HostKey::Backspace); break;
      case ' ': key(HostKey::Space, {}, ' '); break;
      default: {
        HostMods m;
        m.shiftLeft = (ch >= 'A' && ch <= 'Z');
        key(HostKey::Other, m, ch);
      }
    }
  }
}

void GuiHarness::closeBox() {
  HostEvent e;
  e.kind = HostEvent::Kind::Close;
  e.timestamp = backend_->now();
  backend_->queue(e);
  runUntilIdle();
}

void GuiHarness::advance(u32 ms) {
  // Pending events run first, so timers they start count in the first step.
  runUntilIdle();
  while (ms > 0) {
    s64 next;
    {
      App::Guard g;
      next = app_->msToNextTimer();
    }
    // With 1000 ms to go and a timer due in 300, the steps are 300 and then the rest. A next of
    // zero or less takes the whole rest at once, so the loop cannot spin on empty steps.
    const u32 stepMs = (next <= 0 || next > s64(ms)) ? ms : u32(next);
    backend_->advance(stepMs);
    ms -= stepMs;
    runUntilIdle();
  }
}

void GuiHarness::runUntilIdle() { app_->runUntilIdle(); }

u32 GuiHarness::pixel(Point p) {
  App::Guard g;
  return app_->framebuffer()->pixel(p.x, p.y);
}

std::string GuiHarness::artifactsDir() {
  const char* env = std::getenv("VORTALY_ARTIFACTS");
  // An empty variable counts as unset.
  return env && *env ? std::string(env) : std::string(VORTALY_ARTIFACTS_DEFAULT);
}

std::string GuiHarness::snapshot(const std::string& name) {
  runUntilIdle();
  const std::string dir = artifactsDir();
  std::error_code ec;
  // The error code keeps this call from throwing; a folder that could not be made shows up as a
  // failed savePng and an empty path.
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/" + name + ".png";
  App::Guard g;
  return app_->framebuffer()->savePng(path) ? path : std::string();
}

}  // namespace Orvane14
