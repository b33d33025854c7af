#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>
#include <optional>

// A full-screen X window whose whole content changes at every paint: moving bars over the
// screen and a frame number written as large black and white blocks, which survive video
// compression and can be read back from a decoded frame.
class TestPattern {
public:
    TestPattern();
    ~TestPattern();
    TestPattern(const TestPattern&) = delete;
    TestPattern& operator=(const TestPattern&) = delete;

    bool isOpen() const { return m_display != nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // Paints frame `code` and waits until the X server has done it.
    void paint(std::uint16_t code);

    // The same picture painted with Qt into a window of `size` (a Wayland desktop has no X
    // window to paint into).
    static void draw(class QPainter& painter, QSize size, std::uint16_t code);

    // The frame number shown in a decoded picture, if it reads cleanly (the second half of the
    // blocks repeats the number inverted, so a picture caught mid-change is refused).
    static std::optional<std::uint16_t> read(const QImage& image);

private:
    struct _XDisplay* m_display = nullptr;
    unsigned long m_window = 0;
    struct _XGC* m_black = nullptr;
    struct _XGC* m_white = nullptr;
    struct _XGC* m_dark = nullptr;
    struct _XGC* m_light = nullptr;
    int m_width = 0;
    int m_height = 0;
};
