/*
 * Turns the server's session records into what a history view and an export need: parsed records,
 * period bounds, totals and display text. Nothing here keeps state; each function works only on
 * its arguments. Names go through recordName() for both the totals and the export, so the two
 * agree when given the same device list.
 */
#include "session_history.h"

#include "book/json_read.h"
#include "signaling/signaling.h"

#include <QJsonArray>

#include <algorithm>

namespace corvane {

using namespace json_read;

namespace {

QDateTime localMidnight(QDate date) {
    // No time zone is given, so Qt takes the date and time as local; converting the result to
    // epoch milliseconds yields the user's own midnight.
    return QDateTime(date, QTime(0, 0));
}

QString twoDigits(int n) {
    // The width is a minimum: 7 becomes "07", 12 stays "12", and a longer number is not cut.
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

SessionRecord SessionRecord::fromJson(const QJsonObject& json) {
    SessionRecord record;
    const QJsonValue id = json.value(QStringLiteral("deviceId"));
    if (!id.isString())
        malformed(QStringLiteral("deviceId"));
    record.deviceId = id.toString();
    const QJsonValue name = json.value(QStringLiteral("deviceName"));
    // Lenient, unlike the ID: a name that is not text is treated as absent, and recordName() falls
    // back to the ID.
    if (name.isString())
        record.deviceName = name.toString();
    // Any other value, or none, leaves this false, which the export shows as "consenso".
    record.viaPassword = json.value(QStringLiteral("access")) == QJsonValue(QStringLiteral("password"));
    record.startedAt =
        QDateTime::fromMSecsSinceEpoch(requiredInteger(json, QStringLiteral("startedAt"))).toLocalTime();
    // A missing, null or non-integer end leaves endedAt empty, which the export writes as "in
    // corso".
    if (const auto ended = integerOf(json.value(QStringLiteral("endedAt"))))
        record.endedAt = QDateTime::fromMSecsSinceEpoch(*ended).toLocalTime();
    // Taken from the server as it stands, not computed from the two times.
    record.duration = requiredInteger(json, QStringLiteral("durationSec"));
    return record;
}

QList<SessionRecord> SessionRecord::listFromReply(const QJsonObject& reply) {
    const QJsonValue sessions = reply.value(QStringLiteral("sessions"));
    if (!sessions.isArray())
        malformed(QStringLiteral("sessions"));
    QList<SessionRecord> records;
    for (const QJsonValue& entry : sessions.toArray()) {
        if (!entry.isObject())
            malformed(QStringLiteral("sessions"));
        records.append(fromJson(entry.toObject()));
    }
    return records;
}

PeriodRange range(Period period, QDate today) {
    // Anchoring on the first of the month keeps the month arithmetic exact: for 15 January 2025
    // last month runs from 1 December 2024 to 1 January 2025.
    const QDate monthStart(today.year(), today.month(), 1);
    switch (period) {
    case Period::thisMonth:
        return {localMidnight(monthStart), std::nullopt};
    case Period::lastMonth:
        return {localMidnight(monthStart.addMonths(-1)), localMidnight(monthStart)};
    case Period::last12Months: {
        // Counting the days from the first of the month lets a day the month lacks (29 February
        // of a common year) roll over into the next month, as the calendar does.
        const QDate start = QDate(today.year() - 1, today.month(), 1).addDays(today.day() - 1);
        // For 29 February 2024 this is 1 February 2023 plus 28 days, which gives 1 March 2023.
        return {localMidnight(start), std::nullopt};
    }
    case Period::all:
        break;
    }
    // Both bounds stay empty, so the period is unlimited on either side.
    return {};
}

QString formatHours(qint64 seconds) {
    // A negative duration is shown as "0 s".
    seconds = std::max<qint64>(seconds, 0);
    const qint64 minutes = seconds / 60;
    if (minutes == 0)
        return QStringLiteral("%1 s").arg(seconds);
    const qint64 hours = minutes / 60;
    if (hours == 0)
        return QStringLiteral("%1 min").arg(minutes);
    // For 3725 seconds: 62 minutes, 1 hour, and 62 - 60 = 2 minutes left, giving "1 h 02 min". The
    // 5 seconds are dropped.
    return QStringLiteral("%1 h %2 min").arg(hours).arg(twoDigits(int(minutes - 60 * hours)));
}

QString dateText(const QDateTime& time) {
    const QDate date = time.toLocalTime().date();
    // The first call fills %1 and %2 together; the second fills the one left, %3.
    return QStringLiteral("%1/%2/%3").arg(twoDigits(date.day()), twoDigits(date.month())).arg(date.year());
}

QString timeText(const QDateTime& time) {
    const QTime clock = time.toLocalTime().time();
    return twoDigits(clock.hour()) + QLatin1Char(':') + twoDigits(clock.minute());
}

QString recordName(const SessionRecord& record, const QList<BookDevice>& devices) {
    // The book comes first, so renaming a device also renames its old sessions.
    for (const BookDevice& device : devices)
        if (device.id == record.deviceId)
            return device.displayName();
    if (record.deviceName)
        return *record.deviceName;
    return formatId(record.deviceId);
}

qint64 totalDuration(const QList<SessionRecord>& records) {
    qint64 total = 0;
    for (const SessionRecord& record : records)
        total += record.duration;
    return total;
}

QList<DeviceTotal> deviceTotals(const QList<SessionRecord>& records, const QList<BookDevice>& devices) {
    QList<DeviceTotal> totals;
    for (const SessionRecord& record : records) {
        const QString name = recordName(record, devices);
        // Looks for an entry with the same shown name, so totals first lists the names in order of
        // appearance.
        auto it =
            std::find_if(totals.begin(), totals.end(), [&](const DeviceTotal& t) { return t.name == name; });
        if (it == totals.end())
            totals.append({name, record.duration});
        else
            it->duration += record.duration;
    }
    // Stable, so equal totals keep that order: A 60, B 90, A 30 adds up to 90 each, and A stays
    // ahead of B.
    std::stable_sort(totals.begin(), totals.end(),
                     [](const DeviceTotal& a, const DeviceTotal& b) { return a.duration > b.duration; });
    return totals;
}

QString csvText(const QList<SessionRecord>& records, const QList<BookDevice>& devices) {
    QStringList lines{QStringLiteral("Dispositivo;ID;Inizio;Fine;Durata (minuti);Accesso")};
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const SessionRecord& record = *it;
        QString name = recordName(record, devices);
        // The name is written between quotes, so a semicolon in it does not split the column;
        // quotes inside it must be doubled, as in "Studio ""A""".
        name.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        const QString start = dateText(record.startedAt) + QLatin1Char(' ') + timeText(record.startedAt);
        const QString end = record.endedAt
                                ? dateText(*record.endedAt) + QLatin1Char(' ') + timeText(*record.endedAt)
                                : QStringLiteral("in corso");
        // QString::number() writes a point whatever the locale, which is then swapped for a comma:
        // 90 seconds become "1,5". The comma is free for this because columns are separated by
        // semicolons.
        QString minutes = QString::number(double(record.duration) / 60.0, 'f', 1);
        minutes.replace(QLatin1Char('.'), QLatin1Char(','));
        lines.append(QStringList{QLatin1Char('"') + name + QLatin1Char('"'), record.deviceId, start, end,
                                 minutes,
                                 record.viaPassword ? QStringLiteral("password") : QStringLiteral("consenso")}
                         .join(QLatin1Char(';')));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace corvane
