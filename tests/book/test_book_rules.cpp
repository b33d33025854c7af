// The address book's records and the session history's rules, without a server.
#include "book/address_book.h"
#include "book/session_history.h"

#include <QJsonDocument>
#include <QTest>

using namespace corvane;

namespace {

// Text that fails to parse gives a null document, whose object() is empty, so a typo in a literal
// shows up as missing members and not as a parse error.
QJsonObject parse(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Times cross the JSON as milliseconds since the epoch, which name an instant, so the expectations
// hold in whatever time zone the tests run.
qint64 ms(const QDateTime& time) {
    return time.toMSecsSinceEpoch();
}

// A record started at the given local time; "endedAt" is left out when `end` is invalid.
SessionRecord record(const QString& id, const QDateTime& start, qint64 seconds, const QDateTime& end = {},
                     const QString& access = QStringLiteral("consent"), const QString& name = {}) {
    // Only the end and the name are optional here. The access text is passed through as given, so
    // a test can also hand in a value the parser does not know.
    QJsonObject json{
        {"deviceId", id}, {"startedAt", ms(start)}, {"durationSec", seconds}, {"access", access}};
    if (end.isValid())
        json.insert("endedAt", ms(end));
    // The test is for null, not for empty: the default argument leaves the member out, while an
    // empty literal would be written as an empty name.
    if (!name.isNull())
        json.insert("deviceName", name);
    // Going through fromJson means that totals and CSV are tested on records as the parser builds
    // them, local start time included.
    return SessionRecord::fromJson(json);
}

// Throws MalformedReplyError when the text breaks a rule for devices, so callers pass either a
// sound record or one whose faulty member is tolerated, such as lastConnected.
BookDevice device(const char* json) {
    return BookDevice::fromJson(parse(json));
}

} // namespace

// Qt Test runs each slot ending in _data first and then calls the slot of the same name once per
// row. The class has no fields, so the tests share nothing and can be reordered.
class TestBookRules : public QObject {
    Q_OBJECT
private slots:
    // The rows fix the order of choice: the alias, then the name, then the id. A JSON null counts
    // as absent and falls through to the next one.
    void displayName_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("alias wins") << R"({"id":"123456789","alias":"Ufficio","name":"mac-mini"})"
                                    << "Ufficio";
        QTest::newRow("name without alias") << R"({"id":"123456789","name":"mac-mini"})"
                                            << "mac-mini";
        QTest::newRow("null alias") << R"({"id":"123456789","alias":null,"name":"mac-mini"})"
                                    << "mac-mini";
        // With neither alias nor name the id itself is shown, its nine digits in groups of three:
        // 123456789 becomes "123 456 789".
        QTest::newRow("formatted id") << R"({"id":"123456789"})"
                                      << "123 456 789";
        // An empty alias still wins over the name, so the expected text is empty and not
        // "mac-mini". Testing the alias for emptiness instead of presence would break this row.
        QTest::newRow("empty alias is present") << R"({"id":"123456789","alias":"","name":"mac-mini"})"
                                                << "";
    }
    void displayName() {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QCOMPARE(BookDevice::fromJson(QJsonDocument::fromJson(json.toUtf8()).object()).displayName(),
                 expected);
    }

    void deviceMembers() {
        // Built without a time specification, so this is 09:05 local time. The comparison with
        // lastConnected further down relies on it.
        const QDateTime seen(QDate(2025, 3, 5), QTime(9, 5));
        const BookDevice full =
            BookDevice::fromJson({{"id", "123456789"},
                                  {"platform", "macos"},
                                  {"groupId", 7},
                                  {"online", true},
                                  {"lastConnected", ms(seen)},
                                  {"lastSeen", 1},
                                  {"credential", QJsonObject{{"salt", "c2FsdA=="}, {"key", "a2V5"}}}});
        QCOMPARE(full.platform, std::optional<QString>("macos"));
        QCOMPARE(full.groupId, std::optional<qint64>(7));
        QVERIFY(full.online);
        // The same object carries lastSeen with the value 1, so this fails if the time is taken
        // from that member instead of lastConnected.
        QCOMPARE(full.lastConnected, std::optional<QDateTime>(seen));
        // A failed QVERIFY leaves the slot, which keeps the next lines from dereferencing an empty
        // optional.
        QVERIFY(full.credential.has_value());
        QCOMPARE(full.credential->salt, QStringLiteral("c2FsdA=="));
        QCOMPARE(full.credential->key, QStringLiteral("a2V5"));
        // Writing the credential out and reading it back must give an equal value, so toJson and
        // fromJson have to agree on the member names.
        QCOMPARE(StoredCredential::fromJson(full.credential->toJson()), *full.credential);

        // An explicit null for groupId reads like a missing member. Text in the same place is
        // refused instead, as the malformed rows show.
        const BookDevice bare = device(R"({"id":"123456789","groupId":null})");
        QVERIFY(!bare.online);
        QVERIFY(!bare.groupId && !bare.lastConnected && !bare.credential && !bare.platform);

        // Anything but an integer is no last connection at all.
        for (const char* json :
             {R"({"id":"1","lastConnected":"1700000000000"})", R"({"id":"1","lastConnected":1.5})",
              R"({"id":"1","lastConnected":null})", R"({"id":"1","lastConnected":true})"})
            QVERIFY2(!device(json).lastConnected, json);
    }

    // The kind column chooses the parser in malformedRecords. The rows cover missing members,
    // wrong types and fractions where an integer is required.
    void malformedRecords_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("json");
        QTest::newRow("device without id") << "device"
                                           << R"({"name":"x"})";
        // The digits are right but the type is not: a JSON number is refused as an id rather than
        // turned into text.
        QTest::newRow("device id not text") << "device"
                                            << R"({"id":123456789})";
        // Stricter than lastConnected, where text is quietly read as absent: a groupId of the
        // wrong type makes the whole device malformed.
        QTest::newRow("group id not integer") << "device"
                                              << R"({"id":"123456789","groupId":"3"})";
        QTest::newRow("credential without key") << "device"
                                                << R"({"id":"123456789","credential":{"salt":"s"}})";
        QTest::newRow("credential not object") << "device"
                                               << R"({"id":"123456789","credential":"s:k"})";
        QTest::newRow("group without name") << "group"
                                            << R"({"id":3})";
        QTest::newRow("group id fractional") << "group"
                                             << R"({"id":3.5,"name":"a"})";
        QTest::newRow("session without device") << "session"
                                                << R"({"startedAt":1,"durationSec":1})";
        QTest::newRow("session start as text") << "session"
                                               << R"({"deviceId":"1","startedAt":"1","durationSec":1})";
        QTest::newRow("session without duration") << "session"
                                                  << R"({"deviceId":"1","startedAt":1})";
        // 1.5 is refused, not rounded to 1 or 2. Seconds must be whole, as must the id of a group.
        QTest::newRow("session duration fractional") << "session"
                                                     << R"({"deviceId":"1","startedAt":1,"durationSec":1.5})";
        QTest::newRow("sessions not a list") << "reply"
                                             << R"({"sessions":{}})";
        // The first entry is sound and the second lacks its start and duration. The whole reply
        // must be refused, so a caller never gets a list with one record silently dropped.
        QTest::newRow("one bad session spoils the reply")
            << "reply"
            << R"({"sessions":[{"deviceId":"1","startedAt":1,"durationSec":1},{"deviceId":"2"}]})";
    }
    void malformedRecords() {
        QFETCH(QString, kind);
        QFETCH(QString, json);
        const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
        // Wrapping the choice in a lambda gives the macro a single expression to run. The parsed
        // values are discarded, because only the exception matters. A kind that matches none of
        // the three names ends in listFromReply.
        auto read = [&] {
            if (kind == "device")
                BookDevice::fromJson(object);
            else if (kind == "group")
                BookGroup::fromJson(object);
            else if (kind == "session")
                SessionRecord::fromJson(object);
            else
                SessionRecord::listFromReply(object);
        };
        QVERIFY_THROWS_EXCEPTION(MalformedReplyError, read());
    }

    // Only the exact text "password" sets viaPassword. A missing member, other capitals or a value
    // that is not text read as false and raise no error.
    void sessionMembers_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("viaPassword");
        QTest::addColumn<bool>("ended");
        QTest::newRow("password")
            << R"({"deviceId":"1","access":"password","startedAt":1,"endedAt":2,"durationSec":0})" << true
            << true;
        QTest::newRow("consent") << R"({"deviceId":"1","access":"consent","startedAt":1,"durationSec":0})"
                                 << false << false;
        // A null endedAt means the same as no endedAt: the session has not ended. A duration of 0
        // is accepted in all of these rows.
        QTest::newRow("no access") << R"({"deviceId":"1","startedAt":1,"endedAt":null,"durationSec":0})"
                                   << false << false;
        QTest::newRow("other case") << R"({"deviceId":"1","access":"PASSWORD","startedAt":1,"durationSec":0})"
                                    << false << false;
        QTest::newRow("not text") << R"({"deviceId":"1","access":true,"startedAt":1,"durationSec":0})"
                                  << false << false;
    }
    void sessionMembers() {
        QFETCH(QString, json);
        QFETCH(bool, viaPassword);
        QFETCH(bool, ended);
        const SessionRecord r = SessionRecord::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
        QCOMPARE(r.viaPassword, viaPassword);
        QCOMPARE(r.endedAt.has_value(), ended);
        QCOMPARE(r.startedAt.toMSecsSinceEpoch(), 1);
        // The instant alone would also match a UTC time, so the time specification is checked
        // separately.
        QCOMPARE(r.startedAt.timeSpec(), Qt::LocalTime);
    }

    // An invalid QDate in a row stands for an open side. The upper bound is the first day after
    // the period: 1 March closes February.
    void periodRange_data() {
        QTest::addColumn<int>("period");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        // The enum travels through the table as int and is cast back in periodRange.
        const int thisMonth = int(Period::thisMonth), lastMonth = int(Period::lastMonth),
                  last12 = int(Period::last12Months), all = int(Period::all);
        QTest::newRow("this month") << thisMonth << QDate(2025, 3, 15) << QDate(2025, 3, 1) << QDate();
        QTest::newRow("this month on the first")
            << thisMonth << QDate(2025, 3, 1) << QDate(2025, 3, 1) << QDate();
        // February has no 31st, yet the range must cover the whole month, from 1 February up to 1
        // March.
        QTest::newRow("last month") << lastMonth << QDate(2025, 3, 31) << QDate(2025, 2, 1)
                                    << QDate(2025, 3, 1);
        // Going back from January also changes the year: 10 January 2025 gives December 2024.
        QTest::newRow("last month in january")
            << lastMonth << QDate(2025, 1, 10) << QDate(2024, 12, 1) << QDate(2025, 1, 1);
        QTest::newRow("12 months") << last12 << QDate(2025, 3, 15) << QDate(2024, 3, 15) << QDate();
        // 29 February 2023 does not exist, and the expected start rolls forward to 1 March.
        // QDate::addYears alone would give 28 February, so replacing the calculation with it fails
        // here.
        QTest::newRow("12 months from a leap day")
            << last12 << QDate(2024, 2, 29) << QDate(2023, 3, 1) << QDate();
        // The day of the month is kept: 28 February 2025 leads to 28 February 2024, although that
        // year also has a 29th.
        QTest::newRow("12 months into a leap year")
            << last12 << QDate(2025, 2, 28) << QDate(2024, 2, 28) << QDate();
        QTest::newRow("12 months in january")
            << last12 << QDate(2025, 1, 31) << QDate(2024, 1, 31) << QDate();
        QTest::newRow("all") << all << QDate(2025, 3, 15) << QDate() << QDate();
    }
    void periodRange() {
        QFETCH(int, period);
        QFETCH(QDate, today);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        // The current day is an argument, so the rows do not depend on the clock.
        const PeriodRange bounds = range(Period(period), today);
        auto midnight = [](QDate d) { return std::optional<QDateTime>(QDateTime(d, QTime(0, 0))); };
        // An open side must be an empty optional. One that holds an invalid QDateTime would not
        // compare equal.
        QCOMPARE(bounds.from, from.isValid() ? midnight(from) : std::nullopt);
        QCOMPARE(bounds.to, to.isValid() ? midnight(to) : std::nullopt);
        // The guard is needed for the "all" row, which has no lower bound to dereference.
        if (bounds.from)
            QCOMPARE(bounds.from->timeSpec(), Qt::LocalTime);
    }

    // Values are cut down to whole minutes, never rounded up, and minutes get two digits only
    // beside hours. 3725 s is 3600 + 2 * 60 + 5, so it reads "1 h 02 min".
    void hours_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // The cast matters: Qt Test requires the type streamed into a row to match the qint64
        // column, and a plain 0 is an int.
        QTest::newRow("0") << qint64(0) << "0 s";
        QTest::newRow("59") << qint64(59) << "59 s";
        QTest::newRow("60") << qint64(60) << "1 min";
        QTest::newRow("119 truncated") << qint64(119) << "1 min";
        QTest::newRow("3599") << qint64(3599) << "59 min";
        QTest::newRow("3600") << qint64(3600) << "1 h 00 min";
        QTest::newRow("3725") << qint64(3725) << "1 h 02 min";
        QTest::newRow("10 h 09") << qint64(10 * 3600 + 9 * 60 + 59) << "10 h 09 min";
        // Hours keep counting beyond 24 and are not turned into days.
        QTest::newRow("past a day") << qint64(125 * 3600 + 45 * 60) << "125 h 45 min";
    }
    void hours() {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(formatHours(seconds), text);
    }

    void dateAndTime() {
        // The 59 seconds show that the time is truncated: 14:07:59 stays "14:07" and does not
        // become "14:08".
        const QDateTime t(QDate(2025, 3, 5), QTime(14, 7, 59));
        QCOMPARE(dateText(t), QStringLiteral("05/03/2025"));
        QCOMPARE(timeText(t), QStringLiteral("14:07"));
        const QDateTime midnight(QDate(2025, 12, 31), QTime(0, 0));
        QCOMPARE(dateText(midnight), QStringLiteral("31/12/2025"));
        QCOMPARE(timeText(midnight), QStringLiteral("00:00"));
        // A time given in UTC is written in local time.
        QCOMPARE(timeText(t.toUTC()), QStringLiteral("14:07"));
    }

    void totalsByDisplayName() {
        const QDateTime t(QDate(2025, 3, 5), QTime(10, 0));
        // 111 has an alias in the book equal to the recorded name of 333: they add up.
        const QList<BookDevice> book{device(R"({"id":"111111111","alias":"Studio","name":"pc-1"})"),
                                     device(R"({"id":"222222222","name":"pc-2"})")};
        const QList<SessionRecord> records{record("111111111", t, 100, {}, "consent", "pc-1"),
                                           record("222222222", t, 150),
                                           record("333333333", t, 60, {}, "consent", "Studio"),
                                           record("444444444", t, 5), record("111111111", t, 30)};
        // 100 + 150 + 60 + 5 + 30 seconds. Devices missing from the book count too.
        QCOMPARE(totalDuration(records), qint64(345));
        const QList<DeviceTotal> totals = deviceTotals(records, book);
        QCOMPARE(totals.size(), 3);
        // Studio collects 100 + 30 from 111111111 and 60 from 333333333, 190 in all. Sorting has
        // to follow this merging, since 111111111 alone, with 130, would rank below the 150 of
        // pc-2.
        QCOMPARE(totals[0].name, QStringLiteral("Studio"));
        QCOMPARE(totals[0].duration, qint64(190));
        QCOMPARE(totals[1].name, QStringLiteral("pc-2"));
        QCOMPARE(totals[1].duration, qint64(150));
        // This device is neither in the book nor named in its record, so the formatted id serves
        // as its name.
        QCOMPARE(totals[2].name, QStringLiteral("444 444 444"));
        QVERIFY(deviceTotals({}, book).isEmpty());
    }

    void csv() {
        const QDateTime start(QDate(2025, 3, 5), QTime(14, 7));
        const QDateTime end(QDate(2025, 3, 5), QTime(15, 30));
        const QList<BookDevice> book{
            BookDevice::fromJson({{"id", "111111111"}, {"alias", "Sala \"B\"; piano 2"}})};
        // The list order matters: the rows come out exactly reversed. They are not sorted by
        // start, since 444444444 from 5 March ends up above 333333333 from 31 December.
        const QList<SessionRecord> records{
            record("111111111", start, 90, end, "password"),
            record("222222222", QDateTime(QDate(2025, 3, 6), QTime(9, 5)), 3725, {}, "consent", "mac"),
            record("333333333", QDateTime(QDate(2025, 12, 31), QTime(23, 59)), 60,
                   QDateTime(QDate(2026, 1, 1), QTime(0, 0)), "other"),
            record("444444444", start, 0, start)};
        // Splitting on the newline checks the separators as well: a carriage return would stay in
        // a line, and a final newline would add an empty last element.
        const QStringList lines = csvText(records, book).split('\n');
        // Names are quoted and their inner quotes doubled, so the semicolon in "Sala" stays inside
        // its field. Durations are minutes with a decimal comma: 3725 / 60 is 62.08, written 62,1.
        // A missing end reads "in corso", and the access text "other" is written as "consenso".
        const QStringList expected{
            "Dispositivo;ID;Inizio;Fine;Durata (minuti);Accesso",
            "\"444 444 444\";444444444;05/03/2025 14:07;05/03/2025 14:07;0,0;consenso",
            "\"333 333 333\";333333333;31/12/2025 23:59;01/01/2026 00:00;1,0;consenso",
            "\"mac\";222222222;06/03/2025 09:05;in corso;62,1;consenso",
            "\"Sala \"\"B\"\"; piano 2\";111111111;05/03/2025 14:07;05/03/2025 15:30;1,5;password",
        };
        QCOMPARE(lines, expected);
    }

    void csvEdges() {
        const QDateTime start(QDate(2025, 3, 5), QTime(8, 0));
        // With no records the header remains, without a newline after it.
        QCOMPARE(csvText({}, {}), QStringLiteral("Dispositivo;ID;Inizio;Fine;Durata (minuti);Accesso"));
        const QString one = csvText({record("123456789", start, 45, start.addSecs(45))}, {});
        QCOMPARE(one.count('\n'), 1);
        QVERIFY(!one.endsWith('\n'));
        QVERIFY(one.endsWith(";0,8;consenso")); // 0.75 minutes, one decimal
    }
};

// Starts a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBookRules)
#include "test_book_rules.moc"
