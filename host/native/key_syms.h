#pragma once

namespace corvane::native {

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
