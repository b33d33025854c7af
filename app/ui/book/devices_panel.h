#pragma once

#include "book/address_book.h"
#include "core/observable.h"
#include "ui/book/device_list.h"

#include <QFuture>
#include <QHash>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QHBoxLayout;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace corvane {

class FlowLayout;

class Services;

// The home page's view of the logged-in account's address book: search, filter chips by group,
// the device list with its menu, and the group and device dialogs. Logged out, an invitation
// to log in. Every change goes through the book, which asks the server and reloads.
class DevicesPanel : public QWidget {
    Q_OBJECT
public:
    DevicesPanel(Services& services, std::function<void(const QString& id)> onConnect,
                 QWidget* parent = nullptr);
    ~DevicesPanel() override;

    // Opens the login dialog; the home page sets it.
    void setOnLogin(std::function<void()> onLogin) { m_onLogin = std::move(onLogin); }
    // Expanded, the list fills the panel's height and scrolls by itself; otherwise it is exactly
    // as tall as its rows, for a page that scrolls as a whole.
    void setExpand(bool expand);
    bool expand() const { return m_expand; }

    const Filter& filter() const { return m_filter; }
    // As selecting the chip of that filter.
    void setFilter(const Filter& filter);
    const QString& query() const { return m_query; }

    // The name of the group with that id, or none.
    std::optional<QString> groupName(std::optional<qint64> groupId) const;

    void newGroup();
    void addDevice();
    void groupMenu(const BookGroup& group);
    void onMenu(const BookDevice& device, DeviceAction action);
    void moveToGroup(const BookDevice& device);

    // The device list and its rows, for the home page and for tests.
    QListView* list() const { return m_list; }
    DeviceListModel* model() const { return m_model; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildLoggedOut();
    QWidget* buildBook();
    void rebuild();
    void rebuildChips();
    void refreshList();
    void fitListHeight();
    void openDeviceMenu(int row, const QPoint& globalPos, bool alignRight);
    void run(QFuture<void> operation);

    Services& m_services;
    AddressBook& m_book;
    std::function<void(const QString&)> m_onConnect;
    std::function<void()> m_onLogin;
    bool m_expand = true;
    Filter m_filter;
    QString m_query;
    QHash<qint64, QString> m_groupNames;
    DeviceSearch m_search;

    QStackedWidget* m_pages = nullptr;
    QLineEdit* m_searchField = nullptr;
    QWidget* m_chipRow = nullptr;
    FlowLayout* m_chipLayout = nullptr;
    QList<QPushButton*> m_chips;
    QList<Filter> m_chipFilters;
    QStringList m_chipLabels;
    QStackedWidget* m_body = nullptr;
    QListView* m_list = nullptr;
    DeviceListModel* m_model = nullptr;
    QWidget* m_empty = nullptr;
    QLabel* m_emptyText = nullptr;
    QProgressBar* m_progress = nullptr;
    Subscription m_bookChanges;
    Subscription m_emailChanges;
};

} // namespace corvane
