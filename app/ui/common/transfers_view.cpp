/*
 * Shows a session's latest file transfers as a small card and lets the user pick files to send.
 * TransfersModel copies the newest shared pointers out of SessionData, TransferTile paints each of
 * them as a row, and TransfersView holds the list, its header and the folder buttons. A change in
 * the session starts a short timer, whose refresh ends either in a model reset, when the set of
 * transfers differs, or in dataChanged, when it is the same. A reset sizes the card again and
 * shows it even after it was put away, while dataChanged only updates the rows and their buttons.
 * The row geometry is shared state: tile, list height and button positions all rely on the same
 * rowHeight and revealRect.
 */
#include "ui/common/transfers_view.h"

#include "core/async.h"
#include "core/platform.h"
#include "ui/common/dialogs.h"
#include "ui/common/overlay_card.h"
#include "ui/common/theme.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace corvane {

namespace {

// Halves upwards at the given number of decimals, with a point as separator whatever the locale.
QString roundedText(double value, int decimals) {
    // Scaling, adding a half and flooring does the rounding, so number() only has to print the
    // result: 1.25 at one decimal becomes 12.5, then 13, then "1.3".
    const double factor = std::pow(10.0, decimals);
    const double rounded = std::floor(value * factor + 0.5) / factor;
    return QString::number(rounded, 'f', decimals);
}

const QString revealText = QStringLiteral("Mostra nella cartella");

} // namespace

// Units are steps of 1024 and the unit is chosen from the exact byte count, before any rounding.
// 1023 gives "1023 B", 1536 gives "2 KB" (1.5 rounded up) and 1572864 gives "1.5 MB". Larger units
// get more decimals, as one step of them hides more bytes.
QString formatSize(qint64 bytes) {
    constexpr qint64 kb = 1024;
    constexpr qint64 mb = kb * 1024;
    constexpr qint64 gb = mb * 1024;
    if (bytes < kb)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < mb)
        return QStringLiteral("%1 KB").arg(roundedText(double(bytes) / kb, 0));
    if (bytes < gb)
        return QStringLiteral("%1 MB").arg(roundedText(double(bytes) / mb, 1));
    return QStringLiteral("%1 GB").arg(roundedText(double(bytes) / gb, 2));
}

// A running transfer has no text: the tile draws a progress bar in its place, and the model's
// accessible text leaves out the comma and status when this is empty.
QString transferStatusText(const FileTransfer& transfer) {
    switch (transfer.status) {
    case TransferStatus::running:
        return {};
    case TransferStatus::done:
        return (transfer.outgoing ? QStringLiteral("Inviato · ") : QStringLiteral("Ricevuto · ")) +
               formatSize(transfer.size);
    case TransferStatus::failed:
        return QStringLiteral("Trasferimento non riuscito");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new status is not handled.
    return {};
}

double transferProgress(const FileTransfer& transfer) {
    // An empty file has nothing left to move and counts as complete, which also keeps the division
    // below away from zero.
    if (transfer.size <= 0)
        return 1.0;
    // 512 of 2048 bytes gives 0.25. The clamp keeps the filled part of the bar within its track
    // should the counter pass the announced size.
    return std::clamp(double(transfer.transferred) / double(transfer.size), 0.0, 1.0);
}

// One path is named by its file name without the folder; any other number is given as a count.
QString sendingText(const QStringList& paths) {
    if (paths.size() == 1)
        return QStringLiteral("Invio di ") + QFileInfo(paths.first()).fileName();
    return QStringLiteral("Invio di %1 file").arg(paths.size());
}

// Returns at once, while the dialog is still open. The future finishes when the dialog closes,
// whether files were chosen or not, and says nothing about how the transfers went.
QFuture<void> pickAndSendFiles(QWidget* context, SessionData& data) {
    Completer<void> done;
    // Qt's own dialog: the same on every desktop and reachable through accessibility.
    auto* dialog = new QFileDialog(context, QStringLiteral("File da inviare"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // The dialog runs without blocking, so the screen or the session may be destroyed before the
    // user chooses. The guarded pointers turn null then, where plain references would dangle.
    QPointer<QWidget> screen(context);
    QPointer<SessionData> session(&data);
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                     [screen, session](const QStringList& paths) {
                         if (paths.isEmpty() || !session)
                             return;
                         session->sendFiles(paths);
                         // The files are sent even if the screen has gone; only the message
                         // depends on it.
                         if (screen)
                             showMessage(screen, sendingText(paths));
                     });
    // finished comes after filesSelected, for a choice as for a cancel.
    QObject::connect(dialog, &QDialog::finished, dialog, [done] { done.finish(); });
    dialog->open();
    return done.future();
}

// ---------------------------------------------------------------------------------------------

TransfersModel::TransfersModel(SessionData& data, int limit, QObject* parent)
    : QAbstractListModel(parent), m_data(&data), m_limit(limit), m_refresh(new QTimer(this)) {
    // Progress can change many times a second, so changes are gathered: the timer fires once and
    // refresh() then reads whatever the state is by that time.
    m_refresh->setSingleShot(true);
    m_refresh->setInterval(refreshMs);
    connect(m_refresh, &QTimer::timeout, this, &TransfersModel::refresh);
    m_changes = data.addListener([this] { scheduleRefresh(); });
    // Filled directly rather than through the timer, so the rows are there as soon as the model is
    // built.
    refresh();
}

int TransfersModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: only the invisible root has rows, and an item has none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
    const auto transfer = transferAt(index.row());
    if (!transfer || index.parent().isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return transfer->name;
    case Qt::AccessibleTextRole: {
        const QString status = transferStatusText(*transfer);
        return status.isEmpty() ? transfer->name : transfer->name + QStringLiteral(", ") + status;
    }
    case Qt::ToolTipRole:
        return transfer->name;
    default:
        return {};
    }
}

// Gives null for a row out of range, including the -1 of an invalid index, so callers test the
// result instead of the row. The shared pointer keeps the transfer alive for the caller even if a
// refresh drops it from the rows.
std::shared_ptr<FileTransfer> TransfersModel::transferAt(int row) const {
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    return m_rows[row];
}

void TransfersModel::scheduleRefresh() {
    // A running timer is left alone. Restarting it on each change would put the refresh off for as
    // long as changes kept coming, and the bars would stand still during a busy transfer.
    if (!m_refresh->isActive())
        m_refresh->start();
}

// Takes at most m_limit entries from the end of the session's list, last one first: with five
// transfers and a limit of three, rows 0 to 2 are entries 4, 3 and 2. Without a session the rows
// become empty.
void TransfersModel::refresh() {
    QList<std::shared_ptr<FileTransfer>> rows;
    if (m_data) {
        const auto& all = m_data->transfers();
        for (qsizetype i = all.size() - 1; i >= 0 && rows.size() < m_limit; --i)
            rows.append(all[i]);
    }
    // Shared pointers compare by address, so this asks whether the same transfer objects stand in
    // the same order, not whether their contents are unchanged.
    if (rows == m_rows) {
        // The same transfers: only their progress or outcome moved.
        if (!m_rows.isEmpty())
            emit dataChanged(index(0), index(int(m_rows.size()) - 1));
        return;
    }
    // The swap must lie between the two calls, as views drop their indexes on a reset.
    // TransfersView also takes this signal as its cue to reappear, so a reset for mere progress
    // would undo the user's closing of the card.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr int padding = 12;
constexpr int iconSize = 24;

QRect iconRect(const QRect& row) {
    return QRect(row.left() + padding, row.top() + (row.height() - iconSize) / 2, iconSize, iconSize);
}

// Null when the index belongs to another kind of model, such as a proxy; paint() then draws
// nothing.
std::shared_ptr<FileTransfer> transferOf(const QModelIndex& index) {
    const auto* model = qobject_cast<const TransfersModel*>(index.model());
    return model ? model->transferAt(index.row()) : nullptr;
}

} // namespace

// Used twice, by paint() to end the text before the button and by placeRevealButtons() to put the
// button there. It works from the row it is given, so the result is in that row's coordinates: the
// list's viewport for one, the card for the other.
QRect TransferTile::revealRect(const QRect& row) {
    return QRect(row.right() - padding / 2 - revealSize, row.top() + (row.height() - revealSize) / 2,
                 revealSize, revealSize);
}

// All three conditions are needed: a sent file already lies with the user, an unfinished or failed
// one is not ready to open, and reveal() dereferences the path on the strength of this test.
bool TransferTile::canReveal(const FileTransfer& transfer) {
    return !transfer.outgoing && transfer.status == TransferStatus::done && transfer.path.has_value();
}

void TransferTile::reveal(const FileTransfer& transfer) {
    if (canReveal(transfer))
        revealDirectory(QFileInfo(*transfer.path).absolutePath());
}

void TransferTile::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const auto transfer = transferOf(index);
    if (!transfer)
        return;
    const QRect row = option.rect;
    // The view paints all rows with one painter, so pen, brush, font and render hints are put back
    // at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    QString iconName;
    QColor iconColor = theme::magenta;
    switch (transfer->status) {
    case TransferStatus::running:
        iconName = transfer->outgoing ? QStringLiteral("upload") : QStringLiteral("download");
        break;
    case TransferStatus::done:
        iconName = QStringLiteral("check_circle");
        iconColor = theme::online;
        break;
    case TransferStatus::failed:
        iconName = QStringLiteral("error");
        iconColor = theme::error;
        break;
    }
    // The device pixel ratio is passed on so that the icon is drawn at the screen's real
    // resolution and stays sharp on dense displays.
    painter->drawPixmap(iconRect(row), overlay::cachedIcon(iconName, iconColor, iconSize,
                                                           painter->device()->devicePixelRatioF()));

    const bool revealable = canReveal(*transfer);
    // With the row starting at 0 the text starts at 12 + 24 + 12 = 48. It ends 4 pixels before the
    // button if there is one, otherwise at the padding, and the width is held at zero or more for
    // very narrow rows.
    const int textLeft = row.left() + padding + iconSize + padding;
    const int textRight = revealable ? revealRect(row).left() - 4 : row.right() - padding;
    const int textWidth = std::max(0, textRight - textLeft);

    QFont titleFont = option.font;
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::Medium);
    const QFontMetrics titleMetrics(titleFont);
    const int titleTop = row.top() + 10;
    painter->setFont(titleFont);
    painter->setPen(theme::ink);
    painter->drawText(QRect(textLeft, titleTop, textWidth, titleMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(transfer->name, Qt::ElideRight, textWidth));
    const int below = titleTop + titleMetrics.height();

    if (transfer->status == TransferStatus::running) {
        const QRectF track(textLeft, below + 6, textWidth, 4);
        painter->setPen(Qt::NoPen);
        painter->setBrush(theme::primaryContainer);
        painter->drawRoundedRect(track, 2, 2);
        QRectF filled = track;
        // A track 200 wide at a progress of 0.25 gets 50 filled.
        filled.setWidth(track.width() * transferProgress(*transfer));
        painter->setBrush(theme::magenta);
        painter->drawRoundedRect(filled, 2, 2);
    } else {
        QFont smallFont = option.font;
        smallFont.setPixelSize(12);
        painter->setFont(smallFont);
        painter->setPen(theme::muted);
        const QFontMetrics smallMetrics(smallFont);
        // Two lines high, so that a status too long for the width can wrap.
        painter->drawText(QRect(textLeft, below + 2, textWidth, smallMetrics.height() * 2),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, transferStatusText(*transfer));
    }

    painter->restore();
}

QSize TransferTile::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The width falls back to the card's when the option carries none. The height must stay
    // rowHeight for every row, since the view multiplies by it instead of asking the list.
    return QSize(option.rect.width() > 0 ? option.rect.width() : TransfersView::cardWidth, rowHeight);
}

// ---------------------------------------------------------------------------------------------

TransfersView::TransfersView(SessionData& data, int limit, QWidget* parent)
    : QWidget(parent), m_model(new TransfersModel(data, limit, this)), m_list(new QListView(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("transfersView"));
    // A snack bar keeps clear of the card instead of covering its last row.
    setProperty("keepsSnackBarClear", true);
    auto* layout = new QVBoxLayout(this);
    const int m = overlay::shadowMargin;
    // The extra 4 above and 6 below are the 10 that relayout() adds to the card's height; change
    // them together.
    layout->setContentsMargins(m, m + 4, m, m + 6);
    layout->setSpacing(0);
    // The card's header: what it lists, and a button that puts it away until the next transfer.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(padding, 0, 4, 0);
    headerRow->setSpacing(6);
    headerRow->addWidget(theme::label(QStringLiteral("Trasferimenti"), 14, QFont::DemiBold, header), 1);
    m_close = new QToolButton(header);
    m_close->setIcon(theme::icon(QStringLiteral("close"), theme::magenta));
    m_close->setIconSize(QSize(18, 18));
    m_close->setToolTip(QStringLiteral("Nascondi i trasferimenti"));
    m_close->setAccessibleName(m_close->toolTip());
    m_close->setCursor(Qt::PointingHandCursor);
    connect(m_close, &QToolButton::clicked, this, [this] {
        m_dismissed = true;
        relayout();
    });
    headerRow->addWidget(m_close);
    header->setFixedHeight(headerHeight);
    layout->addWidget(header);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new TransferTile(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No scroll bar is needed, as relayout() makes the list tall enough for all its rows.
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setMouseTracking(true);
    m_list->setUniformItemSizes(true);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_list->setAccessibleName(QStringLiteral("Trasferimenti"));
    layout->addWidget(m_list);
    // Enter or a double click on a received file opens its folder as the button does.
    connect(m_list, &QListView::activated, this, [this](const QModelIndex& index) {
        if (const auto transfer = m_model->transferAt(index.row()))
            TransferTile::reveal(*transfer);
    });
    // A new transfer brings a put-away card back.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_dismissed = false;
        relayout();
    });
    // Progress leaves the card's size and its closed state alone, but a download that has just
    // finished needs its folder button.
    connect(m_model, &QAbstractItemModel::dataChanged, this, &TransfersView::placeRevealButtons);
    // The model filled itself before the signals above were connected, so the first layout is done
    // by hand.
    relayout();
}

QToolButton* TransfersView::revealButton(int row) const {
    // isHidden() looks at the button's own state, so a button still counts as present while the
    // card around it is not shown.
    return row >= 0 && row < m_reveals.size() && !m_reveals[row]->isHidden() ? m_reveals[row] : nullptr;
}

// The buttons form a pool that grows to the largest row count so far and does not shrink. Every
// call sets all of them again, hiding those whose row is gone or has nothing to open.
void TransfersView::placeRevealButtons() {
    const int rows = m_model->rowCount();
    while (m_reveals.size() < rows) {
        const int row = int(m_reveals.size());
        // A child of the card, not of the list: a list's accessibility lists its cells alone.
        auto* button = new QToolButton(this);
        button->setIcon(theme::icon(QStringLiteral("folder_open"), theme::magenta));
        button->setIconSize(QSize(20, 20));
        button->setAutoRaise(true);
        button->setFixedSize(TransferTile::revealSize, TransferTile::revealSize);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(revealText);
        button->setAccessibleName(revealText);
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: %1px; }"
                                             "QToolButton:hover, QToolButton:focus { background: %2; }")
                                  .arg(TransferTile::revealSize / 2)
                                  .arg(theme::primaryContainer.name()));
        // Captures the row, not the transfer: after a reset the same button serves whichever
        // transfer then stands in that row.
        connect(button, &QToolButton::clicked, this, [this, row] {
            if (const auto transfer = m_model->transferAt(row))
                TransferTile::reveal(*transfer);
        });
        m_reveals.append(button);
    }
    for (int row = 0; row < m_reveals.size(); ++row) {
        QToolButton* button = m_reveals[row];
        const auto transfer = m_model->transferAt(row);
        if (!transfer || !TransferTile::canReveal(*transfer)) {
            button->hide();
            continue;
        }
        // Which file it opens, for those who hear the button rather than see its row.
        button->setAccessibleDescription(transfer->name);
        // The row's place is worked out in the card's coordinates, since the button is the card's
        // child: row 2 starts two rowHeights below the top of the list.
        const QRect rowRect(m_list->geometry().left(),
                            m_list->geometry().top() + row * TransferTile::rowHeight, m_list->width(),
                            TransferTile::rowHeight);
        button->move(TransferTile::revealRect(rowRect).topLeft());
        button->show();
        button->raise();
    }
}

// Sets visibility, list height and card size from the row count. With no rows the card is hidden
// whether it was dismissed or not.
void TransfersView::relayout() {
    const int rows = m_model->rowCount();
    setVisible(rows > 0 && !m_dismissed);
    m_list->setFixedHeight(rows * TransferTile::rowHeight);
    const int m = overlay::shadowMargin;
    setFixedSize(cardWidth + 2 * m, headerHeight + rows * TransferTile::rowHeight + 2 * m + 10);
    updateGeometry();
    placeRevealButtons();
}

void TransfersView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The buttons are outside any layout and follow the list's geometry, so they must be moved
    // whenever the card's size changes.
    placeRevealButtons();
}

void TransfersView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The card is painted inside the shadow margin, which the translucent background leaves clear
    // for the shadow.
    overlay::paintRaisedCard(painter,
                             rect().marginsRemoved(QMargins(overlay::shadowMargin, overlay::shadowMargin,
                                                            overlay::shadowMargin, overlay::shadowMargin)),
                             overlay::cardRadius);
}

} // namespace corvane
