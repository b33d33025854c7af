/*
 * Pins down the two keyboard tables, which translate USB HID usages into macOS and Linux key
 * codes. Expected contents are written out here a second time and compared with the real table as
 * a whole, then usages are looked up one by one to check hits and misses. A further test holds
 * both tables to the same set of usages, and the last one checks the platform lookup on Linux. No
 * state is shared, so the tests can run in any order.
 */
#include "hosting/key_tables.h"

#include <QTest>

#include <linux/input-event-codes.h>

#include <map>

using namespace corvane;

namespace {

// A usage listed twice keeps its first code, because emplace does not overwrite. The duplicate
// would be hidden here, so the tests also compare the size of the table itself with 107.
std::map<int, int> asMap(std::span<const KeyMapping> table) {
    std::map<int, int> map;
    for (const KeyMapping& entry : table)
        map.emplace(entry.usage, entry.code);
    return map;
}

// Adds consecutive usages from `first` with the given codes.
void addRun(std::map<int, int>& map, int first, std::initializer_list<int> codes) {
    // The start is a copy that moves up by one per code: 45 with {27, 24, 33, 30, 42} fills 45 to
    // 49. Overlapping runs would drop the later code and leave the map short of 107.
    for (const int code : codes)
        map.emplace(first++, code);
}

} // namespace

class TestKeyTables : public QObject {
    Q_OBJECT

private slots:
    void macTable() {
        std::map<int, int> expected;
        // Usage 4 maps to code 0, a real key on macOS. A lookup therefore cannot use 0 to mean
        // "not found", which is why the result is an optional.
        addRun(expected, 4, {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                             45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6});
        addRun(expected, 30, {18, 19, 20, 21, 23, 22, 26, 28, 25, 29});
        addRun(expected, 40, {36, 53, 51, 48, 49});
        addRun(expected, 45, {27, 24, 33, 30, 42});
        // Usage 50 gets code 42, as 49 does above, so the table cannot be inverted into one usage
        // per code.
        addRun(expected, 50, {42, 41, 39, 50, 43, 47, 44});
        addRun(expected, 57, {57});
        addRun(expected, 58, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111});
        addRun(expected, 70, {105, 107, 113});
        addRun(expected, 73, {114, 115, 116, 117, 119, 121});
        addRun(expected, 79, {124, 123, 125, 126});
        addRun(expected, 83, {71});
        addRun(expected, 84, {75, 67, 78, 69, 76});
        addRun(expected, 89, {83, 84, 85, 86, 87, 88, 89, 91, 92, 82, 65});
        addRun(expected, 100, {10, 110});
        addRun(expected, 103, {81});
        addRun(expected, 224, {59, 56, 58, 55, 62, 60, 61, 54});
        // Guards the expectation itself: 4 to 101 are 98 usages, 103 is one more and 224 to 231
        // are eight, 107 together.
        QCOMPARE(expected.size(), size_t(107));

        QCOMPARE(macKeyTable().size(), size_t(107));
        QCOMPARE(asMap(macKeyTable()), expected);
        // The range starts below zero and runs past the last usage, 231, so the gaps and both
        // outer ends must come back empty as well.
        for (int usage = -1; usage < 300; ++usage) {
            const auto code = lookupKey(macKeyTable(), usage);
            const auto it = expected.find(usage);
            QCOMPARE(code.has_value(), it != expected.end());
            if (code)
                QCOMPARE(*code, it->second);
        }
    }

    void linuxTable() {
        const std::map<int, int> expected{
            {4, KEY_A},           {5, KEY_B},           {6, KEY_C},
            {7, KEY_D},           {8, KEY_E},           {9, KEY_F},
            {10, KEY_G},          {11, KEY_H},          {12, KEY_I},
            {13, KEY_J},          {14, KEY_K},          {15, KEY_L},
            {16, KEY_M},          {17, KEY_N},          {18, KEY_O},
            {19, KEY_P},          {20, KEY_Q},          {21, KEY_R},
            {22, KEY_S},          {23, KEY_T},          {24, KEY_U},
            {25, KEY_V},          {26, KEY_W},          {27, KEY_X},
            {28, KEY_Y},          {29, KEY_Z},          {30, KEY_1},
            {31, KEY_2},          {32, KEY_3},          {33, KEY_4},
            {34, KEY_5},          {35, KEY_6},          {36, KEY_7},
            {37, KEY_8},          {38, KEY_9},          {39, KEY_0},
            {40, KEY_ENTER},      {41, KEY_ESC},        {42, KEY_BACKSPACE},
            {43, KEY_TAB},        {44, KEY_SPACE},      {45, KEY_MINUS},
            {46, KEY_EQUAL},      {47, KEY_LEFTBRACE},  {48, KEY_RIGHTBRACE},
            {49, KEY_BACKSLASH},  {50, KEY_BACKSLASH},  {51, KEY_SEMICOLON},
            {52, KEY_APOSTROPHE}, {53, KEY_GRAVE},      {54, KEY_COMMA},
            {55, KEY_DOT},        {56, KEY_SLASH},      {57, KEY_CAPSLOCK},
            {58, KEY_F1},         {59, KEY_F2},         {60, KEY_F3},
            {61, KEY_F4},         {62, KEY_F5},         {63, KEY_F6},
            {64, KEY_F7},         {65, KEY_F8},         {66, KEY_F9},
            {67, KEY_F10},        {68, KEY_F11},        {69, KEY_F12},
            {70, KEY_SYSRQ},      {71, KEY_SCROLLLOCK}, {72, KEY_PAUSE},
            {73, KEY_INSERT},     {74, KEY_HOME},       {75, KEY_PAGEUP},
            {76, KEY_DELETE},     {77, KEY_END},        {78, KEY_PAGEDOWN},
            {79, KEY_RIGHT},      {80, KEY_LEFT},       {81, KEY_DOWN},
            {82, KEY_UP},         {83, KEY_NUMLOCK},    {84, KEY_KPSLASH},
            {85, KEY_KPASTERISK}, {86, KEY_KPMINUS},    {87, KEY_KPPLUS},
            {88, KEY_KPENTER},    {89, KEY_KP1},        {90, KEY_KP2},
            {91, KEY_KP3},        {92, KEY_KP4},        {93, KEY_KP5},
            {94, KEY_KP6},        {95, KEY_KP7},        {96, KEY_KP8},
            {97, KEY_KP9},        {98, KEY_KP0},        {99, KEY_KPDOT},
            {100, KEY_102ND},     {101, KEY_COMPOSE},   {103, KEY_KPEQUAL},
            {224, KEY_LEFTCTRL},  {225, KEY_LEFTSHIFT}, {226, KEY_LEFTALT},
            {227, KEY_LEFTMETA},  {228, KEY_RIGHTCTRL}, {229, KEY_RIGHTSHIFT},
            {230, KEY_RIGHTALT},  {231, KEY_RIGHTMETA},
        };
        QCOMPARE(expected.size(), size_t(107));
        QCOMPARE(linuxKeyTable().size(), size_t(107));
        QCOMPARE(asMap(linuxKeyTable()), expected);
    }

    void tablesCoverTheSameUsages() {
        // A key the viewer can send reaches the host on either platform, or on neither.
        for (int usage = -1; usage < 300; ++usage)
            QCOMPARE(lookupKey(linuxKeyTable(), usage).has_value(),
                     lookupKey(macKeyTable(), usage).has_value());
        // These are the neighbours of the filled ranges: 0 to 3 before the letters, 102 and 104
        // around 103, 223 and 232 around the modifiers.
        for (const int usage : {0, 1, 2, 3, 102, 104, 223, 232, 255})
            QVERIFY(!lookupKey(linuxKeyTable(), usage));
    }

    void platformKeyOnLinuxIsTheXKeyCode() {
        // X key codes are the kernel's codes plus 8, so KEY_A, 30, becomes 38. An unmapped usage
        // must stay empty and not turn into a bare 8.
        QCOMPARE(platformKey(4), std::optional<int>(KEY_A + 8));
        QCOMPARE(platformKey(225), std::optional<int>(KEY_LEFTSHIFT + 8));
        QCOMPARE(platformKey(40), std::optional<int>(KEY_ENTER + 8));
        QCOMPARE(platformKey(102), std::nullopt);
    }
};

// No application object is created, since table lookups need no event loop.
QTEST_APPLESS_MAIN(TestKeyTables)
#include "test_key_tables.moc"
