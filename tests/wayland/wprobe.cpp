// A small Qt client the Wayland test runs on the host's desktop, driven line by line on standard
// input with one JSON answer per line on standard output, as the X helper of the journey is:
// a full-screen window with the journey's pattern of coloured blocks that records the pointer,
// button and key events it receives. It shares nothing with the program under test.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// The journey's pattern, in fractions of the screen: the same colours and places as on X11.
struct Block {
    const char* name;
    QColor colour;
    double x, y, w, h;
};
const Block blocks[] = {
    {"red", QColor(255, 0, 0), 0.05, 0.30, 0.16, 0.20},
    {"green", QColor(0, 255, 0), 0.27, 0.30, 0.16, 0.20},
    {"blue", QColor(0, 0, 255), 0.49, 0.30, 0.16, 0.20},
    {"yellow", QColor(255, 255, 0), 0.05, 0.62, 0.27, 0.22},
    {"cyan", QColor(0, 255, 255), 0.38, 0.62, 0.27, 0.22},
};

int xButton(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return 1;
    case Qt::MiddleButton:
        return 2;
    case Qt::RightButton:
        return 3;
    default:
        return 0;
    }
}

void answer(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

class Target : public QWidget {
public:
    Target() {
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setWindowTitle(QStringLiteral("pattern"));
    }

    QJsonArray takeEvents() { return std::exchange(m_events, {}); }
    bool focused = false;
    bool painted = false;

    QRect blockRect(const Block& b) const {
        return QRect(int(b.x * width()), int(b.y * height()), int(b.w * width()), int(b.h * height()));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(128, 128, 128));
        for (const Block& b : blocks)
            p.fillRect(blockRect(b), b.colour);
        painted = true;
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        record({{"t", "motion"}, {"x", e->position().x()}, {"y", e->position().y()}});
    }
    void mousePressEvent(QMouseEvent* e) override {
        record({{"t", "press"},
                {"b", xButton(e->button())},
                {"x", e->position().x()},
                {"y", e->position().y()}});
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        record({{"t", "release"},
                {"b", xButton(e->button())},
                {"x", e->position().x()},
                {"y", e->position().y()}});
    }
    void wheelEvent(QWheelEvent* e) override {
        record({{"t", "wheel"},
                {"dx", e->angleDelta().x()},
                {"dy", e->angleDelta().y()},
                {"px", e->pixelDelta().x()},
                {"py", e->pixelDelta().y()}});
    }
    void keyPressEvent(QKeyEvent* e) override {
        record({{"t", "key"}, {"code", int(e->nativeScanCode())}, {"key", e->key()}, {"text", e->text()}});
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        if (!e->isAutoRepeat())
            record({{"t", "keyup"}, {"code", int(e->nativeScanCode())}, {"key", e->key()}});
    }
    void focusInEvent(QFocusEvent*) override { focused = true; }

private:
    void record(const QJsonObject& event) { m_events.append(event); }
    QJsonArray m_events;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Target target;
    target.showFullScreen();
    // Ready once the pattern is on the screen and the window has the keyboard.
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (!target.painted || !target.focused)
            return;
        ready.stop();
        answer({{"ready", true}, {"platform", QGuiApplication::platformName()}});
    });
    ready.start(50);
    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            app.quit();
            return;
        }
        if (line == "events") {
            answer({{"events", target.takeEvents()}});
        } else if (line == "find") {
            // Where the blocks are drawn, in the screen's pixels (the window covers the screen).
            QJsonArray out;
            for (const Block& b : blocks) {
                const QRect r = target.blockRect(b);
                out.append(QJsonObject{{"name", b.name},
                                       {"hx0", r.x()},
                                       {"hy0", r.y()},
                                       {"hx1", r.x() + r.width()},
                                       {"hy1", r.y() + r.height()}});
            }
            answer({{"blocks", out}});
        } else if (line == "info") {
            answer({{"width", target.width()}, {"height", target.height()}, {"focused", target.hasFocus()}});
        } else {
            answer({{"error", "unknown command"}});
        }
    });
    return app.exec();
}
