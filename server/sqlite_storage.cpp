#include "sqlite_storage.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace corvane::server {

namespace {

// Each entry moves the schema one version up. Never edit a published entry: add a new one.
const std::array<const char*, 3> migrations = {
    R"sql(
CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    key_hash BLOB NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    platform TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    last_seen INTEGER
);
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE tokens (
    hash BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL
);
CREATE INDEX tokens_by_account ON tokens(account_id);
CREATE TABLE device_groups (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL
);
CREATE INDEX groups_by_account ON device_groups(account_id);
CREATE TABLE book_entries (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    alias TEXT,
    group_id INTEGER REFERENCES device_groups(id) ON DELETE SET NULL,
    credential BLOB,
    last_connected INTEGER,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, device_id)
);
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    access TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER
);
CREATE INDEX sessions_by_account ON sessions(account_id, started_at);
)sql",
    // Tokens expire when unused: the time of their last use.
    R"sql(
ALTER TABLE tokens ADD COLUMN last_used INTEGER;
UPDATE tokens SET last_used = created_at;
)sql",
    // Devices that registered once and were never used may expire ("kept" = 0 until the key registers
    // again or the device takes part in a session). Devices stored before this version are kept.
    R"sql(
ALTER TABLE devices ADD COLUMN kept INTEGER NOT NULL DEFAULT 1;
CREATE INDEX devices_expiring ON devices(created_at) WHERE kept = 0;
CREATE INDEX book_entries_by_device ON book_entries(device_id);
CREATE INDEX sessions_by_device ON sessions(device_id);
)sql",
};

// A prepared statement with positional parameters (1-based), finalised when it goes away.
class Statement {
public:
    // Compiles the first statement in `sql`. When this throws, the destructor does not run, but
    // nothing leaks: SQLite leaves the statement pointer null on a failed prepare.
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw StorageError(std::string("SQLite prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    // Copying is ruled out because two objects would finalise the same sqlite3_stmt.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The bind overloads return the statement itself so that calls can be chained and end in run()
    // or step(). A failed bind throws before the statement is executed.
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may change or go
        // away before step(). The length is passed explicitly, so the text does not end at an
        // embedded zero byte.
        check(
            sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const Bytes& value) {
        check(
            sqlite3_bind_blob(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindNull(int index) {
        check(sqlite3_bind_null(m_stmt, index));
        return *this;
    }
    // An empty optional becomes SQL NULL and a filled one goes to the overload for its value. The
    // queries rely on this for nullable columns and for filters that are switched off.
    template <class T> Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }

    // True while a row is available.
    bool step() {
        // A result other than a row or the end, such as a lock still held after the busy timeout,
        // throws. A loop over step() therefore cannot mistake a failure for the end of the rows.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StorageError(std::string("SQLite step: ") + sqlite3_errmsg(m_db));
    }
    // Runs to the end; returns false on a uniqueness violation instead of throwing.
    bool run() {
        // Meant for statements whose rows nobody reads: it steps once, and a first row counts as
        // success too.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            return true;
        // The primary code SQLITE_CONSTRAINT also covers foreign key and NOT NULL failures, so the
        // extended code decides. Only a duplicate in a UNIQUE column or a primary key gives false;
        // an unknown account_id, for example, throws.
        if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_UNIQUE)
            return false;
        if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_PRIMARYKEY)
            return false;
        throw StorageError(std::string("SQLite step: ") + sqlite3_errmsg(m_db));
    }

    bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::optional<std::int64_t> optionalInteger(int column) const {
        return isNull(column) ? std::nullopt : std::optional<std::int64_t>(integer(column));
    }
    // NULL reads as an empty string here; use optionalText where the difference matters.
    // sqlite3_column_text must come before sqlite3_column_bytes, because the first call may
    // convert the value and the second then gives the length of the converted text.
    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)))
                    : std::string();
    }
    std::optional<std::string> optionalText(int column) const {
        return isNull(column) ? std::nullopt : std::optional<std::string>(text(column));
    }
    std::optional<Bytes> optionalBlob(int column) const {
        if (isNull(column))
            return std::nullopt;
        // For a blob of length zero SQLite returns a null pointer and a size of 0. The range is
        // then empty, so the result is a present but empty Bytes, distinct from the nullopt of a
        // NULL column.
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, column));
        return Bytes(data, data + sqlite3_column_bytes(m_stmt, column));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw StorageError(std::string("SQLite bind: ") + sqlite3_errmsg(m_db));
    }
    // Borrowed from SqliteStorage, which closes it; a Statement must not outlive that connection.
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

} // namespace

// Opens or creates the database file and leaves it at the latest schema version, or throws with
// the connection closed again.
SqliteStorage::SqliteStorage(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. It carries the error text, so
        // the message is copied first, and it still has to be closed. The handle is null only when
        // it could not be allocated.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StorageError("cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(m_db, 5000);
    try {
        execute("PRAGMA journal_mode=WAL");
        // With the write-ahead log, NORMAL syncs at checkpoints rather than on each commit. A
        // power loss may drop the latest commits but leaves the database consistent.
        execute("PRAGMA synchronous=NORMAL");
        // SQLite enforces foreign keys per connection and the setting has no effect inside a
        // transaction, so it is made here, before migrate() opens one. Without it, the ON DELETE
        // CASCADE and ON DELETE SET NULL rules of the schema would do nothing.
        execute("PRAGMA foreign_keys=ON");
        migrate();
    } catch (...) {
        // No destructor runs for an object whose constructor throws: the file is closed here.
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

SqliteStorage::~SqliteStorage() {
    // Statements live no longer than the method that made them, so none is left open to make this
    // close fail as busy.
    sqlite3_close(m_db);
}

// Runs SQL that has no parameters and whose rows are not needed, including several statements in
// one string, as the migrations have. It takes no lock: callers either hold m_mutex or run inside
// the constructor.
void SqliteStorage::execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The text belongs to SQLite, so it is copied before sqlite3_free releases it.
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StorageError("SQLite: " + message);
    }
}

int SqliteStorage::latestSchemaVersion() {
    // Versions count from 1 and match positions in the array, so three entries mean version 3.
    return static_cast<int>(migrations.size());
}

int SqliteStorage::schemaVersion() {
    std::lock_guard lock(m_mutex);
    // MAX over an empty table gives NULL, which COALESCE turns into 0.
    Statement s(m_db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

// Applies the missing migrations in order, each in its own transaction. It is called from the
// constructor, when no other thread can know the object yet, and so takes no lock.
void SqliteStorage::migrate() {
    execute("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER "
            "NOT NULL)");
    int current = 0;
    {
        // The inner scope finalises this read before the migrations start to change the schema.
        Statement s(m_db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (s.step())
            current = static_cast<int>(s.integer(0));
    }
    // Refuses to start rather than work on tables whose layout this build does not know.
    if (current > latestSchemaVersion())
        throw StorageError("the database was written by a newer server (schema " + std::to_string(current) +
                           ")");
    // Version v is entry v - 1. A database at version 1 runs migrations[1] and migrations[2] and
    // ends at version 3; one already at 3 skips the loop.
    for (int version = current + 1; version <= latestSchemaVersion(); ++version) {
        // Takes the write lock at once. SQLite can roll back schema changes, so the new tables and
        // the version row below appear together or not at all, and a failed start can be repeated.
        execute("BEGIN IMMEDIATE");
        try {
            execute(migrations[static_cast<std::size_t>(version - 1)]);
            // strftime gives whole seconds; the factor 1000 stores them as milliseconds.
            Statement s(m_db, "INSERT INTO schema_migrations (version, applied_at) VALUES (?, "
                              "CAST(strftime('%s','now') AS INTEGER) * 1000)");
            s.bind(1, static_cast<std::int64_t>(version)).run();
            execute("COMMIT");
        } catch (...) {
            // Calls SQLite directly and ignores the result, because a throw from execute() would
            // replace the error that is being passed on. The Statement above has already been
            // finalised by the time this runs.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

std::optional<std::string> SqliteStorage::deviceIdForKey(const Bytes& keyHash) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT id FROM devices WHERE key_hash = ?");
    s.bind(1, keyHash);
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

// Stores a new device with kept = 0, which leaves it open to expireDevices until updateDevice or
// keepDevice sets the flag. The result tells the caller whether another random ID is worth trying
// (idTaken) or the key already has a device (keyTaken).
DeviceInsert SqliteStorage::insertDevice(const std::string& id, const Bytes& keyHash, const std::string& name,
                                         const std::string& platform, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    {
        Statement s(m_db, "INSERT INTO devices (id, key_hash, name, platform, created_at, last_seen, kept) "
                          "VALUES (?, ?, ?, ?, ?, ?, 0) ON CONFLICT DO NOTHING");
        s.bind(1, id).bind(2, keyHash).bind(3, name).bind(4, platform).bind(5, now).bind(6, now).run();
        // ON CONFLICT DO NOTHING turns a duplicate ID or key into a successful statement that
        // changes no row, so the change count tells the cases apart, not the result of run().
        if (sqlite3_changes(m_db) > 0)
            return DeviceInsert::inserted;
    }
    // The one connection is held: nothing changed between the insert and this look.
    Statement s(m_db, "SELECT 1 FROM devices WHERE key_hash = ?");
    // If both the ID and the key are taken, the answer is keyTaken, since only the key is looked
    // up.
    s.bind(1, keyHash);
    return s.step() ? DeviceInsert::keyTaken : DeviceInsert::idTaken;
}

// Also sets kept = 1, so the device no longer expires. Returns false when the ID has no row, for
// instance because it expired earlier; unchanged values still count as a changed row.
bool SqliteStorage::updateDevice(const std::string& id, const std::string& name, const std::string& platform,
                                 std::int64_t lastSeen) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "UPDATE devices SET name = ?, platform = ?, last_seen = ?, kept = 1 WHERE id = ?");
    s.bind(1, name).bind(2, platform).bind(3, lastSeen).bind(4, id).run();
    return sqlite3_changes(m_db) > 0;
}

void SqliteStorage::keepDevice(const std::string& id) {
    std::lock_guard lock(m_mutex);
    // The test on kept = 0 spares a write for a device that is already kept.
    Statement s(m_db, "UPDATE devices SET kept = 1 WHERE id = ? AND kept = 0");
    s.bind(1, id).run();
}

// Removes devices that are not kept, were created before `createdBefore`, and appear in no address
// book and no session. The limit counts candidates, not removals: with a limit of 100 and 30 of
// those online, at most 70 go.
std::size_t SqliteStorage::expireDevices(std::int64_t createdBefore,
                                         const std::function<bool(const std::string&)>& online,
                                         std::size_t limit) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> candidates;
    {
        // The candidates are collected first, so the rows are not deleted while a query still
        // walks over them. The partial index on kept = 0 and the indexes on device_id serve these
        // conditions.
        Statement s(m_db, "SELECT id FROM devices d WHERE kept = 0 AND created_at < ? "
                          "AND NOT EXISTS (SELECT 1 FROM book_entries b WHERE b.device_id = d.id) "
                          "AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.device_id = d.id) LIMIT ?");
        s.bind(1, createdBefore).bind(2, static_cast<std::int64_t>(limit));
        while (s.step())
            candidates.push_back(s.text(0));
    }
    std::size_t removed = 0;
    execute("BEGIN IMMEDIATE");
    try {
        for (const auto& id : candidates) {
            // An empty callback means that no device counts as online. The callback runs with
            // m_mutex held and the write transaction open, so a slow one holds up other storage
            // calls.
            if (online && online(id))
                continue;
            // The candidates were read before the transaction began, so kept is tested again: a
            // device that another connection has marked as kept since then stays and adds 0 to the
            // count.
            Statement s(m_db, "DELETE FROM devices WHERE id = ? AND kept = 0");
            s.bind(1, id).run();
            removed += static_cast<std::size_t>(sqlite3_changes(m_db));
        }
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return removed;
}

// Leaves kept untouched, unlike updateDevice, so being seen does not by itself stop a device from
// expiring. An unknown ID is ignored.
void SqliteStorage::setLastSeen(const std::string& id, std::int64_t lastSeen) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "UPDATE devices SET last_seen = ? WHERE id = ?");
    s.bind(1, lastSeen).bind(2, id).run();
}

std::optional<DeviceInfo> SqliteStorage::device(const std::string& id) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT id, name, platform, last_seen FROM devices WHERE id = ?");
    s.bind(1, id);
    if (!s.step())
        return std::nullopt;
    return DeviceInfo{s.text(0), s.text(1), s.text(2), s.optionalInteger(3)};
}

std::optional<std::int64_t> SqliteStorage::createAccount(const std::string& email,
                                                         const std::string& passwordHash, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "INSERT INTO accounts (email, password_hash, created_at) VALUES (?, ?, ?)");
    // The email is the one unique value set here, so false means that it is already registered.
    // The comparison is exact: addresses that differ in case are different accounts.
    if (!s.bind(1, email).bind(2, passwordHash).bind(3, now).run())
        return std::nullopt;
    // accounts.id is an INTEGER PRIMARY KEY and thus the rowid itself, which makes this the new
    // account's ID.
    return sqlite3_last_insert_rowid(m_db);
}

std::optional<Account> SqliteStorage::accountByEmail(const std::string& email) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT id, email, password_hash FROM accounts WHERE email = ?");
    s.bind(1, email);
    if (!s.step())
        return std::nullopt;
    return Account{s.integer(0), s.text(1), s.text(2)};
}

void SqliteStorage::addToken(std::int64_t accountId, const Bytes& tokenHash, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "INSERT INTO tokens (hash, account_id, created_at, last_used) VALUES (?, ?, ?, ?)");
    // A repeated hash is thrown as an error, not returned, since the method has no result to carry
    // it. An account that does not exist throws from run() through the foreign key.
    if (!s.bind(1, tokenHash).bind(2, accountId).bind(3, now).bind(4, now).run())
        throw StorageError("token collision");
}

// Finds the account of a token and applies the expiry that depends on its last use. An unknown
// token and an expired one both give nullopt, and the expired one is deleted on the way.
std::optional<Account> SqliteStorage::accountForToken(const Bytes& tokenHash, std::int64_t now,
                                                      std::int64_t lifetimeMs) {
    std::lock_guard lock(m_mutex);
    Account account;
    std::int64_t lastUsed = 0;
    {
        Statement s(m_db, "SELECT a.id, a.email, a.password_hash, t.last_used FROM tokens t "
                          "JOIN accounts a ON a.id = t.account_id WHERE t.hash = ?");
        s.bind(1, tokenHash);
        if (!s.step())
            return std::nullopt;
        account = Account{s.integer(0), s.text(1), s.text(2)};
        // The column was added later and allows NULL, which is taken as time 0, long before any
        // current time.
        lastUsed = s.optionalInteger(3).value_or(0);
    }
    // A token idle for exactly the lifetime is still accepted. If the clock went back and `now`
    // lies before the last use, the difference is negative: the token stays valid and nothing is
    // written.
    if (now - lastUsed > lifetimeMs) {
        Statement s(m_db, "DELETE FROM tokens WHERE hash = ?");
        s.bind(1, tokenHash).run();
        return std::nullopt;
    }
    // Renewed at most every tenth of the lifetime (an hour at most), not on every request.
    if (now - lastUsed >= std::min<std::int64_t>(lifetimeMs / 10, 3600 * 1000)) {
        Statement s(m_db, "UPDATE tokens SET last_used = ? WHERE hash = ?");
        s.bind(1, now).bind(2, tokenHash).run();
    }
    return account;
}

void SqliteStorage::removeToken(const Bytes& tokenHash) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "DELETE FROM tokens WHERE hash = ?");
    s.bind(1, tokenHash).run();
}

// Lists an account's book in the order the entries were added, with rowid settling equal times.
// The LEFT JOIN keeps entries whose device has no row: their name and platform come out empty and
// lastSeen has no value.
std::vector<BookEntry> SqliteStorage::bookEntries(std::int64_t accountId) {
    std::lock_guard lock(m_mutex);
    Statement s(
        m_db, "SELECT b.device_id, b.alias, b.group_id, b.last_connected, b.credential, d.name, d.platform, "
              "d.last_seen FROM book_entries b LEFT JOIN devices d ON d.id = b.device_id "
              "WHERE b.account_id = ? ORDER BY b.added_at, b.rowid");
    s.bind(1, accountId);
    std::vector<BookEntry> out;
    while (s.step()) {
        BookEntry e;
        e.deviceId = s.text(0);
        e.alias = s.optionalText(1);
        e.groupId = s.optionalInteger(2);
        e.lastConnected = s.optionalInteger(3);
        e.sealedCredential = s.optionalBlob(4);
        e.name = s.text(5);
        e.platform = s.text(6);
        e.lastSeen = s.optionalInteger(7);
        out.push_back(std::move(e));
    }
    return out;
}

// Creates the entry if it is missing, then writes only the fields that are set in `change`; the
// others keep their stored values. For an existing entry the insert is ignored, so added_at and
// its place in the list stay as they were.
void SqliteStorage::updateBookEntry(std::int64_t accountId, const std::string& deviceId,
                                    const BookChange& change, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    {
        Statement s(m_db,
                    "INSERT OR IGNORE INTO book_entries (account_id, device_id, added_at) VALUES (?, ?, ?)");
        s.bind(1, accountId).bind(2, deviceId).bind(3, now).run();
    }
    if (change.alias) {
        Statement s(m_db, "UPDATE book_entries SET alias = ? WHERE account_id = ? AND device_id = ?");
        s.bind(1, *change.alias).bind(2, accountId).bind(3, deviceId).run();
    }
    if (change.groupId) {
        Statement s(m_db, "UPDATE book_entries SET group_id = ? WHERE account_id = ? AND device_id = ?");
        s.bind(1, *change.groupId).bind(2, accountId).bind(3, deviceId).run();
    }
    if (change.sealedCredential) {
        Statement s(m_db, "UPDATE book_entries SET credential = ? WHERE account_id = ? AND device_id = ?");
        s.bind(1, *change.sealedCredential).bind(2, accountId).bind(3, deviceId).run();
    }
}

bool SqliteStorage::removeBookEntry(std::int64_t accountId, const std::string& deviceId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "DELETE FROM book_entries WHERE account_id = ? AND device_id = ?");
    s.bind(1, accountId).bind(2, deviceId).run();
    // False when the account had no such entry. The device's own row is not touched.
    return sqlite3_changes(m_db) > 0;
}

bool SqliteStorage::bookEntryExists(std::int64_t accountId, const std::string& deviceId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT 1 FROM book_entries WHERE account_id = ? AND device_id = ?");
    s.bind(1, accountId).bind(2, deviceId);
    return s.step();
}

std::size_t SqliteStorage::bookSize(std::int64_t accountId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT COUNT(*) FROM book_entries WHERE account_id = ?");
    s.bind(1, accountId);
    // COUNT returns a row even when nothing matches, so an empty book gives 0 through the query
    // itself.
    return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

// Records a connection to a device and adds it to the book if it was not there, with `now` as both
// times. For an existing entry only last_connected changes; `excluded` names the row that the
// insert tried to add.
void SqliteStorage::touchBookEntry(std::int64_t accountId, const std::string& deviceId, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Statement s(
        m_db,
        "INSERT INTO book_entries (account_id, device_id, added_at, last_connected) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (account_id, device_id) DO UPDATE SET last_connected = excluded.last_connected");
    s.bind(1, accountId).bind(2, deviceId).bind(3, now).bind(4, now).run();
}

std::vector<Group> SqliteStorage::groups(std::int64_t accountId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT id, name FROM device_groups WHERE account_id = ? ORDER BY id");
    s.bind(1, accountId);
    std::vector<Group> out;
    while (s.step())
        out.push_back(Group{s.integer(0), s.text(1)});
    return out;
}

// The account is part of the condition, so another account's group counts as missing. The foreign
// key of book_entries.group_id only demands that the group exists, whichever account owns it.
bool SqliteStorage::groupExists(std::int64_t accountId, std::int64_t groupId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT 1 FROM device_groups WHERE account_id = ? AND id = ?");
    s.bind(1, accountId).bind(2, groupId);
    return s.step();
}

std::size_t SqliteStorage::groupCount(std::int64_t accountId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT COUNT(*) FROM device_groups WHERE account_id = ?");
    s.bind(1, accountId);
    return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

// Group names are not unique in the schema, so equal names give separate groups with different
// IDs.
std::int64_t SqliteStorage::createGroup(std::int64_t accountId, const std::string& name) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "INSERT INTO device_groups (account_id, name) VALUES (?, ?)");
    s.bind(1, accountId).bind(2, name).run();
    return sqlite3_last_insert_rowid(m_db);
}

bool SqliteStorage::renameGroup(std::int64_t accountId, std::int64_t groupId, const std::string& name) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "UPDATE device_groups SET name = ? WHERE account_id = ? AND id = ?");
    s.bind(1, name).bind(2, accountId).bind(3, groupId).run();
    // True when the group exists in this account, even if the new name equals the old one, because
    // SQLite counts matched rows.
    return sqlite3_changes(m_db) > 0;
}

// Entries of the group stay in the book: ON DELETE SET NULL clears their group_id. Those updates
// are not part of sqlite3_changes, which here is 1 for the group or 0 if it was not found.
bool SqliteStorage::deleteGroup(std::int64_t accountId, std::int64_t groupId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "DELETE FROM device_groups WHERE account_id = ? AND id = ?");
    s.bind(1, accountId).bind(2, groupId).run();
    return sqlite3_changes(m_db) > 0;
}

// Leaves ended_at NULL, which marks the session as open for endSession and endOpenSessions. The
// device name is stored with the session, so the history still shows it after the device was
// renamed or removed. The row also keeps expireDevices away from the device.
std::int64_t SqliteStorage::startSession(std::int64_t accountId, const std::string& deviceId,
                                         const std::string& deviceName, const std::string& access,
                                         std::int64_t startedAt) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "INSERT INTO sessions (account_id, device_id, device_name, access, started_at) "
                      "VALUES (?, ?, ?, ?, ?)");
    s.bind(1, accountId).bind(2, deviceId).bind(3, deviceName).bind(4, access).bind(5, startedAt).run();
    return sqlite3_last_insert_rowid(m_db);
}

void SqliteStorage::endSession(std::int64_t sessionId, std::int64_t endedAt) {
    std::lock_guard lock(m_mutex);
    // MAX keeps an end from lying before its start: started at 1000 and ended at 900 is stored as
    // 1000. The test for NULL lets the first end stand, so a second call changes nothing.
    Statement s(m_db, "UPDATE sessions SET ended_at = MAX(?, started_at) WHERE id = ? AND ended_at IS NULL");
    s.bind(1, endedAt).bind(2, sessionId).run();
}

// Closes the open sessions of all accounts at one time and returns how many there were. Sessions
// that start later than `endedAt` get their own start as their end.
int SqliteStorage::endOpenSessions(std::int64_t endedAt) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "UPDATE sessions SET ended_at = MAX(?, started_at) WHERE ended_at IS NULL");
    s.bind(1, endedAt).run();
    return sqlite3_changes(m_db);
}

// Returns the newest sessions first, at most `limit` of them, with the higher ID first when two
// started at the same time.
std::vector<SessionEntry> SqliteStorage::sessions(std::int64_t accountId, const SessionFilter& filter,
                                                  std::size_t limit) {
    std::lock_guard lock(m_mutex);
    // Numbered parameters let one bound value serve both its NULL test and its comparison, and a
    // NULL switches that filter off. The time range is half open: from 1000 to 2000 includes a
    // start at 1000 but not one at 2000, so adjoining ranges share no session.
    Statement s(
        m_db, "SELECT id, device_id, device_name, access, started_at, ended_at FROM sessions "
              "WHERE account_id = ?1 AND (?2 IS NULL OR device_id = ?2) AND (?3 IS NULL OR started_at >= ?3) "
              "AND (?4 IS NULL OR started_at < ?4) ORDER BY started_at DESC, id DESC LIMIT ?5");
    s.bind(1, accountId).bind(2, filter.deviceId).bind(3, filter.from).bind(4, filter.to);
    s.bind(5, static_cast<std::int64_t>(limit));
    std::vector<SessionEntry> out;
    while (s.step())
        out.push_back(
            SessionEntry{s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.optionalInteger(5)});
    return out;
}

} // namespace corvane::server
