// Keyboard layouts and the key codes the program sees.
//
// A back end reports keys as host keys (what was pressed, which modifiers
// were down, the Latin-1 character it types); `translateKey` turns them into
// the program's codes and modifier word, the same for every back end.
#pragma once

#include "platform/core/string.h"

namespace Orvane14 {

struct Keyboard {
  // Accepts a keyboard layout and changes nothing: keys arrive already
  // laid out by the host. True when the path names a map at all.
  static bool loadMap(const Ref<String>& path);
};

// The program's key codes.
namespace key {
inline constexpr u32 kEscape = 1, kF1 = 2, kF2 = 5, kEnter = 41, kSpace = 0x47;
inline constexpr u32 kUp = 0x55, kLeft = 0x56, kDown = 0x57, kRight = 0x58;
inline constexpr u32 kPlus = 0x60, kMinus = 0x5c;
inline constexpr u32 kDelete = 82, kKeypadDelete = 105;
// Keys the toolkit itself uses; the program never asks for them.
inline constexpr u32 kTab = 16, kBackspace = 15, kHome = 0x59, kEnd = 0x5a, kPageUp = 0x5b, kPageDown = 0x5d;
inline constexpr u32 kOther = 0;  // a key with no code of its own: only its character counts
}  // namespace key

// The modifier word: one bit per key, left and right apart.
namespace mod {
inline constexpr u32 kShiftLeft = 0x1, kShiftRight = 0x2;
inline constexpr u32 kCtrlLeft = 0x10, kCtrlRight = 0x20;
inline constexpr u32 kAltLeft = 0x80, kAltRight = 0x100;
inline constexpr u32 kShift = kShiftLeft | kShiftRight, kCtrl = kCtrlLeft | kCtrlRight, kAlt = kAltLeft | kAltRight;
}  // namespace mod

// What a back end saw.
enum class HostKey : u8 {
  Other,  // only its character matters
  Escape, F1, F2, Enter, KeypadEnter, Space, Up, Left, Down, Right, Plus, KeypadPlus, Minus, KeypadMinus,
  Delete, KeypadDelete, Tab, Backspace, Home, End, PageUp, PageDown,
};
struct HostMods {
  bool shiftLeft = false, shiftRight = false, ctrlLeft = false, ctrlRight = false, altLeft = false, altRight = false;
};

struct KeyCode {
  u32 code = key::kOther;
  u32 modifiers = 0;
};
KeyCode translateKey(HostKey k, const HostMods& m);

}  // namespace Orvane14
