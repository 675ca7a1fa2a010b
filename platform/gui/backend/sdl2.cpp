// The back end that shows the framebuffer in a window (or the full screen)
// through SDL2 and turns the user's keys and mouse into host events.
//
// The 640×480 framebuffer is the renderer's logical size with whole-number
// scaling, so pixels stay sharp and SDL maps mouse positions back into
// framebuffer pixels; a window resized to a size that is no multiple shows
// the picture letterboxed in its middle.
#include <SDL.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/core/sys.h"
#include "platform/gui/backend/backend.h"
#include "platform/gui/event.h"

namespace Orvane14 {

namespace {

constexpr int kWidth = Framebuffer::kWidth, kHeight = Framebuffer::kHeight;
// Room a window manager's title bar and frame take around a window: the
// window is shown at 2× only where the desktop's usable area holds
// 1280×960 and that much more below the top.
constexpr int kDecorationHeight = 40;

// The host key SDL's key stands for; Other when only its character counts.
// The keypad's keys move and delete with Num Lock off and type digits with
// it on (the digits then arrive as text).
HostKey hostKeyOf(const SDL_Keysym& k) {
  const bool numLock = (k.mod & KMOD_NUM) != 0;
  switch (k.sym) {
    case SDLK_ESCAPE: return HostKey::Escape;
    case SDLK_F1: return HostKey::F1;
    case SDLK_F2: return HostKey::F2;
    case SDLK_RETURN: return HostKey::Enter;
    case SDLK_KP_ENTER: return HostKey::KeypadEnter;
    case SDLK_SPACE: return HostKey::Space;
    case SDLK_UP: return HostKey::Up;
    case SDLK_LEFT: return HostKey::Left;
    case SDLK_DOWN: return HostKey::Down;
    case SDLK_RIGHT: return HostKey::Right;
    case SDLK_PLUS: return HostKey::Plus;
    case SDLK_KP_PLUS: return HostKey::KeypadPlus;
    case SDLK_MINUS: return HostKey::Minus;
    case SDLK_KP_MINUS: return HostKey::KeypadMinus;
    case SDLK_DELETE: return HostKey::Delete;
    case SDLK_TAB: return HostKey::Tab;
    case SDLK_BACKSPACE: return HostKey::Backspace;
    case SDLK_HOME: return HostKey::Home;
    case SDLK_END: return HostKey::End;
    case SDLK_PAGEUP: return HostKey::PageUp;
    case SDLK_PAGEDOWN: return HostKey::PageDown;
    default: break;
  }
  if (numLock) return HostKey::Other;
  switch (k.sym) {
    case SDLK_KP_PERIOD: return HostKey::KeypadDelete;
    case SDLK_KP_8: return HostKey::Up;
    case SDLK_KP_4: return HostKey::Left;
    case SDLK_KP_2: return HostKey::Down;
    case SDLK_KP_6: return HostKey::Right;
    case SDLK_KP_7: return HostKey::Home;
    case SDLK_KP_1: return HostKey::End;
    case SDLK_KP_9: return HostKey::PageUp;
    case SDLK_KP_3: return HostKey::PageDown;
    default: return HostKey::Other;
  }
}

bool isModifierKey(SDL_Keycode sym) {
  switch (sym) {
    case SDLK_LSHIFT: case SDLK_RSHIFT: case SDLK_LCTRL: case SDLK_RCTRL: case SDLK_LALT: case SDLK_RALT:
    case SDLK_LGUI: case SDLK_RGUI: case SDLK_MODE: case SDLK_CAPSLOCK: case SDLK_NUMLOCKCLEAR:
    case SDLK_SCROLLLOCK:
      return true;
    default:
      return false;
  }
}

HostMods hostModsOf(u16 m) {
  HostMods out;
  out.shiftLeft = (m & KMOD_LSHIFT) != 0;
  out.shiftRight = (m & KMOD_RSHIFT) != 0;
  out.ctrlLeft = (m & KMOD_LCTRL) != 0;
  out.ctrlRight = (m & KMOD_RCTRL) != 0;
  out.altLeft = (m & KMOD_LALT) != 0;
  out.altRight = (m & KMOD_RALT) != 0;
  return out;
}

// The first character of SDL's UTF-8 text as Latin-1; 0 when it is none
// (a character above 0xFF, or text that is no UTF-8).
u8 latin1Of(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (s[0] < 0x80) return s[0];
  // Latin-1 above 0x7F is two bytes: 110000xx 10xxxxxx.
  if ((s[0] & 0xFE) == 0xC2 && (s[1] & 0xC0) == 0x80) return u8(((s[0] & 0x03) << 6) | (s[1] & 0x3F));
  return 0;
}

class SdlBackend final : public Backend {
 public:
  explicit SdlBackend(bool fullscreen) : fullscreen_(fullscreen) {}
  ~SdlBackend() override { close(); }

  bool open() override {
    if (window_) return true;
    // The layer handles SIGINT, SIGTERM and SIGHUP itself (the close
    // request); SDL must not take them over.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The display window's close box is a close request, never an end.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (!startVideo()) return false;
    initialised_ = true;
    wakeType_ = SDL_RegisterEvents(1);
    if (wakeType_ == u32(-1)) return fail("SDL has no room for the wake-up event");

    const int scale = fullscreen_ ? 1 : chooseScale();
    const u32 flags = fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_RESIZABLE;
    window_ = SDL_CreateWindow("vortaly", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth * scale,
                               kHeight * scale, flags);
    if (!window_) return fail("no window could be opened on the display");
    if (!fullscreen_) SDL_SetWindowMinimumSize(window_, kWidth, kHeight);
    // No waiting for the screen's refresh: the loop draws with the GUI lock
    // held, and only when something changed.
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (!renderer_) return fail("no renderer for the window");
    if (SDL_RenderSetLogicalSize(renderer_, kWidth, kHeight) != 0 ||
        SDL_RenderSetIntegerScale(renderer_, SDL_TRUE) != 0)
      return fail("the window cannot be scaled");
    // The framebuffer's pixels are 0x..RRGGBB; their top byte means nothing.
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
    if (!texture_) return fail("no texture for the framebuffer");
    SDL_StartTextInput();
    {
      std::lock_guard<std::mutex> g(wakeMutex_);
      open_ = true;
    }
    return true;
  }

  std::string failure() const override { return failure_; }

  void present(const Framebuffer& fb, const Rect& dirty) override {
    if (!texture_) return;
    const Rect r = dirty.intersect(fb.bounds());
    if (!r.isEmpty() && fb.width() == kWidth && fb.height() == kHeight) {
      SDL_Rect area{r.l, r.t, r.width(), r.height()};
      const u32* first = fb.pixels() + size_t(r.t) * size_t(kWidth) + size_t(r.l);
      SDL_UpdateTexture(texture_, &area, first, int(kWidth * sizeof(u32)));
    }
    show();
  }

  bool waitEvent(u32 timeoutMs, HostEvent* out) override {
    if (!window_) return false;
    const u32 start = SDL_GetTicks();
    for (;;) {
      if (!pending_.empty()) {
        *out = pending_.front();
        pending_.pop_front();
        return true;
      }
      // Events that mean nothing to the program (a window exposed, a
      // modifier pressed) do not end the wait.
      const u32 spent = SDL_GetTicks() - start;
      const int left = spent >= timeoutMs ? 0 : int(timeoutMs - spent);
      SDL_Event e;
      if (!(left == 0 ? SDL_PollEvent(&e) : SDL_WaitEventTimeout(&e, left))) return false;
      translate(e);
    }
  }

  void wake() override {
    std::lock_guard<std::mutex> g(wakeMutex_);
    if (!open_ || wakePending_) return;
    SDL_Event e{};
    e.type = wakeType_;
    if (SDL_PushEvent(&e) > 0) wakePending_ = true;
  }

  u32 now() override { return Sys::info(Sys::kTick); }

  void close() override {
    {
      std::lock_guard<std::mutex> g(wakeMutex_);
      open_ = false;
    }
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    if (initialised_) SDL_Quit();
    initialised_ = false;
    pending_.clear();
    pressed_.clear();
    mouseDown_ = false;
  }

 private:
  bool fail(const char* what) {
    failure_ = std::string(what) + ": " + SDL_GetError();
    close();
    return false;
  }

  // SDL falls back to drivers that show nothing (offscreen, dummy); they
  // are no display. Wayland is tried only where it could answer: without
  // XDG_RUNTIME_DIR its library prints a complaint of its own.
  bool startVideo() {
    const auto nothingShown = [](const char* d) {
      return d && (SDL_strcmp(d, "offscreen") == 0 || SDL_strcmp(d, "dummy") == 0 || SDL_strcmp(d, "evdev") == 0);
    };
    std::string why;
    if (SDL_getenv("SDL_VIDEODRIVER")) {
      if (SDL_Init(SDL_INIT_VIDEO) == 0) {
        if (!nothingShown(SDL_GetCurrentVideoDriver())) return true;
        SDL_Quit();
        why = "the chosen video driver shows nothing";
      } else {
        why = SDL_GetError();
      }
    } else {
      for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const char* d = SDL_GetVideoDriver(i);
        if (nothingShown(d)) continue;
        if (SDL_strcmp(d, "wayland") == 0 && !SDL_getenv("XDG_RUNTIME_DIR")) continue;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, d);
        if (SDL_Init(SDL_INIT_VIDEO) == 0) return true;
        if (why.empty()) why = std::string(d) + ": " + SDL_GetError();
      }
      SDL_SetHint(SDL_HINT_VIDEODRIVER, nullptr);
    }
    if (SDL_getenv("DISPLAY") == nullptr && SDL_getenv("WAYLAND_DISPLAY") == nullptr) why = "DISPLAY is not set";
    failure_ = "no display to show the window on (" + (why.empty() ? std::string("no video driver") : why) + ")";
    return false;
  }

  // 2× where the desktop holds a window of 1280×960 with its title bar and
  // frame, 1× otherwise.
  static int chooseScale() {
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return 1;
    return usable.w >= 2 * kWidth && usable.h >= 2 * kHeight + kDecorationHeight ? 2 : 1;
  }

  void show() {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
  }

  HostEvent keyEvent(HostKey k, const HostMods& m, bool pressed, u8 ch) {
    HostEvent h;
    h.kind = HostEvent::Kind::Key;
    h.key = k;
    h.mods = m;
    h.pressed = pressed;
    h.ch = ch;
    h.timestamp = now();
    return h;
  }

  // The text SDL sends after a key's press belongs to that press: the
  // toolkit sees one press (with its character) and one release per
  // keystroke.
  u8 textFollowing() {
    SDL_PumpEvents();
    SDL_Event next;
    if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1 ||
        next.type != SDL_TEXTINPUT)
      return 0;
    SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
    return latin1Of(next.text.text);
  }

  void translate(const SDL_Event& e) {
    if (e.type == wakeType_) {
      {
        std::lock_guard<std::mutex> g(wakeMutex_);
        wakePending_ = false;
      }
      HostEvent h;
      h.kind = HostEvent::Kind::Wake;
      h.timestamp = now();
      pending_.push_back(h);
      return;
    }
    switch (e.type) {
      case SDL_KEYDOWN: {
        const SDL_Keysym& k = e.key.keysym;
        if (isModifierKey(k.sym)) return;
        const u8 ch = textFollowing();
        HostKey hk = hostKeyOf(k);
        // '+' and '-' are where the layout puts them.
        if (hk == HostKey::Other && ch == '+') hk = HostKey::Plus;
        if (hk == HostKey::Other && ch == '-') hk = HostKey::Minus;
        const HostMods m = hostModsOf(k.mod);
        auto held = pressed_.find(k.scancode);
        // A held key repeats as keystrokes of their own.
        if (held != pressed_.end()) pending_.push_back(keyEvent(held->second, m, false, 0));
        if (hk == HostKey::Other && ch == 0) {
          if (held != pressed_.end()) pressed_.erase(held);
          return;  // no code and no character: nothing for the program
        }
        pressed_[k.scancode] = hk;
        pending_.push_back(keyEvent(hk, m, true, ch));
        return;
      }
      case SDL_KEYUP: {
        auto held = pressed_.find(e.key.keysym.scancode);
        if (held == pressed_.end()) return;
        pending_.push_back(keyEvent(held->second, hostModsOf(e.key.keysym.mod), false, 0));
        pressed_.erase(held);
        return;
      }
      case SDL_TEXTINPUT: {
        // Text with no key of its own (an input method's): a keystroke.
        const u8 ch = latin1Of(e.text.text);
        if (ch == 0) return;
        const HostMods m = hostModsOf(u16(SDL_GetModState()));
        pending_.push_back(keyEvent(HostKey::Other, m, true, ch));
        pending_.push_back(keyEvent(HostKey::Other, m, false, 0));
        return;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        if (e.button.button != SDL_BUTTON_LEFT || e.button.which == SDL_TOUCH_MOUSEID) return;
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        const Point p(e.button.x, e.button.y);
        // A press on the letterbox's bars is outside the screen; a release
        // there still ends what a press began.
        if (down ? !inside(p) : !mouseDown_) return;
        mouseDown_ = down;
        pending_.push_back(mouseEvent(down ? MouseEv::kPress : MouseEv::kRelease, clamp(p)));
        return;
      }
      case SDL_MOUSEMOTION:
        if (e.motion.which == SDL_TOUCH_MOUSEID) return;
        pending_.push_back(mouseEvent(MouseEv::kMove, clamp(Point(e.motion.x, e.motion.y))));
        return;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
          closeEvent();
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          show();
        }
        return;
      case SDL_QUIT:
        closeEvent();
        return;
      default:
        return;
    }
  }

  void closeEvent() {
    HostEvent h;
    h.kind = HostEvent::Kind::Close;
    h.timestamp = now();
    pending_.push_back(h);
  }

  HostEvent mouseEvent(u32 type, Point p) {
    HostEvent h;
    h.kind = HostEvent::Kind::Mouse;
    h.mouseType = type;
    h.pos = p;
    h.button = 0;
    h.timestamp = now();
    return h;
  }

  static bool inside(Point p) { return p.x >= 0 && p.y >= 0 && p.x < kWidth && p.y < kHeight; }
  static Point clamp(Point p) {
    return Point(p.x < 0 ? 0 : p.x >= kWidth ? kWidth - 1 : p.x, p.y < 0 ? 0 : p.y >= kHeight ? kHeight - 1 : p.y);
  }

  const bool fullscreen_;
  bool initialised_ = false;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  u32 wakeType_ = 0;
  std::string failure_;
  std::deque<HostEvent> pending_;
  std::unordered_map<int, HostKey> pressed_;  // by scancode
  bool mouseDown_ = false;
  std::mutex wakeMutex_;
  bool open_ = false, wakePending_ = false;  // under wakeMutex_
};

}  // namespace

std::unique_ptr<Backend> createSdlBackend(bool fullscreen) { return std::make_unique<SdlBackend>(fullscreen); }

}  // namespace Orvane14
