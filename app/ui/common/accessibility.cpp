/*
 * Gives the application an accessibility node whose children are worked out afresh from the
 * top-level windows on each call, and builds a Tab order from the layouts of a widget tree. The
 * node comes from a factory that has to be registered before Qt's own node is used, so installing
 * it also discards a node that already exists. The Tab order comes from a depth-first walk that
 * gathers the focusable widgets in a list and then chains neighbours together.
 */
#include "ui/common/accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QSet>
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
        // Matching goes by the underlying object, because windows() holds objects and not
        // interfaces. A child that is not listed gives -1.
        return child ? int(windows().indexOf(child->object())) : -1;
    }

private:
    static QObjectList windows() {
        QObjectList list;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            // Only pop-ups are dropped for being hidden; other hidden windows stay in the list.
            if (window->type() == Qt::Desktop || (window->type() == Qt::Popup && !window->isVisible()))
                continue;
            if (QAccessibleInterface* root = window->accessibleRoot(); root && root->object())
                list.append(root->object());
        }
        return list;
    }
};

QAccessibleInterface* applicationFactory(const QString& className, QObject* object) {
    // Qt asks with the name of each class in the object's hierarchy, so an application subclass
    // still arrives here as "QApplication". Returning null leaves other objects to the remaining
    // factories.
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

// Declared early because visit() and this function call each other, one level deeper each time.
void collectInReadingOrder(QWidget* widget, QList<QWidget*>& stops);

void visit(QWidget* widget, QList<QWidget*>& stops) {
    // A widget that takes focus by click only fails the TabFocus test. One with a focus proxy is
    // passed over because the proxy receives the focus in its place.
    if ((widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy())
        stops << widget;
    collectInReadingOrder(widget, stops);
}

// A box layout lists its items as they are shown: top to bottom, or left to right.
void collectLayout(QLayout* layout, QList<QWidget*>& stops, QSet<QWidget*>& seen) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            if (widget->isWindow() || seen.contains(widget))
                continue;
            seen.insert(widget);
            visit(widget, stops);
        } else if (QLayout* inner = item->layout()) {
            collectLayout(inner, stops, seen);
        }
    }
}

void collectInReadingOrder(QWidget* widget, QList<QWidget*>& stops) {
    // Widgets in nested layouts are still direct children of this widget, so the set keeps the
    // second loop from visiting them again.
    QSet<QWidget*> seen;
    if (QLayout* layout = widget->layout())
        collectLayout(layout, stops, seen);
    // Children outside any layout (placed by hand, the content of a scroll area) follow.
    for (QWidget* child : widget->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow() && !seen.contains(child))
            visit(child, stops);
}

} // namespace

void followReadingOrder(QWidget* root) {
    QList<QWidget*> stops;
    collectInReadingOrder(root, stops);
    // Each call places the second widget right after the first, so the pairs must run front to
    // back: A-B, then B-C. With fewer than two stops nothing changes.
    for (qsizetype i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void closeOnTrigger(QMenu* menu) {
    QObject::connect(menu, &QMenu::triggered, menu, [menu] { menu->close(); });
}

} // namespace corvane
