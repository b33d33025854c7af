/*
 * Presents the device list to assistive technology as a list whose rows each offer two actions.
 * The first DeviceListView installs listFactory, through which Qt gets a ListNode for such a view;
 * ListNode then hands out RowNode objects by row position. The view does the bookkeeping:
 * rowNode() registers a node with Qt on first use and remembers its id, and the destructor
 * releases them. A node's action ends in the view's onActivate or onMenu callback.
 */
#include "ui/book/device_list_view.h"

#include <QAccessibleWidget>
#include <QPointer>

namespace corvane {

namespace {

// One row, by its position: it reads the row's texts when asked, so it stays right when the rows
// change, and is simply not valid while the list is shorter.
class RowNode : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowNode(DeviceListView* view, int row) : m_view(view), m_row(row) {}

    // Covers a destroyed view, a view without a model and a list that has grown shorter. index()
    // has no check of its own, so methods that use it test isValid() first.
    bool isValid() const override { return m_view && m_view->model() && m_row < m_view->model()->rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QString text(QAccessible::Text t) const override {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name:
            return index().data(Qt::DisplayRole).toString();
        case QAccessible::Description:
            return index().data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid())
            return {};
        // visualRect() counts from the viewport, while accessibility rectangles are in screen
        // coordinates.
        const QRect local = m_view->visualRect(index());
        return QRect(m_view->viewport()->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid())
            return s;
        s.focusable = true;
        const QRect visible = m_view->viewport()->rect();
        // A row scrolled out of the viewport counts as invisible, as does each row of a hidden
        // list.
        s.invisible = !m_view->isVisible() || !visible.intersects(m_view->visualRect(index()));
        s.offscreen = s.invisible;
        s.focused = m_view->hasFocus() && m_view->currentIndex() == index();
        return s;
    }

    // The cast matters: the action part is a second base class at its own address, which a plain
    // this turned into void* would miss.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override {
        if (!isValid())
            return;
        if (name == pressAction() && m_view->onActivate)
            m_view->onActivate(m_row);
        else if (name == showMenuAction() && m_view->onMenu)
            m_view->onMenu(m_row);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == pressAction())
            return {QStringLiteral("Return")};
        if (name == showMenuAction())
            return {QStringLiteral("Menu")};
        return {};
    }

private:
    QModelIndex index() const { return m_view->model()->index(m_row, 0); }

    QPointer<DeviceListView> m_view;
    int m_row;
};

// The list: its rows are its children.
class ListNode : public QAccessibleWidget {
public:
    explicit ListNode(DeviceListView* view) : QAccessibleWidget(view, QAccessible::List) {}

    int childCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        return index >= 0 && index < childCount() ? view()->rowNode(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override { return view()->rowOf(child); }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? view()->rowNode(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? view()->rowNode(current.row()) : nullptr;
    }

private:
    DeviceListView* view() const { return static_cast<DeviceListView*>(widget()); }
};

// Qt may ask with other class names, so a null answer leaves the object to other factories. The
// name check also makes the casts to DeviceListView valid, here and in view().
QAccessibleInterface* listFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("corvane::DeviceListView") && object && object->isWidgetType())
        return new ListNode(static_cast<DeviceListView*>(object));
    return nullptr;
}

} // namespace

DeviceListView::DeviceListView(QWidget* parent) : QListView(parent) {
    // A static local runs this once per process, however many lists are made.
    static const bool installed = [] {
        QAccessible::installFactory(listFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

DeviceListView::~DeviceListView() {
    // The nodes belong to Qt's cache, not to the widget tree, so they would outlive the view if
    // not dropped here.
    dropRowNodes();
}

// Qt owns the node once it is registered, so the hash keeps its id and not a pointer. Nodes stay
// when rows vanish and become valid again when the list grows back.
QAccessibleInterface* DeviceListView::rowNode(int row) {
    if (!m_rowNodes.contains(row))
        m_rowNodes.insert(row, QAccessible::registerAccessibleInterface(new RowNode(this, row)));
    return QAccessible::accessibleInterface(m_rowNodes.value(row));
}

// The hash is keyed by row, so a node is found by trying the entries in turn; one that is not
// among them gives -1.
int DeviceListView::rowOf(const QAccessibleInterface* node) const {
    for (auto it = m_rowNodes.cbegin(); it != m_rowNodes.cend(); ++it)
        if (QAccessible::accessibleInterface(it.value()) == node)
            return it.key();
    return -1;
}

void DeviceListView::dropRowNodes() {
    for (QAccessible::Id id : std::as_const(m_rowNodes))
        QAccessible::deleteAccessibleInterface(id);
    m_rowNodes.clear();
}

} // namespace corvane
