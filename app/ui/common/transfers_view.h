#pragma once

#include "core/observable.h"
#include "session/transfer.h"

#include <QAbstractListModel>
#include <QFuture>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>

class QListView;
class QToolButton;
class QTimer;

namespace corvane {

// A byte count as people read it: "512 B", "2 KB", "1.5 MB", "1.00 GB" (1024-based, halves
// rounded up, a point as decimal separator).
QString formatSize(qint64 bytes);

// The line under a finished or failed transfer's name ("Inviato · 2 KB", "Ricevuto · 1.0 MB",
// "Trasferimento non riuscito"); empty while it runs (a progress bar is shown instead).
QString transferStatusText(const FileTransfer& transfer);

// The filled fraction of a running transfer's progress bar: full when the size is unknown.
double transferProgress(const FileTransfer& transfer);

// The snack bar that announces files being sent: "Invio di a.pdf" or "Invio di 2 file".
QString sendingText(const QStringList& paths);

// Lets the user pick any number of files ("File da inviare") and starts sending them over the
// session; completes when the picker has closed and sending has started (without waiting for the
// transfers). Announces the sending in a snack bar while `context` still exists.
QFuture<void> pickAndSendFiles(QWidget* context, SessionData& data);

// The newest `limit` transfers of a session, newest first; redraws progress at most every
// refreshMs, so a fast transfer that reports every piece does not repaint for each.
class TransfersModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TransferRole = Qt::UserRole + 1 };
    static constexpr int refreshMs = 50;

    TransfersModel(SessionData& data, int limit, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // The transfer shown in a row (null outside the rows).
    std::shared_ptr<FileTransfer> transferAt(int row) const;

private:
    void scheduleRefresh();
    void refresh();

    QPointer<SessionData> m_data;
    const int m_limit;
    QList<std::shared_ptr<FileTransfer>> m_rows;
    QTimer* m_refresh;
    Subscription m_changes;
};

// Paints one transfer as a dense row: direction or outcome icon, name, progress bar or outcome
// text; for a received file it leaves room for the view's button that opens its folder.
class TransferTile : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int rowHeight = 60;
    static constexpr int revealSize = 32;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where the "Mostra nella cartella" button of a row lies.
    static QRect revealRect(const QRect& row);
    // The button is offered only for a received file that is stored and complete.
    static bool canReveal(const FileTransfer& transfer);
    // Opens the folder that holds a received file.
    static void reveal(const FileTransfer& transfer);
};

// A card over the remote screen (or in the host's session bar) listing the newest transfers,
// newest first. Hidden, taking no space, while the session has none. The "Mostra nella cartella"
// of a received file is a real button over its row, so the keyboard and assistive technology
// reach it as they reach any other.
class TransfersView : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardWidth = 340;
    static constexpr int headerHeight = 32;

    TransfersView(SessionData& data, int limit, QWidget* parent = nullptr);

    QListView* list() const { return m_list; }
    TransfersModel* model() const { return m_model; }
    // The "Mostra nella cartella" button of a row, or null when the row offers none.
    QToolButton* revealButton(int row) const;
    // The header's button that puts the card away until the next transfer.
    QToolButton* closeButton() const { return m_close; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    void placeRevealButtons();

    TransfersModel* m_model;
    QListView* m_list;
    QList<QToolButton*> m_reveals; // one per row, hidden where there is nothing to open
    QToolButton* m_close;
    bool m_dismissed = false;
};

} // namespace corvane
