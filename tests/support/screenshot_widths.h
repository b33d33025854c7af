#pragma once

// The widths the screenshot tours take every screen at: the window's narrow minimum, the
// default width and a wide screen.
#include <QList>
#include <QString>
#include <QTest>
#include <QWidget>

#include <utility>

namespace corvane::test {

inline const QList<std::pair<int, QString>> screenshotWidths{
    {420, QStringLiteral("-narrow")}, {1100, QString()}, {1500, QStringLiteral("-1500")}};

// Saves `window` with `save(window, name + suffix)` at each of the widths (height `height`), and
// gives it back its size afterwards.
template <typename Save> void saveAtWidths(QWidget* window, const QString& name, int height, Save save) {
    const QSize before = window->size();
    for (const auto& [width, suffix] : screenshotWidths) {
        window->resize(width, height);
        (void)QTest::qWaitFor([&] { return window->width() == width && window->height() == height; }, 3000);
        save(window, name + suffix);
    }
    window->resize(before);
    (void)QTest::qWaitFor([&] { return window->size() == before; }, 3000);
}

} // namespace corvane::test
