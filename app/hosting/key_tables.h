#pragma once

#include <QtGlobal>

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

// The inverse of a table: the usage of a platform code. Where two usages share a code (non-US
// hash and backslash are one key to Linux) the lower usage wins, so every code has one usage.
std::optional<int> lookupUsage(std::span<const KeyMapping> table, int code);

// The HID usage page of keyboards and keypads.
inline constexpr int keyboardUsagePage = 0x07;

// The physical key of an X key event (Linux input event code + 8) as a full HID usage: the page
// in the upper 16 bits, the usage in the lower 16. Keys outside the table (media and system
// keys, unknown codes) have none.
std::optional<quint32> hidUsageForXKeyCode(int xKeyCode);

} // namespace corvane
