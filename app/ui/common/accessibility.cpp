#include "ui/common/accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QMenu>
#include <QWidget>
#include <QWindow>

namespace corvane {

namespace {

// The application's node: its windows as Qt lists them, plus the pop-ups on screen.
class ApplicationWithPopups : public QAccessibleApplication {
public:
    int childCount() const override { return int(windows().size()); }

    QAccessibleInterface* child(int index) const override {
        const QObjectList list = windows();
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list[index])
                                                 : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? int(windows().indexOf(child->object())) : -1;
    }

private:
    static QObjectList windows() {
        QObjectList list;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->type() == Qt::Desktop || (window->type() == Qt::Popup && !window->isVisible()))
                continue;
            if (QAccessibleInterface* root = window->accessibleRoot(); root && root->object())
                list.append(root->object());
        }
        return list;
    }
};

QAccessibleInterface* applicationFactory(const QString& className, QObject* object) {
    if (object && object == QCoreApplication::instance() && className == QLatin1String("QApplication"))
        return new ApplicationWithPopups;
    return nullptr;
}

} // namespace

void installAccessibility() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(applicationFactory);
    // An application node made before the factory came is dropped, so the next look makes ours.
    if (QCoreApplication::instance())
        if (QAccessibleInterface* old = QAccessible::queryAccessibleInterface(QCoreApplication::instance());
            old && !dynamic_cast<ApplicationWithPopups*>(old))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
}

namespace {

// a before b: a lies wholly above b, or the two share a row and a starts further left.
bool readsBefore(const QWidget* a, const QWidget* b) {
    const QRect ra = a->geometry();
    const QRect rb = b->geometry();
    if (ra.bottom() < rb.top())
        return true;
    if (rb.bottom() < ra.top())
        return false;
    return ra.left() < rb.left();
}

void collectInReadingOrder(QWidget* widget, QWidget* root, QList<QWidget*>& stops) {
    QList<QWidget*> children;
    for (QWidget* child : widget->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow() && child->isVisibleTo(root)) {
            // Insertion keeps it well defined where the "same row" test is not transitive.
            qsizetype at = children.size();
            while (at > 0 && readsBefore(child, children[at - 1]))
                --at;
            children.insert(at, child);
        }
    for (QWidget* child : children) {
        if ((child->focusPolicy() & Qt::TabFocus) && !child->focusProxy())
            stops << child;
        collectInReadingOrder(child, root, stops);
    }
}

} // namespace

void followReadingOrder(QWidget* root) {
    QList<QWidget*> stops;
    collectInReadingOrder(root, root, stops);
    for (qsizetype i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void closeOnTrigger(QMenu* menu) {
    QObject::connect(menu, &QMenu::triggered, menu, [menu] { menu->close(); });
}

} // namespace corvane
