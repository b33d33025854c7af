// The rules the devices panel and the history dialog apply, without a server.
#include "book/session_history.h"
#include "ui/book/device_list.h"
#include "ui/book/history_dialog.h"

#include <QApplication>
#include <QTest>

using namespace corvane;

// historyRows_data() passes whole lists of records as a table column, and QTest stores columns
// through Qt's meta-type system, so the list type is declared to it here.
Q_DECLARE_METATYPE(QList<SessionRecord>)

namespace {

// Builds the device through BookDevice::fromJson, so the tests also go through the parsing. An
// argument left at its default leaves its key out of the JSON instead of writing an empty value:
// device("123456789") gives just "id" and "online": false.
BookDevice device(const QString& id, const QString& alias = {}, bool online = false, qint64 lastMs = -1,
                  std::optional<qint64> group = {}, const QString& name = {}) {
    QJsonObject json{{"id", id}, {"online", online}};
    if (!alias.isEmpty())
        json.insert("alias", alias);
    if (!name.isEmpty())
        json.insert("name", name);
    // A negative time stands for a device with no last connection. Zero is a real time and would
    // be written.
    if (lastMs >= 0)
        json.insert("lastConnected", lastMs);
    if (group)
        json.insert("groupId", *group);
    return BookDevice::fromJson(json);
}

// Keeps the order of the list, so comparing its result checks the sorting as well as the
// selection.
QStringList idsOf(const QList<BookDevice>& devices) {
    QStringList ids;
    for (const BookDevice& d : devices)
        ids.append(d.id);
    return ids;
}

// With ended false the record has no "endedAt" but still carries its duration, which is how a
// running session is made here.
SessionRecord session(const QString& id, qint64 seconds, const QString& name = {}, bool ended = true) {
    // The start is in local time, so it reads 14:07 on 05/03/2025 whatever time zone the test runs
    // in.
    const QDateTime start(QDate(2025, 3, 5), QTime(14, 7));
    QJsonObject json{{"deviceId", id}, {"startedAt", start.toMSecsSinceEpoch()}, {"durationSec", seconds}};
    if (ended)
        json.insert("endedAt", start.addSecs(seconds).toMSecsSinceEpoch());
    if (!name.isEmpty())
        json.insert("deviceName", name);
    return SessionRecord::fromJson(json);
}

} // namespace

// QTest runs a slot once for each row of the function with the same name plus "_data"; sortOrder()
// and tile() have no such table and run once. The slots share the constant book below, so their
// order does not matter.
class TestBookViews : public QObject {
    Q_OBJECT

    // Four devices: two in group 1, one in group 2, one without a group.
    const QList<BookDevice> book{
        device("123456789", "Studio Rossi", false, 5000, 1, "mac-mini"),
        device("987654321", "Reception", true, 1000, 1),
        device("555000111", {}, false, 9000, 2, "Portatile Anna"),
        device("444333222", {}, false, -1, {}),
    };

private slots:
    // The first row also fixes the order of the book: 987654321 leads because it is online,
    // although its time (1000) is the oldest, then come 9000, 5000 and the device with no time.
    void search_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty keeps all")
            << "" << QStringList{"987654321", "555000111", "123456789", "444333222"};
        QTest::newRow("part of an id") << "456" << QStringList{"123456789"};
        // "123 456" must match the stored "123456789", so the spaces cannot be compared as typed
        // against the bare ID.
        QTest::newRow("id with spaces") << "123 456" << QStringList{"123456789"};
        QTest::newRow("formatted id") << " 123 456 789 " << QStringList{"123456789"};
        QTest::newRow("alias any case") << "sTuDiO" << QStringList{"123456789"};
        // The alias is "Studio Rossi": this query matches only if the spaces of the alias are
        // ignored too.
        QTest::newRow("alias without spaces") << "studioross" << QStringList{"123456789"};
        // The device is shown by its alias, yet its own name "mac-mini" stays searchable.
        QTest::newRow("own name behind the alias") << "MINI" << QStringList{"123456789"};
        QTest::newRow("name shown") << "anna" << QStringList{"555000111"};
        QTest::newRow("formatted id is the shown name") << "444 333" << QStringList{"444333222"};
        QTest::newRow("nothing") << "zzz" << QStringList{};
    }
    void search() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        // The filter lets everything through, so what is left out here is left out by the query
        // alone.
        QCOMPARE(idsOf(visible(book, Filter::all(), query)), expected);
    }

    // The kind travels as an int, which QTest can store without a meta-type declaration for the
    // enum; filters() casts it back.
    void filters_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("group");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        const int all = int(Filter::Kind::All), ungrouped = int(Filter::Kind::Ungrouped),
                  group = int(Filter::Kind::Group);
        // QTest requires the type of each value to match its column exactly, hence the explicit
        // qint64 around the group numbers.
        QTest::newRow("group 1, online first")
            << group << qint64(1) << "" << QStringList{"987654321", "123456789"};
        QTest::newRow("group 2") << group << qint64(2) << "" << QStringList{"555000111"};
        // A group that no device belongs to gives an empty list and does not fall back to the
        // whole book.
        QTest::newRow("missing group") << group << qint64(3) << "" << QStringList{};
        QTest::newRow("ungrouped") << ungrouped << qint64(0) << "" << QStringList{"444333222"};
        QTest::newRow("group and search") << group << qint64(1) << "rec" << QStringList{"987654321"};
        // "studio" does match a device, but one in group 1: group and query must both hold.
        QTest::newRow("search outside the group") << group << qint64(2) << "studio" << QStringList{};
        // The digit 9 occurs in two of the four IDs and in no name; the online device comes first
        // again.
        QTest::newRow("all") << all << qint64(0) << "9" << QStringList{"987654321", "123456789"};
    }
    void filters() {
        QFETCH(int, kind);
        QFETCH(qint64, group);
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        QCOMPARE(idsOf(visible(book, Filter{Filter::Kind(kind), group}, query)), expected);
    }

    void sortOrder() {
        // Online before offline even when less recent; then the most recent; none last.
        const QList<BookDevice> devices{device("100000001", {}, false, 3000),
                                        device("100000002", {}, false, -1), device("100000003", {}, true, -1),
                                        device("100000004", {}, false, 9000),
                                        device("100000005", {}, true, 10)};
        // Traced: 100000005 and 100000003 are online, and the one with a time (10) precedes the
        // one without. The offline ones follow as 9000, 3000 and none.
        QCOMPARE(idsOf(visible(devices, Filter::all(), {})),
                 QStringList({"100000005", "100000003", "100000004", "100000001", "100000002"}));
        QVERIFY(Filter::group(1) == Filter::group(1));
        QVERIFY(!(Filter::group(1) == Filter::group(2)));
        QVERIFY((Filter{Filter::Kind::Ungrouped, 4} == Filter::ungrouped())); // the id means nothing here
    }

    // Days are calendar days, not spans of 24 hours: 23:59 on 3 March is 24 hours and one minute
    // before 5 March begins, yet it already gets a plain date.
    void whenText_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("expected");
        const QDate today(2025, 3, 5);
        QTest::newRow("today") << QDateTime(today, QTime(9, 5)) << "oggi 09:05";
        QTest::newRow("today at midnight") << QDateTime(today, QTime(0, 0)) << "oggi 00:00";
        QTest::newRow("yesterday just before midnight")
            << QDateTime(today.addDays(-1), QTime(23, 59)) << "ieri 23:59";
        QTest::newRow("yesterday at midnight") << QDateTime(today.addDays(-1), QTime(0, 0)) << "ieri 00:00";
        QTest::newRow("two days ago late") << QDateTime(today.addDays(-2), QTime(23, 59)) << "03/03/2025";
        QTest::newRow("last year") << QDateTime(QDate(2024, 12, 31), QTime(12, 0)) << "31/12/2024";
        QTest::newRow("across new year") << QDateTime(QDate(2024, 12, 31), QTime(22, 0)) << "31/12/2024";
    }
    void whenText() {
        QFETCH(QDateTime, time);
        QFETCH(QString, expected);
        QCOMPARE(when(time, QDate(2025, 3, 5)), expected);
        // The same instant given in UTC reads the same: days count in local time.
        QCOMPARE(when(time.toUTC(), QDate(2025, 3, 5)), expected);
        // The reference day is the argument, not the clock: with 2 January as today, 1 January is
        // yesterday.
        QCOMPARE(when(QDateTime(QDate(2025, 1, 1), QTime(7, 30)), QDate(2025, 1, 2)),
                 QStringLiteral("ieri 07:30"));
    }

    void tile() {
        QCOMPARE(platformIconName(QStringLiteral("macos")), QStringLiteral("laptop"));
        QCOMPARE(platformIconName(QStringLiteral("windows")), QStringLiteral("desktop"));
        QCOMPARE(platformIconName(QStringLiteral("linux")), QStringLiteral("desktop"));
        QCOMPARE(platformIconName(QStringLiteral("ios")), QStringLiteral("phone_iphone"));
        QCOMPARE(platformIconName(QStringLiteral("android")), QStringLiteral("phone_android"));
        // An unknown platform and no platform at all share the generic icon.
        QCOMPARE(platformIconName(QStringLiteral("beos")), QStringLiteral("computer"));
        QCOMPARE(platformIconName(std::nullopt), QStringLiteral("computer"));

        const QDate today(2025, 3, 5);
        // Taken from local time, so that the subtitle reads 09:05 in any time zone.
        const qint64 nineFive = QDateTime(today, QTime(9, 5)).toMSecsSinceEpoch();
        QCOMPARE(
            deviceSubtitle(device("123456789", {}, false, nineFive, 1), QStringLiteral("Clienti"), today),
            QStringLiteral("123 456 789 · Clienti · ultimo accesso oggi 09:05"));
        // With no group name, that part disappears together with its separator; below, with no
        // time either, the formatted ID stands alone.
        QCOMPARE(deviceSubtitle(device("123456789", {}, false, nineFive), std::nullopt, today),
                 QStringLiteral("123 456 789 · ultimo accesso oggi 09:05"));
        QCOMPARE(deviceSubtitle(device("123456789"), std::nullopt, today), QStringLiteral("123 456 789"));

        // Every row reads as its name to assistive technology.
        DeviceListModel model;
        // The rows follow visible(): Reception, 555000111, 123456789, 444333222. Only group 1 is
        // given a name, so row 1, which is in group 2, shows its ID and last connection with a
        // single separator between them.
        model.setDevices(visible(book, Filter::all(), {}), {{1, QStringLiteral("Clienti")}});
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.index(0).data(Qt::DisplayRole).toString(), QStringLiteral("Reception"));
        QVERIFY(model.index(0)
                    .data(Qt::AccessibleDescriptionRole)
                    .toString()
                    .startsWith("987 654 321 · Clienti"));
        // This device has neither alias nor name, so its formatted ID serves as the name.
        QCOMPARE(model.index(3).data(Qt::DisplayRole).toString(), QStringLiteral("444 333 222"));
        // A group that is not in the book's list is not named.
        QCOMPARE(model.index(1).data(DeviceListModel::SubtitleRole).toString().count(QStringLiteral(" · ")),
                 1);
    }

    void historyRows_data() {
        QTest::addColumn<bool>("allDevices");
        QTest::addColumn<QList<SessionRecord>>("records");
        QTest::addColumn<QStringList>("titles");
        const QList<BookDevice> devices{device("111111111", "Studio")};
        // Seven rows: a heading, one total per name (pc-2 with 3725 s before Studio with 60 s), an
        // empty row, a second heading, then the sessions in the order given.
        QTest::newRow("all devices, two names: totals first")
            << true
            << QList<SessionRecord>{session("111111111", 60), session("222222222", 3725, "pc-2", false)}
            << QStringList{"Totale per dispositivo", "pc-2", "Studio", "", "Sessioni", "Studio · 05/03/2025",
                           "pc-2 · 05/03/2025"};
        // The IDs differ, but one is called Studio by the book and the other by its record. Totals
        // depend on how many names are shown, not on how many IDs there are.
        QTest::newRow("all devices, one name: no totals")
            << true << QList<SessionRecord>{session("111111111", 60), session("333333333", 5, "Studio")}
            << QStringList{"Studio · 05/03/2025", "Studio · 05/03/2025"};
        // The records carry two names on purpose: the flag alone suppresses both the totals and
        // the names in the titles.
        QTest::newRow("one device: dates only, never totals")
            << false << QList<SessionRecord>{session("111111111", 60), session("222222222", 5, "pc-2")}
            << QStringList{"05/03/2025", "05/03/2025"};
    }
    void historyRows() {
        QFETCH(bool, allDevices);
        QFETCH(QList<SessionRecord>, records);
        QFETCH(QStringList, titles);
        HistoryModel model;
        // The book knows only 111111111, so the other devices are named from their records.
        model.setRecords(records, {device("111111111", "Studio")}, allDevices);
        QStringList shown;
        for (int row = 0; row < model.rowCount(); ++row)
            shown.append(model.index(row).data(HistoryModel::TitleRole).toString());
        QCOMPARE(shown, titles);
        // In every case of the table the last row is a session, and it is the last record, because
        // the model keeps the order of the records.
        const int last = model.rowCount() - 1;
        const bool runningLast = !records.last().endedAt;
        // A finished session of 5 s starts and ends within the same minute, so both times read
        // 14:07. session() sets no password admission, hence "con consenso".
        QCOMPARE(model.index(last).data(HistoryModel::SubtitleRole).toString(),
                 runningLast ? QStringLiteral("14:07 – in corso · con consenso")
                             : QStringLiteral("14:07 – 14:07 · con consenso"));
        // A running session shows its duration too: 3725 s in the first case.
        QCOMPARE(model.index(last).data(HistoryModel::TrailingRole).toString(),
                 formatHours(records.last().duration));
    }
};

// The class has Q_OBJECT but lives in a source file, so the moc output must be included after it.
QTEST_MAIN(TestBookViews)
#include "test_book_views.moc"
