#pragma once

#include <linux/input-event-codes.h>

#include <algorithm>
#include <iterator>

namespace corvane::native {

// The modifier keys whose state the injectors keep, as Linux input event codes: the left and right
// Control, Shift, Alt and Super keys. Caps Lock and Num Lock toggle a state of their own and are
// ordinary keys here.
constexpr bool isModifierKeyCode(int code) {
    constexpr int modifiers[] = {KEY_LEFTCTRL,  KEY_LEFTSHIFT,  KEY_LEFTALT,  KEY_LEFTMETA,
                                 KEY_RIGHTCTRL, KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_RIGHTMETA};
    return std::find(std::begin(modifiers), std::end(modifiers), code) != std::end(modifiers);
}

// The key sym that types a Unicode code point (X11 and xkbcommon share them); 0 for control
// characters that are not typed. Line breaks and tabs are their keys.
constexpr unsigned long keySymFor(char32_t codePoint) {
    constexpr unsigned long returnSym = 0xff0d;
    constexpr unsigned long tabSym = 0xff09;
    switch (codePoint) {
    case U'\n':
    case U'\r':
        return returnSym;
    case U'\t':
        return tabSym;
    default:
        break;
    }
    if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0) || codePoint > 0x10ffff)
        return 0;
    // Latin-1 key syms equal their code points; every other character has a Unicode key sym.
    if (codePoint <= 0xff)
        return codePoint;
    return 0x01000000 | codePoint;
}

} // namespace corvane::native
