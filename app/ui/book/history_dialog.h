#pragma once

#include "book/session_history.h"
#include "ui/common/dialogs.h"

#include <QAbstractListModel>
#include <QFuture>
#include <QStyledItemDelegate>

#include <optional>

class QButtonGroup;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;

namespace corvane {

class AddressBook;

// The rows of the history list: per-device totals (when they apply) and then every session.
class HistoryModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { heading, total, divider, session };
    enum Role { KindRole = Qt::UserRole + 1, TitleRole, SubtitleRole, TrailingRole, PasswordRole };

    explicit HistoryModel(QObject* parent = nullptr);
    // `allDevices`: the list covers every device, so rows name their device and the per-device
    // totals are shown when there are at least two.
    void setRecords(const QList<SessionRecord>& records, const QList<BookDevice>& devices, bool allDevices);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The divider between the totals and the sessions is a line, not an item to visit.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Row {
        Kind kind;
        QString title;
        QString subtitle;
        QString trailing;
        bool viaPassword = false;
    };
    QList<Row> m_rows;
};

class HistoryDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The account's support sessions for a chosen period: count and total time, time per device,
// every session, and a CSV copy for spreadsheets.
class HistoryDialog : public BasicDialog {
    Q_OBJECT
public:
    HistoryDialog(QWidget* context, AddressBook& book, const QString& title,
                  std::optional<QString> deviceId = {});

    Period period() const { return m_period; }
    // As selecting that segment: loads the period again.
    void setPeriod(Period period);
    const std::optional<QList<SessionRecord>>& records() const { return m_records; }
    const std::optional<QString>& error() const { return m_error; }
    QListView* list() const { return m_list; }

private:
    void load();
    void redraw();
    void copyCsv();

    AddressBook& m_book;
    std::optional<QString> m_deviceId;
    Period m_period = Period::thisMonth;
    std::optional<QList<SessionRecord>> m_records;
    std::optional<QString> m_error;
    quint64 m_loadSerial = 0;

    QButtonGroup* m_segments = nullptr;
    QWidget* m_totalCard = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_total = nullptr;
    QStackedWidget* m_body = nullptr;
    QLabel* m_errorText = nullptr;
    QWidget* m_loading = nullptr;
    QLabel* m_emptyText = nullptr;
    QListView* m_list = nullptr;
    HistoryModel* m_model = nullptr;
    QPushButton* m_copy = nullptr;
};

// Opens the history as a modal dialog (dismissed by a click outside or by "Chiudi"); finishes
// when it closes.
QFuture<void> showSessionHistory(QWidget* context, AddressBook& book, const QString& title,
                                 std::optional<QString> deviceId = {});

} // namespace corvane
