/*
 * Turns a back end's key report into the program's key code and modifier word, and answers
 * requests for keyboard layouts. Translation keeps no state: the code depends only on the key, the
 * modifiers only on the flags.
 */
#include "platform/gui/input.h"

#include "platform/gui/graphic.h"

namespace Orvane14 {

bool Keyboard::loadMap(const Ref<String>& path) {
  // Recorded before the check, so a null or empty path also appears in the request list; no layout
  // is read.
  recordGraphicRequest(path);
  return path && !path->isEmpty();
}

KeyCode translateKey(HostKey k, const HostMods& m) {
  KeyCode out;
  // Keypad Enter, Plus and Minus share the main keys' codes, while keypad Delete keeps its own.
  switch (k) {
    case HostKey::Other: out.code = key::kOther; break;
    case HostKey::Escape: out.code = key::kEscape; break;
    case HostKey::F1: out.code = key::kF1; break;
    case HostKey::F2: out.code = key::kF2; break;
    case HostKey::Enter:
    case HostKey::KeypadEnter: out.code = key::kEnter; break;
    case HostKey::Space: out.code = key::kSpace; break;
    case HostKey::Up: out.code = key::kUp; break;
    case HostKey::Left: out.code = key::kLeft; break;
    case HostKey::Down: out.code = key::kDown; break;
    case HostKey::Right: out.code = key::kRight; break;
    case HostKey::Plus:
    case HostKey::KeypadPlus: out.code = key::kPlus; break;
    case HostKey::Minus:
    case HostKey::KeypadMinus: out.code = key::kMinus; break;
    case HostKey::Delete: out.code = key::kDelete; break;
    case HostKey::KeypadDelete: out.code = key::kKeypadDelete; break;
    case HostKey::Tab: out.code = key::kTab; break;
    case HostKey::Backspace: out.code = key::kBackspace; break;
    case HostKey::Home: out.code = key::kHome; break;
    case HostKey::End: out.code = key::kEnd; break;
    case HostKey::PageUp: out.code = key::kPageUp; break;
    case HostKey::PageDown: out.code = key::kPageDown; break;
  }
  // Each flag sets its own bit, so combinations survive: left Shift with right Alt gives 0x1 |
  // 0x100 = 0x101.
  if (m.shiftLeft) out.modifiers |= mod::kShiftLeft;
  if (m.shiftRight) out.modifiers |= mod::kShiftRight;
  if (m.ctrlLeft) out.modifiers |= mod::kCtrlLeft;
  if (m.ctrlRight) out.modifiers |= mod::kCtrlRight;
  if (m.altLeft) out.modifiers |= mod::kAltLeft;
  if (m.altRight) out.modifiers |= mod::kAltRight;
  return out;
}

}  // namespace Orvane14
