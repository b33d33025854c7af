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

} // namespace corvane::test
