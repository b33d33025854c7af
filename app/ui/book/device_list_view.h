#pragma once

#include <QAccessible>
#include <QHash>
#include <QListView>

#include <functional>

namespace corvane {

// The devices panel's list. Assistive technology sees each row as a list item with two actions,
// what a click on the row and on its menu button do: "Press" connects, "ShowMenu" opens the
// device's menu (Qt's own rows offer only selection, which this list does not use).
class DeviceListView : public QListView {
    Q_OBJECT
public:
    explicit DeviceListView(QWidget* parent = nullptr);
    ~DeviceListView() override;

    // What the row's actions run; the panel sets them.
    std::function<void(int row)> onActivate;
    std::function<void(int row)> onMenu;

    // The accessibility node of a row position, made once and kept while the list lives.
    QAccessibleInterface* rowNode(int row);
    int rowOf(const QAccessibleInterface* node) const;

private:
    void dropRowNodes();

    QHash<int, QAccessible::Id> m_rowNodes;
};

} // namespace corvane
