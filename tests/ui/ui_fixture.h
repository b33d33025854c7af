#pragma once

#include <QApplication>
#include <QDialog>
#include <QFuture>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <memory>

namespace corvane::test {

// The visible top-level widget of type T (a dialog, usually), or null.
template <typename T> T* visibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// The visible button below `root` whose text (or accessible name) is `text`, or null.
QAbstractButton* buttonNamed(QWidget* root, const QString& text);

// A real EWMH window manager (openbox) on the test's X display, for as long as it lives.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    // True once the manager announces itself on the root window.
    bool start();

private:
    QProcess m_process;
};

// Waits on the event loop for a future; false when it did not finish in time.
template <typename T> bool awaitFuture(const QFuture<T>& future, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs);
}

} // namespace corvane::test
