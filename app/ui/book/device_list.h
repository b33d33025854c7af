#pragma once

#include "book/address_book.h"

#include <QAbstractListModel>
#include <QDate>
#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

namespace corvane {

// Which devices of the book the panel lists.
struct Filter {
    enum class Kind { All, Ungrouped, Group };
    Kind kind = Kind::All;
    qint64 groupId = 0; // only for Group

    static Filter all() { return {}; }
    static Filter ungrouped() { return {Kind::Ungrouped, 0}; }
    static Filter group(qint64 id) { return {Kind::Group, id}; }
    bool selects(const BookDevice& device) const;
    friend bool operator==(const Filter& a, const Filter& b) {
        return a.kind == b.kind && (a.kind != Kind::Group || a.groupId == b.groupId);
    }
};

// The entries of a device's menu, in the menu's order.
enum class DeviceAction { connect, history, rename, move, forgetPassword, remove };

// The devices to list: those the filter selects and the search text matches (its case and its
// spaces ignored), online ones first, then the most recently connected.
QList<BookDevice> visible(const QList<BookDevice>& devices, const Filter& filter, const QString& query);

// The same rule over one list, prepared once: the order and the search keys are computed when
// the book changes, so a keystroke only compares texts.
class DeviceSearch {
public:
    DeviceSearch() = default;
    explicit DeviceSearch(QList<BookDevice> devices);

    const QList<BookDevice>& devices() const { return m_devices; }
    // Positions in devices(), in the order to show them.
    QList<int> visible(const Filter& filter, const QString& query) const;

private:
    struct Entry {
        int index;
        QString displayKey;
        QString nameKey;
    };
    QList<BookDevice> m_devices;
    QList<Entry> m_sorted;
};

// "oggi 09:05", "ieri 18:30", or the date alone ("05/03/2024") for anything older.
QString when(const QDateTime& time, QDate today = QDate::currentDate());

// The name of the icon for a platform: laptop, desktop, iPhone, Android phone or a computer.
QString platformIconName(const std::optional<QString>& platform);

// The second line of a device's row: its formatted ID, its group's name, its last connection.
QString deviceSubtitle(const BookDevice& device, const std::optional<QString>& groupName,
                       QDate today = QDate::currentDate());

// The listed devices. The display role is what a screen reader says for a row.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { SubtitleRole = Qt::UserRole + 1, OnlineRole, PlatformIconRole, CredentialRole, IdRole };

    explicit DeviceListModel(QObject* parent = nullptr);

    // Replaces the rows with the given positions of `devices`; groupNames gives the names of
    // the groups by id. Subtitles are written when a row is shown, so a search over thousands
    // of devices stays cheap.
    void setRows(QList<BookDevice> devices, QList<int> rows, QHash<qint64, QString> groupNames);
    void setDevices(QList<BookDevice> devices, QHash<qint64, QString> groupNames);
    const BookDevice& device(int row) const { return m_devices.at(m_rows.at(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QString subtitle(const BookDevice& device) const;

    QList<BookDevice> m_devices;
    QList<int> m_rows;
    QHash<qint64, QString> m_groupNames;
};

// Paints a device row: platform avatar with its online dot, name, subtitle, key and menu button.
class DeviceTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int rowHeight = 68;

    explicit DeviceTileDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where the menu button and the key sit inside a row's rectangle.
    static QRect menuButtonRect(const QRect& row);
    static QRect keyRect(const QRect& row);

private:
    const QPixmap& pixmap(const QString& name, const QColor& color, int size, qreal ratio) const;

    mutable QHash<QString, QPixmap> m_pixmaps;
};

} // namespace corvane
