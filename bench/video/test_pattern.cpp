/*
 * Draws a 16-bit frame number as a grid of blocks over moving grey bars and reads it back from a
 * picture. One path paints into a screen-sized window on its own X connection, the other through a
 * QPainter, which needs neither. Both must keep the same geometry, because reading samples fixed
 * pixel positions: the picture has to arrive unscaled, with its origin in place.
 */
#include "test_pattern.h"

#include <QPainter>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace {

constexpr int blockSize = 96;
constexpr int columns = 8;
constexpr int rows = 4; // 16 bits of the number, then the same inverted
constexpr int originX = 192;
constexpr int originY = 192;

GC makeGc(Display* display, Window window, unsigned long pixel) {
    XGCValues values;
    values.foreground = pixel;
    return XCreateGC(display, window, GCForeground, &values);
}

unsigned long grey(Display* display, int level) {
    XColor colour;
    // Multiplying by 257 spreads 8 bits over X's 16: 0x50 becomes 0x5050, and 255 becomes 65535.
    colour.red = colour.green = colour.blue = static_cast<unsigned short>(level * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
    return colour.pixel;
}

// Blocks 0 to 15 carry the bits, lowest first, and 16 to 31 their inverse. For code 5, blocks 0
// and 2 are white, so 16 and 18 are black.
bool bitOf(std::uint16_t code, int index) {
    return index < 16 ? (code >> index) & 1 : !((code >> (index - 16)) & 1);
}

} // namespace

TestPattern::TestPattern() {
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return;
    const int screen = DefaultScreen(m_display);
    m_width = DisplayWidth(m_display, screen);
    m_height = DisplayHeight(m_display, screen);
    XSetWindowAttributes attributes;
    // Keeps the window manager from placing, framing or resizing the window, so it covers the
    // screen from 0,0.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(m_display, screen);
    m_window =
        XCreateWindow(m_display, RootWindow(m_display, screen), 0, 0, m_width, m_height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    m_black = makeGc(m_display, m_window, BlackPixel(m_display, screen));
    m_white = makeGc(m_display, m_window, WhitePixel(m_display, screen));
    m_dark = makeGc(m_display, m_window, grey(m_display, 0x50));
    m_light = makeGc(m_display, m_window, grey(m_display, 0xB0));
    XMapRaised(m_display, m_window);
    XSync(m_display, False);
}

TestPattern::~TestPattern() {
    if (!m_display)
        return;
    for (GC gc : {m_black, m_white, m_dark, m_light})
        XFreeGC(m_display, gc);
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

void TestPattern::paint(std::uint16_t code) {
    if (!m_display)
        return;
    // Bars that move 12 px a frame: every frame differs over the whole screen.
    XFillRectangle(m_display, m_window, m_dark, 0, 0, m_width, m_height);
    std::vector<XRectangle> bars;
    const int period = 96;
    const int shift = (code * 12) % period;
    // Starts one period to the left, so that a bar cut by the left edge is drawn too. Code 5 gives
    // shift 60 and bars at -36, 60, 156 and so on, each 48 px wide; the bars repeat every 8 codes.
    for (int x = shift - period; x < m_width; x += period)
        bars.push_back(XRectangle{short(x), 0, period / 2, static_cast<unsigned short>(m_height)});
    XFillRectangles(m_display, m_window, m_light, bars.data(), int(bars.size()));
    for (int i = 0; i < columns * rows; ++i) {
        const int x = originX + (i % columns) * blockSize;
        const int y = originY + (i / columns) * blockSize;
        XFillRectangle(m_display, m_window, bitOf(code, i) ? m_white : m_black, x, y, blockSize, blockSize);
    }
    XSync(m_display, False);
}

void TestPattern::draw(QPainter& painter, QSize size, std::uint16_t code) {
    painter.fillRect(QRect(QPoint(0, 0), size), QColor(0x50, 0x50, 0x50));
    const int period = 96;
    const int shift = (code * 12) % period;
    for (int x = shift - period; x < size.width(); x += period)
        painter.fillRect(x, 0, period / 2, size.height(), QColor(0xB0, 0xB0, 0xB0));
    for (int i = 0; i < columns * rows; ++i) {
        const int x = originX + (i % columns) * blockSize;
        const int y = originY + (i / columns) * blockSize;
        painter.fillRect(x, y, blockSize, blockSize, bitOf(code, i) ? Qt::white : Qt::black);
    }
}

std::optional<std::uint16_t> TestPattern::read(const QImage& image) {
    // The grid ends at 960 by 576; in a smaller picture some samples would fall outside the image.
    if (image.width() < originX + columns * blockSize || image.height() < originY + rows * blockSize)
        return std::nullopt;
    std::uint16_t code = 0;
    for (int i = 0; i < columns * rows; ++i) {
        // Samples the middle of the block, 48 px from its edges, where blurring at the borders
        // reaches least.
        const int x = originX + (i % columns) * blockSize + blockSize / 2;
        const int y = originY + (i / columns) * blockSize + blockSize / 2;
        const int level = qGray(image.pixel(x, y));
        if (level > 96 && level < 160)
            return std::nullopt; // neither black nor white: a block caught changing
        const bool bit = level >= 128;
        if (i < 16) {
            if (bit)
                code |= std::uint16_t(1u << i);
        } else if (bit == bool((code >> (i - 16)) & 1)) {
            // A block in the lower half must be the opposite of the one 16 places earlier, whose
            // bit is already in code. A wholly black or white picture is refused here too, since
            // its blocks all read alike.
            return std::nullopt;
        }
    }
    return code;
}
