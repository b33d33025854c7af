#pragma once

#include <optional>
#include <span>

namespace corvane {

// One key of a key table: a USB HID usage of the Keyboard/Keypad page and the platform's code
// for the same key.
struct KeyMapping {
    int usage;
    int code;
};

// HID usage → macOS virtual key code.
std::span<const KeyMapping> macKeyTable();

// HID usage → Linux input event code (KEY_*). The X server numbers the same keys 8 higher.
std::span<const KeyMapping> linuxKeyTable();

// X11 key codes are the Linux input event codes shifted by this much (evdev keymaps).
inline constexpr int xKeyCodeOffset = 8;

// The code of the usage in the table, or none.
std::optional<int> lookupKey(std::span<const KeyMapping> table, int usage);

// The key code that "key" on `corvane/input` carries on the running platform for the usage:
// the macOS virtual key code on macOS, the X key code (Linux input event code + 8) on Linux.
std::optional<int> platformKey(int usage);

} // namespace corvane
