// Mouse and keyboard events as views receive them, and pointer shapes.
#pragma once

#include <cstdint>
#include <string>

#include "tc/ui/geometry.hpp"

namespace tc::ui {

namespace modifier {
inline constexpr unsigned shift = 1u << 0;
inline constexpr unsigned control = 1u << 1;
inline constexpr unsigned alt = 1u << 2;
inline constexpr unsigned super = 1u << 3;
}  // namespace modifier

enum class MouseButton { None, Left, Middle, Right };

struct MouseEvent {
  enum class Kind { Move, Down, Up, Leave, Wheel };
  Kind kind = Kind::Move;
  Point position;  // in the receiving view's coordinates
  MouseButton button = MouseButton::None;
  unsigned modifiers = 0;
  int clicks = 1;       // 2 for the second press of a double click
  int wheel_delta = 0;  // in units of 120 per notch; positive scrolls up (away from the user)
};

// The keys the windows react to; everything else is Key::Other (its text, if
// any, still arrives with the event).
enum class Key {
  Other,
  Enter,
  Escape,
  Tab,
  Backspace,
  Delete,
  Insert,
  Space,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Plus,           // "=" / "+" of the main keyboard
  Minus,          // "-" of the main keyboard
  KeypadAdd,
  KeypadSubtract,
  KeypadDigit0,   // keypad digits follow in order
  KeypadDigit1, KeypadDigit2, KeypadDigit3, KeypadDigit4,
  KeypadDigit5, KeypadDigit6, KeypadDigit7, KeypadDigit8, KeypadDigit9,
  ContextMenu,
  BrowserBack,
  BrowserForward,
  CapsLock,
  Shift,
  Control,
  Alt,
};

struct KeyEvent {
  Key key = Key::Other;
  unsigned modifiers = 0;
  bool repeat = false;
  std::string text;  // the characters the key types (UTF-8), empty for none
  bool caps_lock = false;
};

// Letters and digits in order: letter_key(0) is A.
inline Key letter_key(int index) { return static_cast<Key>(static_cast<int>(Key::A) + index); }
inline Key digit_key(int digit) { return static_cast<Key>(static_cast<int>(Key::Digit0) + digit); }

enum class Cursor { Default, Pointer, Text, Move, ResizeHorizontal, ResizeVertical, Wait, NotAllowed };

// Edges and corners a window can be resized from.
enum class WindowEdge { Left, Right, Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight };

}  // namespace tc::ui
