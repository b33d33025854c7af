#pragma once

#include "book/address_book.h"

#include <QAbstractButton>
#include <QFuture>
#include <QRadioButton>

#include <optional>

namespace corvane {

// One choice of the move-to-group dialog: a radio mark and its label.
class GroupOption : public QRadioButton {
    Q_OBJECT
public:
    GroupOption(const QString& label, bool current, QWidget* parent = nullptr);
};

// An entry of the group sheet: an icon, a title and an optional second line.
class SheetEntry : public QAbstractButton {
    Q_OBJECT
public:
    SheetEntry(const QString& iconName, const QString& title, const QString& detail = {},
               QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString m_iconName;
    QString m_detail;
    bool m_hover = false;
};

// The sheet of a group's actions: "rename", "delete", or none when closed otherwise.
QFuture<std::optional<QString>> showGroupSheet(QWidget* context, const QString& groupName);

// The move-to-group dialog: the chosen group's id, -1 for "Nessun gruppo", or none when closed
// otherwise.
inline constexpr qint64 noGroupChoice = -1;
QFuture<std::optional<qint64>> chooseGroup(QWidget* context, const QList<BookGroup>& groups,
                                           std::optional<qint64> current);

} // namespace corvane
