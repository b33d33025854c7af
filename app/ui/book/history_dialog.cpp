/*
 * Lists the past sessions of one device or of the whole address book for a chosen period, with
 * their count and total time and a CSV copy. The dialog asks the book for the records and keeps
 * either those or an error text; a single redraw step derives what is visible from these two. The
 * model turns records into ready-made text rows of four kinds, and the delegate reads them back
 * through the model's roles to size and paint them. Choosing a period starts a new load, and a
 * serial number ties each reply to its request. The function at the end opens the dialog and
 * reports its closing as a future.
 */
#include "ui/book/history_dialog.h"

#include "book/address_book.h"
#include "core/async.h"
#include "ui/common/theme.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

namespace corvane {

namespace {

// The order here is the order of the segments on screen. Each period's integer value becomes a
// button id, so the values must be distinct and none may be -1, which QButtonGroup uses for "no
// id".
const QList<std::pair<Period, QString>> periodLabels{
    {Period::thisMonth, QStringLiteral("Questo mese")},
    {Period::lastMonth, QStringLiteral("Mese scorso")},
    {Period::last12Months, QStringLiteral("12 mesi")},
    {Period::all, QStringLiteral("Tutto")},
};

// Only exactly 1 takes the singular: 0 gives "0 sessioni", 1 gives "1 sessione".
QString countText(qsizetype count) {
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("sessione")
                                                             : QStringLiteral("sessioni"));
}

QLabel* centredText(QWidget* parent, const QColor& color) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

} // namespace

HistoryModel::HistoryModel(QObject* parent) : QAbstractListModel(parent) {}

// All text is formatted here, so painting only looks strings up. With allDevices, two totals and
// three records give eight rows: heading, two totals, divider, heading, three sessions. The
// devices serve to compute the totals and to name the records.
void HistoryModel::setRecords(const QList<SessionRecord>& records, const QList<BookDevice>& devices,
                              bool allDevices) {
    // The rows may change only between the begin and end of the reset, since the view drops its
    // old indexes there.
    beginResetModel();
    m_rows.clear();
    if (allDevices) {
        const QList<DeviceTotal> totals = deviceTotals(records, devices);
        // With fewer than two totals there is nothing to compare, so both headings and the divider
        // are left out too and the list starts directly with the sessions.
        if (totals.size() >= 2) {
            m_rows.append({Kind::heading, QStringLiteral("Totale per dispositivo"), {}, {}});
            for (const DeviceTotal& total : totals)
                m_rows.append({Kind::total, total.name, {}, formatHours(total.duration)});
            m_rows.append({Kind::divider, {}, {}, {}});
            m_rows.append({Kind::heading, QStringLiteral("Sessioni"), {}, {}});
        }
    }
    for (const SessionRecord& record : records) {
        const QString date = dateText(record.startedAt);
        // The device name is put before the date only when the list mixes devices; the
        // concatenation binds tighter than the conditional, so a single device's rows get the bare
        // date.
        const QString title = allDevices ? recordName(record, devices) + QStringLiteral(" · ") + date : date;
        // A record without an end time reads "in corso" in place of the end; the optional is
        // dereferenced only when it holds a value.
        const QString subtitle =
            timeText(record.startedAt) + QStringLiteral(" – ") +
            (record.endedAt ? timeText(*record.endedAt) : QStringLiteral("in corso")) +
            QStringLiteral(" · ") +
            (record.viaPassword ? QStringLiteral("con password") : QStringLiteral("con consenso"));
        // Only session rows pass the fifth value; the delegate asks for the password role for no
        // other kind.
        m_rows.append({Kind::session, title, subtitle, formatHours(record.duration), record.viaPassword});
    }
    endResetModel();
}

// The list is flat, so a valid parent, being a row, has no children.
int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

// Without flags the divider is neither enabled nor selectable. An invalid index falls through to
// the base class.
Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const {
    if (index.isValid() && index.row() < m_rows.size() && m_rows.at(index.row()).kind == Kind::divider)
        return Qt::NoItemFlags;
    return QAbstractListModel::flags(index);
}

// The custom roles hand the delegate the separate pieces of a row, while the display and
// accessible texts give the whole row as one string.
QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case Qt::AccessibleTextRole:
        // The line between the totals and the sessions, for those who hear the list.
        if (row.kind == Kind::divider)
            return QStringLiteral("Fine dei totali");
        return data(index, Qt::DisplayRole);
    // Empty parts are skipped so no stray comma appears: a total reads "name, time", a session has
    // all three parts, and a heading is just its title.
    case Qt::DisplayRole: {
        QStringList parts{row.title};
        if (!row.subtitle.isEmpty())
            parts.append(row.subtitle);
        if (!row.trailing.isEmpty())
            parts.append(row.trailing);
        return parts.join(QStringLiteral(", "));
    }
    case KindRole:
        return int(row.kind);
    case TitleRole:
        return row.title;
    case SubtitleRole:
        return row.subtitle;
    case TrailingRole:
        return row.trailing;
    case PasswordRole:
        return row.viaPassword;
    default:
        return {};
    }
}

// The fixed heights belong to the offsets and font sizes used in paint, so change them together. A
// session row is the tallest because it holds two lines of text.
QSize HistoryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int width = option.rect.width();
    switch (HistoryModel::Kind(index.data(HistoryModel::KindRole).toInt())) {
    case HistoryModel::Kind::heading:
        return {width, 34};
    case HistoryModel::Kind::total:
        return {width, 32};
    case HistoryModel::Kind::divider:
        return {width, 13};
    case HistoryModel::Kind::session:
        break;
    }
    return {width, 56};
}

// Draws the row entirely by itself, without the base class, so no selection or hover background
// appears. Each case leaves by break, never by return, so that the painter is always restored for
// the next row.
void HistoryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const QRect row = option.rect.adjusted(4, 0, -8, 0);
    const auto kind = HistoryModel::Kind(index.data(HistoryModel::KindRole).toInt());
    const QString title = index.data(HistoryModel::TitleRole).toString();
    const QString trailing = index.data(HistoryModel::TrailingRole).toString();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QFont font = option.font;
    switch (kind) {
    case HistoryModel::Kind::heading:
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        painter->setFont(font);
        painter->setPen(theme::magenta);
        // Moving the top down by 8 centres the text in the lower 26 of the row's 34 pixels, which
        // leaves a gap above the heading.
        painter->drawText(row.adjusted(0, 8, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
        break;
    case HistoryModel::Kind::divider:
        painter->setPen(QPen(theme::cardBorder, 1));
        // The half pixel puts the one-pixel line in the middle of a pixel row; on a whole
        // coordinate, antialiasing would smear it over two.
        painter->drawLine(QPointF(row.left(), row.center().y() + 0.5),
                          QPointF(row.right(), row.center().y() + 0.5));
        break;
    case HistoryModel::Kind::total: {
        font.setPixelSize(14);
        QFont bold = font;
        bold.setWeight(QFont::DemiBold);
        // The time is measured in the bold font it is drawn with, and before the name, because the
        // name gets only what is left.
        const int trailingWidth = QFontMetrics(bold).horizontalAdvance(trailing);
        painter->setFont(bold);
        painter->setPen(theme::ink);
        painter->drawText(row, Qt::AlignRight | Qt::AlignVCenter, trailing);
        painter->setFont(font);
        // In a row 488 wide with a time of 60, the name gets 488 - 60 - 16 = 412 pixels and is
        // elided beyond that. The lower bound of 0 covers a row too narrow for both.
        const int width = std::max(0, row.width() - trailingWidth - 16);
        painter->drawText(QRect(row.left(), row.top(), width, row.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(title, Qt::ElideRight, width));
        break;
    }
    case HistoryModel::Kind::session: {
        // The icon is rendered for the target's pixel ratio to stay sharp on high-density screens;
        // its size of 22 is in logical pixels, hence the 11 above the centre.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const bool password = index.data(HistoryModel::PasswordRole).toBool();
        painter->drawPixmap(
            row.left(), row.center().y() - 11,
            theme::iconPixmap(password ? QStringLiteral("lock_open") : QStringLiteral("person_check"),
                              theme::magenta, 22, ratio));
        QFont bold = font;
        bold.setPixelSize(14);
        bold.setWeight(QFont::DemiBold);
        const int trailingWidth = QFontMetrics(bold).horizontalAdvance(trailing);
        painter->setFont(bold);
        painter->setPen(theme::ink);
        painter->drawText(row, Qt::AlignRight | Qt::AlignVCenter, trailing);
        // The text starts after the 22-pixel icon and a gap of 16.
        const int left = row.left() + 38;
        const int width = std::max(0, row.right() - trailingWidth - 16 - left);
        QFont titleFont = font;
        titleFont.setPixelSize(14);
        QFont subtitleFont = font;
        subtitleFont.setPixelSize(12);
        const QFontMetrics tm(titleFont), sm(subtitleFont);
        // Centres both lines and the 2-pixel gap as one block: with line heights of 17 and 15 the
        // block is 34 high and starts 17 above the centre.
        const int top = row.center().y() - (tm.height() + 2 + sm.height()) / 2;
        painter->setFont(titleFont);
        painter->drawText(QRect(left, top, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          tm.elidedText(title, Qt::ElideRight, width));
        painter->setFont(subtitleFont);
        painter->setPen(theme::muted);
        painter->drawText(
            QRect(left, top + tm.height() + 2, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
            sm.elidedText(index.data(HistoryModel::SubtitleRole).toString(), Qt::ElideRight, width));
        break;
    }
    }
    painter->restore();
}

// Without a device id the dialog covers all devices. The id is moved into the member, so code in
// the body must read m_deviceId and not the parameter.
HistoryDialog::HistoryDialog(QWidget* context, AddressBook& book, const QString& title,
                             std::optional<QString> deviceId)
    : BasicDialog(context, title, 560), m_book(book), m_deviceId(std::move(deviceId)) {
    setObjectName(QStringLiteral("historyDialog"));
    auto* area = new QWidget(this);
    area->setFixedHeight(480);
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    // The period selector: four segments, exactly one selected, without check marks.
    auto* segments = new QHBoxLayout;
    QStringList labels;
    for (const auto& entry : periodLabels)
        labels << entry.second;
    m_segments = theme::segmentedSelector(labels, segments, area);
    // The selector's ids are the periods' own values.
    for (int i = 0; i < periodLabels.size(); ++i)
        m_segments->setId(m_segments->buttons().at(i), int(periodLabels[i].first));
    // Checked before the signals are connected, so this does not start a load while the widgets
    // below do not exist yet.
    m_segments->button(int(m_period))->setChecked(true);
    // A segment that becomes selected, by a click or a screen reader's toggle action, loads its
    // period; a click on the selected one loads it again, unless that load is already running.
    connect(m_segments, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        // A click on another segment toggles first, which sets m_period and clears records and
        // error; the click handler that follows then finds the same period with neither set while
        // the load is pending, and does not load twice.
        if (on && Period(id) != m_period)
            setPeriod(Period(id));
    });
    connect(m_segments, &QButtonGroup::idClicked, this, [this](int id) {
        if (Period(id) == m_period && (m_records || m_error))
            setPeriod(Period(id));
    });
    layout->addLayout(segments);

    // The total card: count on the left, total time on the right.
    auto* card = new theme::GradientCard(area);
    m_totalCard = card;
    auto* cardLayout = new QHBoxLayout(card);
    cardLayout->setContentsMargins(18, 14, 20, 14);
    cardLayout->setSpacing(10);
    auto* timer = new QLabel(card);
    timer->setPixmap(theme::iconPixmap(QStringLiteral("timer"), Qt::white, 26, devicePixelRatioF()));
    cardLayout->addWidget(timer);
    m_count = theme::label({}, 16, QFont::DemiBold, card);
    m_total = theme::label({}, 28, QFont::Bold, card);
    for (QLabel* l : {m_count, m_total})
        l->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    cardLayout->addWidget(m_count);
    cardLayout->addStretch();
    // The total time with what it is: a bare "0 s" on its own reads like a stray figure.
    auto* totalColumn = new QVBoxLayout;
    totalColumn->setSpacing(0);
    auto* totalCaption = theme::label(QStringLiteral("Tempo totale"), 12, QFont::DemiBold, card);
    totalCaption->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 0.8); background: transparent;"));
    totalCaption->setAlignment(Qt::AlignRight);
    m_total->setAlignment(Qt::AlignRight);
    totalColumn->addWidget(totalCaption);
    totalColumn->addWidget(m_total);
    cardLayout->addLayout(totalColumn);
    layout->addWidget(card);

    m_body = new QStackedWidget(area);
    m_errorText = centredText(m_body, theme::ink);
    m_loading = new QWidget(m_body);
    auto* loadingLayout = new QVBoxLayout(m_loading);
    auto* progress = new QProgressBar(m_loading);
    // An empty range makes the bar a busy indicator, as the duration of a load is unknown.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(160, 4);
    progress->setAccessibleName(QStringLiteral("Caricamento"));
    progress->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                       "QProgressBar::chunk { background: %2; border-radius: 2px; }")
            .arg(theme::primaryContainer.name(), theme::magenta.name()));
    loadingLayout->addWidget(progress, 0, Qt::AlignCenter);
    m_emptyText = centredText(m_body, theme::muted);
    m_emptyText->setText(QStringLiteral("Nessuna sessione in questo periodo."));
    // Neither setModel nor setItemDelegate takes ownership, so the model is parented to the dialog
    // and the delegate to the list.
    m_model = new HistoryModel(this);
    m_list = new QListView(m_body);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new HistoryDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setAccessibleName(QStringLiteral("Sessioni"));
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    for (QWidget* page : {static_cast<QWidget*>(m_errorText), m_loading, static_cast<QWidget*>(m_emptyText),
                          static_cast<QWidget*>(m_list)})
        m_body->addWidget(page);
    // The body takes the rest of the area's fixed height, so hiding the total card enlarges the
    // body and leaves the dialog's size alone.
    layout->addWidget(m_body, 1);
    content()->addWidget(area);

    m_copy = theme::textButton(QStringLiteral("Copia CSV"), this);
    m_copy->setIcon(theme::icon(QStringLiteral("table"), theme::magenta));
    // Push buttons in a dialog are auto-default, so Enter could otherwise trigger the copy.
    m_copy->setAutoDefault(false);
    connect(m_copy, &QPushButton::clicked, this, &HistoryDialog::copyCsv);
    auto* close = new QPushButton(QStringLiteral("Chiudi"), this);
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    addAction(m_copy);
    addAction(close);

    // Must come last: loading redraws at once and touches the card, the pages and the copy button.
    load();
}

// The period is stored before the button is checked, so the toggle signal that checking may emit
// sees an unchanged period and does not call back in here.
void HistoryDialog::setPeriod(Period period) {
    m_period = period;
    m_segments->button(int(period))->setChecked(true);
    load();
}

// Clears both results first, so the redraw shows the progress bar. An old error left in place
// would win over the new records, because redraw tests it first.
void HistoryDialog::load() {
    m_records.reset();
    m_error.reset();
    redraw();
    const PeriodRange bounds = range(m_period);
    // Only the newest load may change the dialog: an earlier period's reply that arrives late is
    // dropped.
    const quint64 serial = ++m_loadSerial;
    // With the dialog as context, the handlers run in its thread and are dropped if it is
    // destroyed before the reply. A failed request skips the first handler and reaches the second.
    m_book.sessions(m_deviceId, bounds.from, bounds.to)
        .then(this,
              [this, serial](const QList<SessionRecord>& records) {
                  // If this load is number 5 and another period is chosen meanwhile, the counter
                  // stands at 6 when reply 5 arrives, so it returns without touching the newer
                  // state.
                  if (serial != m_loadSerial)
                      return;
                  m_records = records;
                  redraw();
              })
        .onFailed(this, [this, serial](const Error& error) {
            if (serial != m_loadSerial)
                return;
            m_error = error.message();
            redraw();
        });
}

// Maps the state to widgets: an error comes first, no records means still loading, anything else
// is loaded. The card shows for an empty result too, but the copy button needs at least one
// record.
void HistoryDialog::redraw() {
    const bool loaded = m_records.has_value() && !m_error;
    m_totalCard->setVisible(loaded);
    m_copy->setVisible(loaded && !m_records->isEmpty());
    if (m_error) {
        m_errorText->setText(*m_error);
        m_body->setCurrentWidget(m_errorText);
    } else if (!m_records) {
        m_body->setCurrentWidget(m_loading);
    } else {
        m_count->setText(countText(m_records->size()));
        m_total->setText(formatHours(totalDuration(*m_records)));
        m_totalCard->setAccessibleName(m_count->text() + QStringLiteral(", ") + m_total->text());
        if (m_records->isEmpty()) {
            m_body->setCurrentWidget(m_emptyText);
        } else {
            // The device names come from the book as it stands at this redraw; having no device id
            // is what turns on the totals and the names in the rows.
            m_model->setRecords(*m_records, m_book.devices(), !m_deviceId.has_value());
            m_body->setCurrentWidget(m_list);
        }
    }
}

// The button is hidden in these cases, but the check also keeps the dereference below valid for
// any other caller.
void HistoryDialog::copyCsv() {
    if (!m_records || m_records->isEmpty())
        return;
    // Setting the clipboard completes at once here; the message follows it.
    QGuiApplication::clipboard()->setText(csvText(*m_records, m_book.devices()));
    // Over the dialog, which stays open: on the main window it would be hidden behind it.
    showMessageOver(this, QStringLiteral("Storico copiato: incollalo in Excel o nel CRM"));
}

// The future finishes when the dialog closes, whatever the result.
QFuture<void> showSessionHistory(QWidget* context, AddressBook& book, const QString& title,
                                 std::optional<QString> deviceId) {
    auto* dialog = new HistoryDialog(context, book, title, std::move(deviceId));
    Completer<void> closed;
    QObject::connect(dialog, &QDialog::finished, dialog, [closed] { closed.finish(); });
    // Covers a dialog deleted without having finished, for instance along with its parent, which
    // would otherwise leave the caller waiting. After an ordinary close both signals can fire, so
    // finish must tolerate a second call.
    QObject::connect(dialog, &QObject::destroyed, [closed] { closed.finish(); });
    openDismissible(dialog);
    return closed.future();
}

} // namespace corvane
