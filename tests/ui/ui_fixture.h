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

// The widgets Tab visits in `window`, in order, starting from the first of them in reading order:
// shown, enabled and taking focus from the keyboard.
QList<QWidget*> tabChain(QWidget* window);
// What each of `widgets` is called: its accessible name, else its text.
QStringList namesOf(const QList<QWidget*>& widgets);
// Where `chain` leaves the reading order of one column (top to bottom, and left to right within a
// row): a description of the first step that goes back, or an empty text.
QString readingOrderProblem(const QList<QWidget*>& chain);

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
