/*
 * Picks, orders and draws the devices of the address book. DeviceSearch sorts its own list once
 * and answers each query with positions into that list, not with devices. DeviceListModel takes
 * the same list, those positions and the group names, and turns them into texts and flags by role.
 * DeviceTileDelegate paints from these roles, and its static rectangles for the menu button and
 * the key also place the tooltips, so drawing and hit tests agree. Positions hold just for the
 * list they were computed from, so list and positions must be replaced together.
 */
#include "ui/book/device_list.h"

#include "signaling/signaling.h"
#include "ui/common/theme.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <numeric>

namespace corvane {

namespace {

// Lower case without any white space: how both the search text and the names are compared.
QString searchKey(const QString& text) {
    QString key;
    key.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace())
            key.append(c.toLower());
    return key;
}

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

const QColor offlineGrey{0x9E, 0x9E, 0x9E};

} // namespace

bool Filter::selects(const BookDevice& device) const {
    switch (kind) {
    case Kind::All:
        return true;
    case Kind::Ungrouped:
        return !device.groupId.has_value();
    case Kind::Group:
        // An empty optional never equals a number, so a device without a group fails here even for
        // group id 0.
        return device.groupId == groupId;
    }
    return false;
}

// Entries hold positions rather than pointers, so a copied or assigned DeviceSearch stays valid
// with its own list. The parameter has been moved from by the time the body runs, hence the loop
// reads m_devices.
DeviceSearch::DeviceSearch(QList<BookDevice> devices) : m_devices(std::move(devices)) {
    m_sorted.reserve(m_devices.size());
    for (int i = 0; i < m_devices.size(); ++i) {
        const BookDevice& device = m_devices.at(i);
        m_sorted.append({i, searchKey(device.displayName()), searchKey(device.name.value_or(QString()))});
    }
    // Online first, then the most recent last connection; never connected counts as time zero.
    auto lastMs = [](const BookDevice& d) {
        return d.lastConnected ? d.lastConnected->toMSecsSinceEpoch() : 0;
    };
    // The sort is stable, so devices that tie on both points keep the book's order. An online
    // device last connected at 100 comes before an online one never connected, and both before an
    // offline one at 900.
    std::stable_sort(m_sorted.begin(), m_sorted.end(), [&](const Entry& a, const Entry& b) {
        const BookDevice& x = m_devices.at(a.index);
        const BookDevice& y = m_devices.at(b.index);
        if (x.online != y.online)
            return x.online;
        return lastMs(x) > lastMs(y);
    });
}

QList<int> DeviceSearch::visible(const Filter& filter, const QString& query) const {
    const QString q = searchKey(query);
    QList<int> shown;
    for (const Entry& entry : m_sorted) {
        const BookDevice& device = m_devices.at(entry.index);
        if (!filter.selects(device))
            continue;
        // One hit among ID, displayed text and name is enough, and a query of blanks matches all.
        // The ID is compared as stored: "123 456" becomes "123456" and is found inside
        // "123456789".
        if (!q.isEmpty() && !device.id.contains(q) && !entry.displayKey.contains(q) &&
            !entry.nameKey.contains(q))
            continue;
        shown.append(entry.index);
    }
    return shown;
}

QList<BookDevice> visible(const QList<BookDevice>& devices, const Filter& filter, const QString& query) {
    // Prepares a new search at each call, sorting included; for repeated queries over one list
    // keep a DeviceSearch instead.
    const DeviceSearch search(devices);
    QList<BookDevice> shown;
    for (int index : search.visible(filter, query))
        shown.append(devices.at(index));
    return shown;
}

QString when(const QDateTime& time, QDate today) {
    const QDateTime local = time.toLocalTime();
    // Counts calendar days in local time, not spans of 24 hours: 23:50 seen ten minutes past
    // midnight is already "ieri". A time after today gives a negative count and falls through to
    // the plain date.
    const qint64 days = local.date().daysTo(today);
    const QString clock =
        twoDigits(local.time().hour()) + QLatin1Char(':') + twoDigits(local.time().minute());
    if (days == 0)
        return QStringLiteral("oggi ") + clock;
    if (days == 1)
        return QStringLiteral("ieri ") + clock;
    const QDate date = local.date();
    return QStringLiteral("%1/%2/%3").arg(twoDigits(date.day()), twoDigits(date.month())).arg(date.year());
}

// The match is exact and case-sensitive. A missing platform becomes an empty text and ends, like
// an unknown one, at the generic computer.
QString platformIconName(const std::optional<QString>& platform) {
    const QString p = platform.value_or(QString());
    if (p == QLatin1String("macos"))
        return QStringLiteral("laptop");
    if (p == QLatin1String("windows") || p == QLatin1String("linux"))
        return QStringLiteral("desktop");
    if (p == QLatin1String("ios"))
        return QStringLiteral("phone_iphone");
    if (p == QLatin1String("android"))
        return QStringLiteral("phone_android");
    return QStringLiteral("computer");
}

QString deviceSubtitle(const BookDevice& device, const std::optional<QString>& groupName, QDate today) {
    QStringList parts{formatId(device.id)};
    if (groupName)
        parts.append(*groupName);
    if (device.lastConnected)
        parts.append(QStringLiteral("ultimo accesso ") + when(*device.lastConnected, today));
    return parts.join(QStringLiteral(" · "));
}

DeviceListModel::DeviceListModel(QObject* parent) : QAbstractListModel(parent) {}

// The three members change between the begin and the end of the reset, so a view never reads new
// rows against old devices. The reset also makes views drop their current row. Each position in
// rows must exist in devices, since data() and device() do not test it.
void DeviceListModel::setRows(QList<BookDevice> devices, QList<int> rows, QHash<qint64, QString> groupNames) {
    beginResetModel();
    m_devices = std::move(devices);
    m_rows = std::move(rows);
    m_groupNames = std::move(groupNames);
    endResetModel();
}

void DeviceListModel::setDevices(QList<BookDevice> devices, QHash<qint64, QString> groupNames) {
    // The size is read before the list is moved away. Three devices yield the positions 0, 1, 2.
    QList<int> rows(devices.size());
    std::iota(rows.begin(), rows.end(), 0);
    setRows(std::move(devices), std::move(rows), std::move(groupNames));
}

// A group id without a known name is treated like no group, so the subtitle leaves it out.
QString DeviceListModel::subtitle(const BookDevice& device) const {
    std::optional<QString> group;
    if (device.groupId)
        if (auto it = m_groupNames.constFind(*device.groupId); it != m_groupNames.cend())
            group = *it;
    return deviceSubtitle(device, group);
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    // Two steps lead from the view's row to the device: with m_rows {4, 1}, row 0 shows the device
    // at position 4.
    const BookDevice& device = m_devices.at(m_rows.at(index.row()));
    switch (role) {
    case Qt::DisplayRole:
        return device.displayName();
    case Qt::AccessibleDescriptionRole: {
        QString text = subtitle(device);
        text += device.online ? QStringLiteral(" · online") : QStringLiteral(" · offline");
        if (device.credential)
            text += QStringLiteral(" · Password di accesso salvata");
        return text;
    }
    case SubtitleRole:
        return subtitle(device);
    case OnlineRole:
        return device.online;
    case PlatformIconRole:
        return platformIconName(device.platform);
    case CredentialRole:
        return device.credential.has_value();
    case IdRole:
        return device.id;
    default:
        return {};
    }
}

DeviceTileDelegate::DeviceTileDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// The height must stay rowHeight for all rows, because the panel multiplies it by the row count to
// size the list.
QSize DeviceTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {std::max(option.rect.width(), 280), rowHeight};
}

// QRect's right() is the last pixel inside, not one past it. For a row at 0,0 of 400 by 68 it is
// 399, so the button spans x 351 to 390 and y 13 to 52.
QRect DeviceTileDelegate::menuButtonRect(const QRect& row) {
    return {row.right() - 8 - 40, row.center().y() - 20, 40, 40};
}

// Placed from the menu button's left edge, so moving that button moves the key too. In a 400 pixel
// row it starts at x 323.
QRect DeviceTileDelegate::keyRect(const QRect& row) {
    const QRect menu = menuButtonRect(row);
    return {menu.left() - 4 - 24, row.center().y() - 12, 24, 24};
}

// Renders an icon once per name, colour, size and pixel ratio and then serves it from the hash.
// Use the returned reference at once: a later insertion may move the stored pixmaps.
const QPixmap& DeviceTileDelegate::pixmap(const QString& name, const QColor& color, int size,
                                          qreal ratio) const {
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(name, color.name()).arg(size).arg(ratio);
    auto it = m_pixmaps.find(key);
    if (it == m_pixmaps.end())
        it = m_pixmaps.insert(key, theme::iconPixmap(name, color, size, ratio));
    return *it;
}

void DeviceTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const QRect row = option.rect;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus))
        painter->fillRect(row, option.state & QStyle::State_HasFocus ? theme::primaryContainer
                                                                     : theme::surfaceLow);

    // Avatar with the platform icon and the online dot at its lower right.
    const QRectF avatar(row.left() + 16, row.center().y() - 20 + 0.5, 40, 40);
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme::primaryContainer);
    painter->drawEllipse(avatar);
    painter->drawPixmap(
        QPointF(avatar.center().x() - 11, avatar.center().y() - 11),
        pixmap(index.data(DeviceListModel::PlatformIconRole).toString(), theme::magenta, 22, ratio));
    // In a row starting at x 0 the avatar spans 16 to 56 and the dot 45 to 58, two pixels past it.
    // The white disc drawn first leaves a ring that sets the dot off from the avatar.
    const QRectF dot(avatar.right() - 11, avatar.bottom() - 11, 13, 13);
    painter->setBrush(Qt::white);
    painter->drawEllipse(dot.adjusted(-2, -2, 2, 2));
    painter->setBrush(index.data(DeviceListModel::OnlineRole).toBool() ? theme::online : offlineGrey);
    painter->drawEllipse(dot);

    // Trailing: the key of a saved password, then the menu button.
    const QRect menu = menuButtonRect(row);
    const bool credential = index.data(DeviceListModel::CredentialRole).toBool();
    if (credential)
        painter->drawPixmap(keyRect(row).topLeft(), pixmap(QStringLiteral("key"), theme::magenta, 24, ratio));
    painter->drawPixmap(menu.center() - QPoint(11, 11),
                        pixmap(QStringLiteral("more"), theme::muted, 22, ratio));

    // Name and subtitle, each on one line, cut with an ellipsis.
    const int textLeft = int(avatar.right()) + 14;
    // The text gives way to the key where one is drawn. In a 400 pixel row it starts at 70 and
    // ends at 315 with a key or 343 without.
    const int textRight = (credential ? keyRect(row).left() : menu.left()) - 8;
    const int textWidth = std::max(0, textRight - textLeft);
    QFont titleFont = option.font;
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::DemiBold);
    QFont subtitleFont = option.font;
    subtitleFont.setPixelSize(13);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics subtitleMetrics(subtitleFont);
    const int block = titleMetrics.height() + 3 + subtitleMetrics.height();
    const int top = row.center().y() - block / 2;
    painter->setFont(titleFont);
    painter->setPen(theme::ink);
    painter->drawText(
        QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
        titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth));
    painter->setFont(subtitleFont);
    painter->setPen(theme::muted);
    painter->drawText(QRect(textLeft, top + titleMetrics.height() + 3, textWidth, subtitleMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      subtitleMetrics.elidedText(index.data(DeviceListModel::SubtitleRole).toString(),
                                                 Qt::ElideRight, textWidth));

    // A thin divider between rows.
    if (index.row() + 1 < index.model()->rowCount()) {
        // The half pixel centres the line on the pixel row, so antialiasing does not smear it over
        // two.
        painter->setPen(QPen(theme::cardBorder, 1));
        painter->drawLine(QPointF(textLeft, row.bottom() + 0.5),
                          QPointF(row.right() - 8, row.bottom() + 0.5));
    }
    painter->restore();
}

bool DeviceTileDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        QString tip;
        if (menuButtonRect(option.rect).contains(event->pos()))
            tip = QStringLiteral("Altre azioni");
        else if (index.data(DeviceListModel::CredentialRole).toBool() &&
                 keyRect(option.rect).contains(event->pos()))
            tip = QStringLiteral("Password di accesso salvata");
        if (!tip.isEmpty()) {
            QToolTip::showText(event->globalPos(), tip, view);
            return true;
        }
        // Away from both spots an open tip is closed, and true keeps the base class from looking
        // for a tip of its own.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace corvane
