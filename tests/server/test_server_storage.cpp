// The SQLite store of the server on its own: schema versions, and the queries whose order and
// filters the protocol exposes.
#include "pg_storage.h"
#include "sqlite_storage.h"
#include "support/postgres_process.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <future>
#include <vector>

using corvane::server::Account;
using corvane::server::BookChange;
using corvane::server::Bytes;
using corvane::server::DeviceInsert;
using corvane::server::PgStorage;
using corvane::server::SessionFilter;
using corvane::server::SqliteStorage;
using corvane::server::StorageError;

namespace {

// Gives 32 bytes that all hold the one character, so equal characters stand for the same key and
// different characters for different keys.
Bytes hashOf(char c) {
    return Bytes(32, static_cast<unsigned char>(c));
}

// The file descriptors this process holds.
qsizetype openFiles() {
    // Reads the Linux /proc file system. QDir::System is needed because descriptors for sockets
    // and pipes are links without a regular target, which the listing would otherwise leave out.
    // The listing may hold a descriptor of its own, so only the difference between two calls means
    // anything.
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
        .size();
}

} // namespace

// Each private slot is a test that opens its own store at path(). Times are passed in as plain
// numbers, so ageing and expiry are tested without waiting. Two tests open the file with the bare
// sqlite3 API to bring it into a state from an older or newer schema. The PostgreSQL test does not
// use the file; it starts a server process of its own.
class TestServerStorage : public QObject {
    Q_OBJECT

private:
    // One directory serves the whole run, so the tests share a database path and rely on init() to
    // separate them.
    QTemporaryDir m_dir;
    std::string path() const { return m_dir.filePath("corvane.db").toStdString(); }

private slots:
    // Qt Test calls this before each test, so each starts without a database file. A missing file,
    // as on the first run, is no error here.
    void init() { QFile::remove(QString::fromStdString(path())); }

    void schemaIsVersionedAndKeptAcrossOpens() {
        {
            // The inner scope closes the store before the same file is opened again below.
            SqliteStorage storage(path());
            QCOMPARE(storage.schemaVersion(), SqliteStorage::latestSchemaVersion());
            QVERIFY(storage.insertDevice("123456789", hashOf('a'), "PC", "linux", 1000) ==
                    DeviceInsert::inserted);
            // A taken ID and a key registered meanwhile are told apart: the caller draws again for
            // the one and reads the existing ID for the other.
            QVERIFY(storage.insertDevice("123456789", hashOf('b'), "PC", "linux", 1000) ==
                    DeviceInsert::idTaken);
            // A fresh ID does not help when the key is already stored.
            QVERIFY(storage.insertDevice("987654321", hashOf('a'), "PC", "linux", 1000) ==
                    DeviceInsert::keyTaken);
            // With both the ID and the key taken, the key decides: the caller learns that this
            // device already has an ID instead of drawing another.
            QVERIFY(storage.insertDevice("123456789", hashOf('a'), "PC", "linux", 1000) ==
                    DeviceInsert::keyTaken);
        }
        // Opening an existing file must neither migrate it again nor lose its rows.
        SqliteStorage again(path());
        QCOMPARE(again.schemaVersion(), SqliteStorage::latestSchemaVersion());
        QCOMPARE(again.deviceIdForKey(hashOf('a')).value_or(""), std::string("123456789"));
        QVERIFY(!again.deviceIdForKey(hashOf('c')));
    }

    // Only devices that registered once and were never used again go, and only once they are old.
    void unusedDevicesExpire() {
        SqliteStorage storage(path());
        // One day in milliseconds.
        const std::int64_t day = 86400000;
        const auto account = *storage.createAccount("e@example.com", "hash", 1);
        const char* const ids[] = {"100000001", "100000002", "100000003", "100000004",
                                   "100000005", "100000006", "100000007"};
        // Device i gets the key hash of the letter 'a' + i, so ids[0] belongs to 'a' and ids[6] to
        // 'g'. All seven register at time 0.
        for (int i = 0; i < 7; ++i)
            QVERIFY(storage.insertDevice(ids[i], hashOf(char('a' + i)), "PC", "linux", 0) ==
                    DeviceInsert::inserted);
        QVERIFY(storage.insertDevice("100000008", hashOf('z'), "PC", "linux", 95 * day) ==
                DeviceInsert::inserted);
        QVERIFY(storage.updateDevice(ids[1], "PC", "linux", day));   // registered again
        storage.keepDevice(ids[2]);                                  // took part in a session
        storage.updateBookEntry(account, ids[3], BookChange{}, day); // in a book
        storage.startSession(account, ids[4], "PC", "consent", day); // in a history
        // ids[5] is online; ids[0] and ids[6] were never used; 100000008 is young.
        const auto online = [&](const std::string& id) { return id == ids[5]; };

        // Two devices qualify, ids[0] and ids[6]. A limit of 1 takes one of them, the next call
        // finds the other although it may take 100, and the third finds nothing. Which of the two
        // goes first is not checked.
        QCOMPARE(storage.expireDevices(90 * day, online, 1), std::size_t(1)); // in batches
        QCOMPARE(storage.expireDevices(90 * day, online, 100), std::size_t(1));
        QCOMPARE(storage.expireDevices(90 * day, online, 100), std::size_t(0));
        QVERIFY(!storage.device(ids[0]));
        QVERIFY(!storage.device(ids[6]));
        // Indexes 1 to 5 are the devices with a reason to stay: registered again, used in a
        // session, in a book, in a history, online. The ID is the failure message, so it shows
        // which rule broke.
        for (int i = 1; i < 6; ++i)
            QVERIFY2(storage.device(ids[i]), ids[i]);
        QVERIFY(storage.device("100000008"));
        // The key of an expired device registers anew; an expired ID cannot be updated.
        QVERIFY(!storage.deviceIdForKey(hashOf('a')));
        // The update reports false instead of creating the row anew, so a caller can tell that the
        // ID is gone.
        QVERIFY(!storage.updateDevice(ids[0], "PC", "linux", 100 * day));
        QVERIFY(storage.insertDevice("100000009", hashOf('a'), "PC", "linux", 100 * day) ==
                DeviceInsert::inserted);
    }

    // A store written before devices could expire keeps all of them.
    void devicesOfAnOlderSchemaAreKept() {
        {
            // This store must be closed before the bare handle below changes its schema.
            SqliteStorage storage(path());
            QVERIFY(storage.insertDevice("100000001", hashOf('a'), "PC", "linux", 0) ==
                    DeviceInsert::inserted);
        }
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        // Back to the schema before: no "kept" column, version 2.
        const char* downgrade = "DROP INDEX devices_expiring; DROP INDEX book_entries_by_device; "
                                "DROP INDEX sessions_by_device; ALTER TABLE devices DROP COLUMN kept; "
                                "DELETE FROM schema_migrations WHERE version > 2";
        // SQLite refuses to drop a column that an index still uses, so the indexes go before the
        // column. With the rows above version 2 deleted, the next open sees an old store and
        // migrates it.
        QCOMPARE(sqlite3_exec(db, downgrade, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        SqliteStorage upgraded(path());
        QCOMPARE(upgraded.schemaVersion(), SqliteStorage::latestSchemaVersion());
        // The time is 1000 days after the registration, far beyond the 90 days at which an unused
        // device goes in unusedDevicesExpire(), and no callback reports it online. A count of 0
        // therefore shows that the migration itself protected the row.
        QCOMPARE(upgraded.expireDevices(86400000LL * 1000, nullptr, 100), std::size_t(0));
        QVERIFY(upgraded.device("100000001"));
    }

    // Nodes that start together on one new PostgreSQL database migrate it once, under the lock; a
    // database that goes away fails the calls made meanwhile and is used again once it is back.
    void postgresMigratesOnceAndSurvivesAnOutage() {
        corvane::test::PostgresProcess postgres;
        const QString url = postgres.newDatabase();
        QVERIFY(!url.isEmpty());
        // std::launch::async gives each node a thread of its own. A deferred call would run only
        // inside get(), one after the other, and the migrations would never meet.
        std::vector<std::future<int>> nodes;
        for (int i = 0; i < 3; ++i)
            nodes.push_back(std::async(std::launch::async,
                                       [&] { return PgStorage(url.toStdString(), 2).schemaVersion(); }));
        // get() rethrows what a node threw while migrating, so a failed migration fails the test
        // too. The expected number comes from SqliteStorage because both stores must report the
        // same schema version.
        for (auto& node : nodes)
            QCOMPARE(node.get(), SqliteStorage::latestSchemaVersion());

        PgStorage storage(url.toStdString(), 2);
        QVERIFY(storage.insertDevice("123456789", hashOf('a'), "PC", "linux", 1) == DeviceInsert::inserted);
        QVERIFY(storage.insertDevice("123456789", hashOf('b'), "PC", "linux", 1) == DeviceInsert::idTaken);
        QVERIFY(storage.insertDevice("987654321", hashOf('a'), "PC", "linux", 1) == DeviceInsert::keyTaken);
        const auto account = storage.createAccount("p@example.com", "hash", 1);
        QVERIFY(account);
        BookChange change;
        // The bytes include 0 and 255, which would not survive being handled as a C string or as
        // UTF-8 text, so the comparison shows that binary data comes back unchanged.
        change.sealedCredential = std::optional<Bytes>(Bytes{0, 1, 2, 255});
        storage.updateBookEntry(*account, "123456789", change, 2);
        QCOMPARE(storage.bookEntries(*account).at(0).sealedCredential.value_or(Bytes{}),
                 (Bytes{0, 1, 2, 255}));

        postgres.stop();
        // Two calls, because the failure must repeat while the database is down and not only when
        // the broken connection is first noticed.
        QVERIFY_THROWS_EXCEPTION(StorageError, storage.deviceIdForKey(hashOf('a')));
        QVERIFY_THROWS_EXCEPTION(StorageError, storage.deviceIdForKey(hashOf('a')));
        QVERIFY(postgres.start());
        // The same storage object is used again without being rebuilt, and the row written before
        // the outage is still there.
        QCOMPARE(storage.deviceIdForKey(hashOf('a')).value_or(""), std::string("123456789"));
        QCOMPARE(storage.deviceIdForKey(hashOf('a')).value_or(""), std::string("123456789"));
    }

    void newerSchemaIsRefused() {
        { SqliteStorage storage(path()); }
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        // Version 999 lies above what this code knows, as if a later server had written the file.
        QCOMPARE(sqlite3_exec(db, "INSERT INTO schema_migrations VALUES (999, 0)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
        // Refused without keeping the file open: a server that retries must not run out of handles.
        const qsizetype openBefore = openFiles();
        // When a constructor throws, its object's destructor does not run, so the constructor has
        // to close the database handle itself. Three attempts would show as a growing descriptor
        // count.
        for (int i = 0; i < 3; ++i)
            QVERIFY_THROWS_EXCEPTION(StorageError, SqliteStorage{path()});
        QCOMPARE(openFiles(), openBefore);
    }

    void bookKeepsOrderAndGroups() {
        SqliteStorage storage(path());
        const auto account = storage.createAccount("a@example.com", "hash", 1);
        QVERIFY(account);
        // An address that is already taken gives an empty result, not an exception.
        QVERIFY(!storage.createAccount("a@example.com", "hash", 1));
        storage.insertDevice("111111111", hashOf('1'), "Uno", "linux", 1);
        const auto group = storage.createGroup(*account, "Clienti");
        BookChange change;
        change.groupId = std::optional<std::int64_t>(group);
        // Entries are made for "222222222" and "333333333" without registering these devices, so a
        // book may name devices the store does not know.
        storage.updateBookEntry(*account, "222222222", change, 10);
        storage.updateBookEntry(*account, "111111111", BookChange{}, 20);
        // Touching a device that is not in the book yet adds it.
        storage.touchBookEntry(*account, "333333333", 30);
        // The second contact with the first entry sets its time to 40 but must not move it: the
        // order stays 222222222, 111111111, 333333333.
        storage.touchBookEntry(*account, "222222222", 40);

        auto entries = storage.bookEntries(*account);
        QCOMPARE(entries.size(), size_t(3));
        QCOMPARE(entries[0].deviceId, std::string("222222222"));
        QCOMPARE(entries[0].groupId.value_or(-1), group);
        QCOMPARE(entries[0].lastConnected.value_or(0), 40);
        // No name was given to the book entry; "Uno" comes from the registered device.
        QCOMPARE(entries[1].name, std::string("Uno"));
        // This entry was added by an update and never touched, so it has no time of a connection.
        QVERIFY(!entries[1].lastConnected);
        QCOMPARE(entries[2].lastConnected.value_or(0), 30);

        // Deleting a group keeps its entries and only clears their group. The second call returns
        // false because nothing is left to delete.
        QVERIFY(storage.deleteGroup(*account, group));
        QVERIFY(!storage.deleteGroup(*account, group));
        entries = storage.bookEntries(*account);
        QCOMPARE(entries.size(), size_t(3));
        QVERIFY(!entries[0].groupId);
        QVERIFY(storage.removeBookEntry(*account, "111111111"));
        QVERIFY(!storage.removeBookEntry(*account, "111111111"));
    }

    void tokensExpireUnlessUsed() {
        SqliteStorage storage(path());
        const auto account = *storage.createAccount("k@example.com", "hash", 1);
        const std::int64_t day = 86400000;
        const std::int64_t lifetime = 90 * day;
        storage.addToken(account, hashOf('t'), 0);
        storage.addToken(account, hashOf('u'), 0);
        // Used just before it would expire: it lives on from that use.
        QCOMPARE(storage.accountForToken(hashOf('t'), lifetime - 1, lifetime).value_or(Account{}).id,
                 account);
        // This is lifetime - 1 after the previous use, so the token is valid only if that use
        // moved its expiry forward.
        QVERIFY(storage.accountForToken(hashOf('t'), 2 * lifetime - 2, lifetime));
        // Left unused past its lifetime: gone, also for an earlier clock.
        QVERIFY(!storage.accountForToken(hashOf('u'), lifetime + 1, lifetime));
        // Time 1 is within the lifetime of a token added at 0, so this miss shows that the failed
        // lookup before it removed the token.
        QVERIFY(!storage.accountForToken(hashOf('u'), 1, lifetime));
        QVERIFY(storage.accountForToken(hashOf('t'), 2 * lifetime - 1, lifetime));
    }

    void countsAndSessionCap() {
        SqliteStorage storage(path());
        const auto account = *storage.createAccount("c@example.com", "hash", 1);
        storage.updateBookEntry(account, "111111111", BookChange{}, 1);
        storage.touchBookEntry(account, "222222222", 2);
        QCOMPARE(storage.bookSize(account), std::size_t(2));
        QVERIFY(storage.bookEntryExists(account, "222222222"));
        QVERIFY(!storage.bookEntryExists(account, "333333333"));
        storage.createGroup(account, "A");
        QCOMPARE(storage.groupCount(account), std::size_t(1));
        // The sessions start at 1000 to 1004. A cap of 3 must keep the newest, 1004, 1003 and
        // 1002, and not the first three stored.
        for (int i = 0; i < 5; ++i)
            storage.startSession(account, "111111111", "Uno", "consent", 1000 + i);
        const auto newest = storage.sessions(account, SessionFilter{}, 3);
        QCOMPARE(newest.size(), std::size_t(3));
        QCOMPARE(newest.front().startedAt, std::int64_t(1004));
        QCOMPARE(newest.back().startedAt, std::int64_t(1002));
    }

    void sessionsAreFilteredNewestFirst() {
        SqliteStorage storage(path());
        const auto account = *storage.createAccount("s@example.com", "hash", 1);
        const auto other = *storage.createAccount("t@example.com", "hash", 1);
        const auto first = storage.startSession(account, "111111111", "Uno", "consent", 1000);
        const auto second = storage.startSession(account, "222222222", "Due", "password", 2000);
        // The same device under another account must not show up in the lists below.
        storage.startSession(other, "111111111", "Uno", "consent", 1500);
        storage.endSession(first, 1500);
        storage.endSession(first, 9999); // only the first end counts

        auto all = storage.sessions(account, SessionFilter{}, 100);
        QCOMPARE(all.size(), size_t(2));
        QCOMPARE(all[0].id, second);
        QVERIFY(!all[0].endedAt);
        QCOMPARE(all[1].endedAt.value_or(0), 1500);
        QCOMPARE(storage.sessions(account, SessionFilter{std::string("111111111"), {}, {}}, 100).size(),
                 size_t(1));
        // The range includes its start and excludes its end: the session at 1000 counts, the one
        // at 2000 does not. The next two checks test each bound alone: from 1001 only the second
        // session is left, and before 1000 there is none.
        QCOMPARE(storage.sessions(account, SessionFilter{{}, 1000, 2000}, 100).size(), size_t(1));
        QCOMPARE(storage.sessions(account, SessionFilter{{}, 1001, {}}, 100).size(), size_t(1));
        QCOMPARE(storage.sessions(account, SessionFilter{{}, {}, 1000}, 100).size(), size_t(0));

        // Two sessions are still open, the second one and that of the other account, so this call
        // works across accounts. The first session already has its end and is not counted.
        QCOMPARE(storage.endOpenSessions(5000), 2);
        QCOMPARE(storage.sessions(account, SessionFilter{}, 100)[0].endedAt.value_or(0), 5000);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestServerStorage)
#include "test_server_storage.moc"
