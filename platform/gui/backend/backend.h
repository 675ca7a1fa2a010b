// What shows the framebuffer and delivers the user's input: SDL on a
// display, or headless for tests.
#pragma once

#include <memory>
#include <string>

#include "platform/gui/geometry.h"
#include "platform/gui/graphic.h"
#include "platform/gui/input.h"

namespace Orvane14 {

struct HostEvent {
  enum class Kind : u8 { None, Key, Mouse, Close, Wake };
  Kind kind = Kind::None;
  // Key: a press or release; `ch` the Latin-1 character it types (0 none),
  // given with the press only: a release types nothing.
  HostKey key = HostKey::Other;
  HostMods mods;
  bool pressed = false;
  u8 ch = 0;
  // Mouse: MouseEv::kPress, kRelease or kMove at a framebuffer position.
  u32 mouseType = 0;
  Point pos;
  u32 button = 0;
  u32 timestamp = 0;  // of the back end's clock
};

class Backend {
 public:
  virtual ~Backend() = default;
  // False when there is nothing to show the window on; `failure` then
  // says why in one line.
  virtual bool open() = 0;
  virtual std::string failure() const { return {}; }
  // Shows the framebuffer (the part `dirty` at least).
  virtual void present(const Framebuffer& fb, const Rect& dirty) = 0;
  // Waits up to `timeoutMs` for input (0: only looks); false when none
  // came. A wake ends it with an event of kind Wake.
  virtual bool waitEvent(u32 timeoutMs, HostEvent* out) = 0;
  // Ends a wait early; safe from any thread. A wake that comes while the
  // loop is not waiting ends its next wait, so that none is lost.
  virtual void wake() = 0;
  virtual u32 now() = 0;
  virtual void close() = 0;
  // True for the back end that shows nothing (tests).
  virtual bool isHeadless() const { return false; }
};

std::unique_ptr<Backend> createHeadlessBackend();
// Full screen when `fullscreen`; 640×480 scaled by whole numbers otherwise.
std::unique_ptr<Backend> createSdlBackend(bool fullscreen);

}  // namespace Orvane14
