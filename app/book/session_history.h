#pragma once

#include "book/address_book.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace corvane {

// One support session of the account, as the server recorded it.
struct SessionRecord {
    QString deviceId;
    std::optional<QString> deviceName;
    bool viaPassword = false; // admitted by the unattended password, not by consent
    QDateTime startedAt;      // local time
    std::optional<QDateTime> endedAt;
    qint64 duration = 0; // whole seconds

    // Throws MalformedReplyError when "deviceId", "startedAt" or "durationSec" is missing or of
    // the wrong type.
    static SessionRecord fromJson(const QJsonObject& json);
    // The "sessions" array of a "sessions.list" reply; one bad record spoils the whole reply.
    static QList<SessionRecord> listFromReply(const QJsonObject& reply);
};

// The periods the history offers, in the order the dialog shows them.
enum class Period { thisMonth, lastMonth, last12Months, all };

struct PeriodRange {
    std::optional<QDateTime> from;
    std::optional<QDateTime> to;
};

// The bounds of a period, at local midnight, counted from `today`.
PeriodRange range(Period period, QDate today = QDate::currentDate());

// 45 s, 12 min, 1 h 02 min: every part truncated.
QString formatHours(qint64 seconds);
// 05/03/2025 and 14:07, in local time.
QString dateText(const QDateTime& time);
QString timeText(const QDateTime& time);

// The name a record goes by: the book's name for the device, else the recorded name, else the
// formatted ID.
QString recordName(const SessionRecord& record, const QList<BookDevice>& devices);

qint64 totalDuration(const QList<SessionRecord>& records);

struct DeviceTotal {
    QString name;
    qint64 duration = 0;
};
// The records grouped by their name (devices that show the same name add up), largest first.
QList<DeviceTotal> deviceTotals(const QList<SessionRecord>& records, const QList<BookDevice>& devices);

// The text for spreadsheets: a header line, then the records from last to first; no final line
// feed.
QString csvText(const QList<SessionRecord>& records, const QList<BookDevice>& devices);

} // namespace corvane
