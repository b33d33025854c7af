// The SQLite store of the server on its own: schema versions, and the queries whose order and
// filters the protocol exposes.
#include "sqlite_storage.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using corvane::server::Account;
using corvane::server::BookChange;
using corvane::server::Bytes;
using corvane::server::SessionFilter;
using corvane::server::SqliteStorage;
using corvane::server::StorageError;

namespace {

Bytes hashOf(char c) {
    return Bytes(32, static_cast<unsigned char>(c));
}

// The file descriptors this process holds.
qsizetype openFiles() {
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
        .size();
}

} // namespace

class TestServerStorage : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::string path() const { return m_dir.filePath("corvane.db").toStdString(); }

private slots:
    void init() { QFile::remove(QString::fromStdString(path())); }

    void schemaIsVersionedAndKeptAcrossOpens() {
        {
            SqliteStorage storage(path());
            QCOMPARE(storage.schemaVersion(), SqliteStorage::latestSchemaVersion());
            QVERIFY(storage.insertDevice("123456789", hashOf('a'), "PC", "linux", 1000));
            QVERIFY(!storage.insertDevice("123456789", hashOf('b'), "PC", "linux", 1000));
            QVERIFY(!storage.insertDevice("987654321", hashOf('a'), "PC", "linux", 1000));
        }
        SqliteStorage again(path());
        QCOMPARE(again.schemaVersion(), SqliteStorage::latestSchemaVersion());
        QCOMPARE(again.deviceIdForKey(hashOf('a')).value_or(""), std::string("123456789"));
        QVERIFY(!again.deviceIdForKey(hashOf('c')));
    }

    void newerSchemaIsRefused() {
        { SqliteStorage storage(path()); }
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "INSERT INTO schema_migrations VALUES (999, 0)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
        // Refused without keeping the file open: a server that retries must not run out of handles.
        const qsizetype openBefore = openFiles();
        for (int i = 0; i < 3; ++i)
            QVERIFY_THROWS_EXCEPTION(StorageError, SqliteStorage{path()});
        QCOMPARE(openFiles(), openBefore);
    }

    void bookKeepsOrderAndGroups() {
        SqliteStorage storage(path());
        const auto account = storage.createAccount("a@example.com", "hash", 1);
        QVERIFY(account);
        QVERIFY(!storage.createAccount("a@example.com", "hash", 1));
        storage.insertDevice("111111111", hashOf('1'), "Uno", "linux", 1);
        const auto group = storage.createGroup(*account, "Clienti");
        BookChange change;
        change.groupId = std::optional<std::int64_t>(group);
        storage.updateBookEntry(*account, "222222222", change, 10);
        storage.updateBookEntry(*account, "111111111", BookChange{}, 20);
        storage.touchBookEntry(*account, "333333333", 30);
        storage.touchBookEntry(*account, "222222222", 40);

        auto entries = storage.bookEntries(*account);
        QCOMPARE(entries.size(), size_t(3));
        QCOMPARE(entries[0].deviceId, std::string("222222222"));
        QCOMPARE(entries[0].groupId.value_or(-1), group);
        QCOMPARE(entries[0].lastConnected.value_or(0), 40);
        QCOMPARE(entries[1].name, std::string("Uno"));
        QVERIFY(!entries[1].lastConnected);
        QCOMPARE(entries[2].lastConnected.value_or(0), 30);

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
        QVERIFY(storage.accountForToken(hashOf('t'), 2 * lifetime - 2, lifetime));
        // Left unused past its lifetime: gone, also for an earlier clock.
        QVERIFY(!storage.accountForToken(hashOf('u'), lifetime + 1, lifetime));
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
        QCOMPARE(storage.sessions(account, SessionFilter{{}, 1000, 2000}, 100).size(), size_t(1));
        QCOMPARE(storage.sessions(account, SessionFilter{{}, 1001, {}}, 100).size(), size_t(1));
        QCOMPARE(storage.sessions(account, SessionFilter{{}, {}, 1000}, 100).size(), size_t(0));

        QCOMPARE(storage.endOpenSessions(5000), 2);
        QCOMPARE(storage.sessions(account, SessionFilter{}, 100)[0].endedAt.value_or(0), 5000);
    }
};

QTEST_GUILESS_MAIN(TestServerStorage)
#include "test_server_storage.moc"
