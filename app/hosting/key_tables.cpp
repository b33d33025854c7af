#include "hosting/key_tables.h"

#include <algorithm>
#include <array>

namespace corvane {

namespace {

// Which table the running platform uses. The only platform test of the key tables: both tables
// are always compiled and tested.
#if defined(__APPLE__)
constexpr bool runningOnMac = true;
#else
constexpr bool runningOnMac = false;
#endif

// Sorted by usage: lookups search it.
// clang-format off
constexpr std::array<KeyMapping, 107> macKeys{{
    // A to Z
    {4, 0}, {5, 11}, {6, 8}, {7, 2}, {8, 14}, {9, 3}, {10, 5}, {11, 4}, {12, 34}, {13, 38},
    {14, 40}, {15, 37}, {16, 46}, {17, 45}, {18, 31}, {19, 35}, {20, 12}, {21, 15}, {22, 1},
    {23, 17}, {24, 32}, {25, 9}, {26, 13}, {27, 7}, {28, 16}, {29, 6},
    // 1 to 9, 0
    {30, 18}, {31, 19}, {32, 20}, {33, 21}, {34, 23}, {35, 22}, {36, 26}, {37, 28}, {38, 25}, {39, 29},
    // Return, Escape, Backspace, Tab, Space
    {40, 36}, {41, 53}, {42, 51}, {43, 48}, {44, 49},
    // minus, equals, brackets, backslash
    {45, 27}, {46, 24}, {47, 33}, {48, 30}, {49, 42},
    // non-US hash (the same key as backslash), semicolon, quote, grave, comma, period, slash
    {50, 42}, {51, 41}, {52, 39}, {53, 50}, {54, 43}, {55, 47}, {56, 44},
    // Caps Lock
    {57, 57},
    // F1 to F12
    {58, 122}, {59, 120}, {60, 99}, {61, 118}, {62, 96}, {63, 97}, {64, 98}, {65, 100}, {66, 101},
    {67, 109}, {68, 103}, {69, 111},
    // Print Screen, Scroll Lock, Pause: a Mac keyboard has F13 to F15 in their place
    {70, 105}, {71, 107}, {72, 113},
    // Insert (Help), Home, Page Up, Delete Forward, End, Page Down
    {73, 114}, {74, 115}, {75, 116}, {76, 117}, {77, 119}, {78, 121},
    // Right, Left, Down, Up
    {79, 124}, {80, 123}, {81, 125}, {82, 126},
    // Num Lock (keypad Clear)
    {83, 71},
    // keypad divide, multiply, minus, plus, Enter
    {84, 75}, {85, 67}, {86, 78}, {87, 69}, {88, 76},
    // keypad 1 to 9, 0, decimal point
    {89, 83}, {90, 84}, {91, 85}, {92, 86}, {93, 87}, {94, 88}, {95, 89}, {96, 91}, {97, 92},
    {98, 82}, {99, 65},
    // non-US backslash, Application, keypad equals
    {100, 10}, {101, 110}, {103, 81},
    // left Control, Shift, Option, Command; right Control, Shift, Option, Command
    {224, 59}, {225, 56}, {226, 58}, {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
}};
// clang-format on

// The same usages as the Linux kernel's HID driver reports them (KEY_* of
// <linux/input-event-codes.h>).
// clang-format off
constexpr std::array<KeyMapping, 107> linuxKeys{{
    // A to Z
    {4, 30}, {5, 48}, {6, 46}, {7, 32}, {8, 18}, {9, 33}, {10, 34}, {11, 35}, {12, 23}, {13, 36},
    {14, 37}, {15, 38}, {16, 50}, {17, 49}, {18, 24}, {19, 25}, {20, 16}, {21, 19}, {22, 31},
    {23, 20}, {24, 22}, {25, 47}, {26, 17}, {27, 45}, {28, 21}, {29, 44},
    // 1 to 9, 0
    {30, 2}, {31, 3}, {32, 4}, {33, 5}, {34, 6}, {35, 7}, {36, 8}, {37, 9}, {38, 10}, {39, 11},
    // Enter, Esc, Backspace, Tab, Space
    {40, 28}, {41, 1}, {42, 14}, {43, 15}, {44, 57},
    // minus, equal, left brace, right brace, backslash
    {45, 12}, {46, 13}, {47, 26}, {48, 27}, {49, 43},
    // non-US hash (the kernel reports it as backslash), semicolon, apostrophe, grave, comma,
    // dot, slash
    {50, 43}, {51, 39}, {52, 40}, {53, 41}, {54, 51}, {55, 52}, {56, 53},
    // Caps Lock
    {57, 58},
    // F1 to F12
    {58, 59}, {59, 60}, {60, 61}, {61, 62}, {62, 63}, {63, 64}, {64, 65}, {65, 66}, {66, 67},
    {67, 68}, {68, 87}, {69, 88},
    // SysRq (Print Screen), Scroll Lock, Pause
    {70, 99}, {71, 70}, {72, 119},
    // Insert, Home, Page Up, Delete, End, Page Down
    {73, 110}, {74, 102}, {75, 104}, {76, 111}, {77, 107}, {78, 109},
    // Right, Left, Down, Up
    {79, 106}, {80, 105}, {81, 108}, {82, 103},
    // Num Lock
    {83, 69},
    // keypad slash, asterisk, minus, plus, Enter
    {84, 98}, {85, 55}, {86, 74}, {87, 78}, {88, 96},
    // keypad 1 to 9, 0, dot
    {89, 79}, {90, 80}, {91, 81}, {92, 75}, {93, 76}, {94, 77}, {95, 71}, {96, 72}, {97, 73},
    {98, 82}, {99, 83},
    // 102nd key (non-US backslash), Compose (Application), keypad equal
    {100, 86}, {101, 127}, {103, 117},
    // left Ctrl, Shift, Alt, Meta; right Ctrl, Shift, Alt, Meta
    {224, 29}, {225, 42}, {226, 56}, {227, 125}, {228, 97}, {229, 54}, {230, 100}, {231, 126},
}};
// clang-format on

} // namespace

std::span<const KeyMapping> macKeyTable() {
    return macKeys;
}

std::span<const KeyMapping> linuxKeyTable() {
    return linuxKeys;
}

std::optional<int> lookupKey(std::span<const KeyMapping> table, int usage) {
    const auto it = std::lower_bound(table.begin(), table.end(), usage,
                                     [](const KeyMapping& entry, int value) { return entry.usage < value; });
    if (it == table.end() || it->usage != usage)
        return std::nullopt;
    return it->code;
}

std::optional<int> platformKey(int usage) {
    if constexpr (runningOnMac)
        return lookupKey(macKeyTable(), usage);
    const auto code = lookupKey(linuxKeyTable(), usage);
    if (!code)
        return std::nullopt;
    return *code + xKeyCodeOffset;
}

std::optional<int> lookupUsage(std::span<const KeyMapping> table, int code) {
    // Tables are sorted by usage, so the first match is the lowest usage.
    const auto it = std::find_if(table.begin(), table.end(),
                                 [code](const KeyMapping& entry) { return entry.code == code; });
    if (it == table.end())
        return std::nullopt;
    return it->usage;
}

std::optional<quint32> hidUsageForXKeyCode(int xKeyCode) {
    const auto usage = lookupUsage(linuxKeyTable(), xKeyCode - xKeyCodeOffset);
    if (!usage)
        return std::nullopt;
    return (quint32(keyboardUsagePage) << 16) | quint32(*usage);
}

} // namespace corvane
