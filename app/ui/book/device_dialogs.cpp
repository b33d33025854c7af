/*
 * Builds two small dialogs, a sheet of actions for one group and a radio list for choosing a
 * group, and returns the user's choice as a future. Both follow one path: a click finishes a
 * Completer with its value and then accepts the dialog, while closing without a choice finishes it
 * with nullopt. The closing handlers also run after a click, so the first finish has to be the one
 * that counts. Neither function changes any group; that is left to whoever receives the answer.
 */
#include "ui/book/device_dialogs.h"

#include "core/async.h"
#include "ui/common/dialogs.h"
#include "ui/common/theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <memory>

namespace corvane {

GroupOption::GroupOption(const QString& label, bool current, QWidget* parent) : QRadioButton(label, parent) {
    setChecked(current);
    setMinimumHeight(44);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QRadioButton { spacing: 14px; padding-left: 4px; }"));
}

SheetEntry::SheetEntry(const QString& iconName, const QString& title, const QString& detail, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName), m_detail(detail) {
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(detail);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The vertical size policy is Fixed, so layouts take this height as exact: 52 for a title alone,
// 64 with a detail line.
QSize SheetEntry::sizeHint() const {
    return {320, m_detail.isEmpty() ? 52 : 64};
}

// paintEvent reads m_hover, so a change of the flag shows only through the update() requested here
// and in leaveEvent.
void SheetEntry::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SheetEntry::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SheetEntry::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_hover || isDown() || hasFocus()) {
        painter.setPen(Qt::NoPen);
        // Pressed is tested first because a pressed row is normally hovered or focused too.
        painter.setBrush(isDown() ? theme::cardBorder : theme::primaryContainer);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    painter.drawPixmap(12, height() / 2 - 12,
                       theme::iconPixmap(m_iconName, theme::ink, 24, devicePixelRatioF()));
    QFont titleFont = font();
    titleFont.setPixelSize(15);
    QFont detailFont = font();
    detailFont.setPixelSize(13);
    const QFontMetrics titleMetrics(titleFont), detailMetrics(detailFont);
    const int left = 52;
    // Title and detail are centred as one block: with line heights 18 and 16 in a 64 pixel row,
    // block is 18 + 2 + 16 = 36 and top is 14.
    const int block = titleMetrics.height() + (m_detail.isEmpty() ? 0 : 2 + detailMetrics.height());
    const int top = (height() - block) / 2;
    painter.setFont(titleFont);
    painter.setPen(theme::ink);
    painter.drawText(QRect(left, top, width() - left - 8, titleMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
    if (!m_detail.isEmpty()) {
        painter.setFont(detailFont);
        painter.setPen(theme::muted);
        painter.drawText(
            QRect(left, top + titleMetrics.height() + 2, width() - left - 8, detailMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter, m_detail);
    }
}

QFuture<std::optional<QString>> showGroupSheet(QWidget* context, const QString& groupName) {
    auto* sheet = new BasicDialog(context, groupName, 360);
    sheet->setObjectName(QStringLiteral("groupSheet"));
    Completer<std::optional<QString>> answer;
    auto* rename = new SheetEntry(QStringLiteral("edit"), QStringLiteral("Rinomina gruppo"), {}, sheet);
    auto* remove = new SheetEntry(QStringLiteral("delete"), QStringLiteral("Elimina gruppo"),
                                  QStringLiteral("I dispositivi restano nella rubrica"), sheet);
    sheet->content()->addWidget(rename);
    sheet->content()->addWidget(remove);
    // The answer must come before accept(), which emits finished and so runs the nullopt handler
    // below.
    QObject::connect(rename, &QAbstractButton::clicked, sheet, [sheet, answer] {
        answer.finish(QStringLiteral("rename"));
        sheet->accept();
    });
    QObject::connect(remove, &QAbstractButton::clicked, sheet, [sheet, answer] {
        answer.finish(QStringLiteral("delete"));
        sheet->accept();
    });
    // Covers a sheet deleted without emitting finished, for example along with its parent; the
    // future would otherwise stay pending.
    QObject::connect(sheet, &QObject::destroyed, [answer] { answer.finish(std::nullopt); });
    QObject::connect(sheet, &QDialog::finished, sheet, [answer] { answer.finish(std::nullopt); });
    openDismissible(sheet);
    // A sheet rises from the bottom edge of the window it belongs to.
    if (QWidget* host = hostWindow(context)) {
        // The position below needs the final size. With a frame bottom of 699 and a sheet 200
        // high, y is 491.
        sheet->adjustSize();
        const QRect frame = host->geometry();
        sheet->move(frame.center().x() - sheet->width() / 2, frame.bottom() - sheet->height() - 8);
    }
    rename->setFocus();
    return answer.future();
}

QFuture<std::optional<qint64>> chooseGroup(QWidget* context, const QList<BookGroup>& groups,
                                           std::optional<qint64> current) {
    auto* dialog = new BasicDialog(context, QStringLiteral("Sposta nel gruppo"), 320);
    dialog->setObjectName(QStringLiteral("moveDialog"));
    dialog->content()->setSpacing(0);
    Completer<std::optional<qint64>> answer;
    auto add = [&](const QString& label, bool isCurrent, qint64 value) {
        auto* option = new GroupOption(label, isCurrent, dialog);
        dialog->content()->addWidget(option);
        // clicked, unlike toggled, also fires for the option already checked, so picking the
        // current group again still closes the dialog.
        QObject::connect(option, &QAbstractButton::clicked, dialog, [dialog, answer, value] {
            answer.finish(value);
            dialog->accept();
        });
        return option;
    };
    QAbstractButton* focus = nullptr;
    for (const BookGroup& group : groups) {
        auto* option = add(group.name, current == group.id, group.id);
        // The first group is the fallback and the current one replaces it: for ids 7 and 9 with
        // current 9, focus ends on 9.
        if (!focus || current == group.id)
            focus = option;
    }
    // noGroupChoice keeps a deliberate choice of no group distinct from nullopt, which means the
    // dialog was dismissed.
    auto* none = add(QStringLiteral("Nessun gruppo"), !current.has_value(), noGroupChoice);
    if (!current)
        focus = none;
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer.finish(std::nullopt); });
    QObject::connect(dialog, &QDialog::finished, dialog, [answer] { answer.finish(std::nullopt); });
    openDismissible(dialog);
    focus->setFocus();
    return answer.future();
}

} // namespace corvane
