/*
 * Stores devices, accounts, tokens, book entries, groups and sessions in PostgreSQL. A storage
 * call takes a Lease, which waits for an idle connection, and sends its SQL through
 * PgConnection::run, where Param turns C++ values into query parameters and Result reads the rows
 * back. The constructor fills the pool and then migrates the schema, so the queries can count on
 * the tables. m_pool owns the connections; m_idle lists those free at the moment and is guarded by
 * m_mutex once the storage is in use. A failed statement leaves as StorageError, and the Lease
 * still gives its connection back.
 */
#include "pg_storage.h"

#include "log.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace corvane::server {

namespace {

// The same versions as the SQLite store's, in PostgreSQL's words. Never edit a published entry.
const std::array<const char*, 3> migrations = {
    R"sql(
CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    key_hash BYTEA NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    platform TEXT NOT NULL DEFAULT '',
    created_at BIGINT NOT NULL,
    last_seen BIGINT
);
CREATE TABLE accounts (
    id BIGSERIAL PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE TABLE tokens (
    hash BYTEA PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL
);
CREATE INDEX tokens_by_account ON tokens(account_id);
CREATE TABLE device_groups (
    id BIGSERIAL PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL
);
CREATE INDEX groups_by_account ON device_groups(account_id);
CREATE TABLE book_entries (
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    alias TEXT,
    group_id BIGINT REFERENCES device_groups(id) ON DELETE SET NULL,
    credential BYTEA,
    last_connected BIGINT,
    added_at BIGINT NOT NULL,
    seq BIGSERIAL,
    PRIMARY KEY (account_id, device_id)
);
CREATE TABLE sessions (
    id BIGSERIAL PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    access TEXT NOT NULL,
    started_at BIGINT NOT NULL,
    ended_at BIGINT
);
CREATE INDEX sessions_by_account ON sessions(account_id, started_at);
)sql",
    R"sql(
ALTER TABLE tokens ADD COLUMN last_used BIGINT;
UPDATE tokens SET last_used = created_at;
)sql",
    R"sql(
ALTER TABLE devices ADD COLUMN kept INTEGER NOT NULL DEFAULT 1;
CREATE INDEX devices_expiring ON devices(created_at) WHERE kept = 0;
CREATE INDEX book_entries_by_device ON book_entries(device_id);
CREATE INDEX sessions_by_device ON sessions(device_id);
)sql",
};

// Taken for the migration, so that nodes starting together migrate one after the other.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(7236019541)";

// One query parameter: text, bytes, or SQL NULL.
struct Param {
    Param(std::nullopt_t) {}
    Param(const std::string& text) : value(text) {}
    Param(const char* text) : value(std::string(text)) {}
    Param(std::int64_t number) : value(std::to_string(number)) {}
    // Bytes go in binary format with their length, so a zero byte inside a hash survives; in text
    // format the value would end there.
    Param(const Bytes& bytes) : value(std::string(bytes.begin(), bytes.end())), binary(true) {}
    // An empty optional leaves `value` unset, which is SQL NULL. A full one goes through the
    // constructor for its own type, so optional bytes are still marked binary.
    template <class T> Param(const std::optional<T>& optional) {
        if (optional)
            *this = Param(*optional);
    }
    std::optional<std::string> value;
    bool binary = false;
};

// Owns one PGresult and clears it once. The readers copy values out, so these outlive the Result.
// Rows and columns count from 0; check rows() before reading a row that may be absent.
class Result {
public:
    explicit Result(PGresult* result) : m_result(result) {}
    ~Result() { PQclear(m_result); }
    Result(Result&& other) noexcept : m_result(std::exchange(other.m_result, nullptr)) {}
    Result& operator=(Result&& other) noexcept {
        std::swap(m_result, other.m_result);
        return *this;
    }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int rows() const { return PQntuples(m_result); }
    bool isNull(int row, int column) const { return PQgetisnull(m_result, row, column) != 0; }
    // A NULL reads as an empty string here and as 0 in integer(); use the optional readers where
    // NULL has a meaning of its own.
    std::string text(int row, int column) const {
        return std::string(PQgetvalue(m_result, row, column),
                           static_cast<std::size_t>(PQgetlength(m_result, row, column)));
    }
    std::int64_t integer(int row, int column) const {
        return std::strtoll(PQgetvalue(m_result, row, column), nullptr, 10);
    }
    std::optional<std::int64_t> optionalInteger(int row, int column) const {
        return isNull(row, column) ? std::nullopt : std::optional<std::int64_t>(integer(row, column));
    }
    std::optional<std::string> optionalText(int row, int column) const {
        return isNull(row, column) ? std::nullopt : std::optional<std::string>(text(row, column));
    }
    std::optional<Bytes> optionalBytes(int row, int column) const {
        if (isNull(row, column))
            return std::nullopt;
        // Results arrive as text, so a BYTEA value comes escaped, for example \x0aff for the two
        // bytes 10 and 255. libpq allocates the decoded copy, which has to be freed with
        // PQfreemem.
        std::size_t length = 0;
        unsigned char* raw = PQunescapeBytea(
            reinterpret_cast<const unsigned char*>(PQgetvalue(m_result, row, column)), &length);
        if (!raw)
            throw StorageError("PostgreSQL: unreadable bytes");
        Bytes out(raw, raw + length);
        PQfreemem(raw);
        return out;
    }
    bool ok() const {
        const auto status = PQresultStatus(m_result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    // Rows changed by an INSERT, UPDATE or DELETE.
    int changed() const { return std::atoi(PQcmdTuples(m_result)); }

private:
    PGresult* m_result;
};

} // namespace

// One libpq connection. Used by one worker at a time (the pool hands it out).
class PgConnection {
public:
    explicit PgConnection(const std::string& url) {
        m_conn = PQconnectdb(url.c_str());
        if (PQstatus(m_conn) != CONNECTION_OK) {
            // Copied first, because PQfinish frees the buffer the message lives in. No destructor
            // runs for a constructor that throws, so the connection is closed here.
            const std::string message = PQerrorMessage(m_conn);
            PQfinish(m_conn);
            m_conn = nullptr;
            throw StorageError("cannot connect to PostgreSQL: " + message);
        }
    }
    ~PgConnection() { PQfinish(m_conn); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Before each use: a connection that broke is connected again; throws when the database is still
    // away (the caller answers with its usual error, the next call tries again).
    void ensureOpen() {
        // PQstatus tells what libpq last noticed and sends nothing, so a connection that dropped
        // while idle can still pass here; run deals with that case.
        if (PQstatus(m_conn) == CONNECTION_OK)
            return;
        PQreset(m_conn);
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw StorageError(std::string("PostgreSQL unavailable: ") + PQerrorMessage(m_conn));
        logLine("database connection restored");
    }

    // Sends one statement with at most eight parameters, the size of the arrays below; the first
    // in `params` is $1. Returns a successful Result or throws StorageError, so callers need not
    // check ok().
    Result run(const char* sql, std::initializer_list<Param> params = {}) {
        std::array<const char*, 8> values{};
        std::array<int, 8> lengths{};
        std::array<int, 8> formats{};
        std::size_t i = 0;
        for (const Param& param : params) {
            // These pointers look into `params`, which outlives the call. A null pointer means SQL
            // NULL, while an empty string stays an empty string.
            values[i] = param.value ? param.value->data() : nullptr;
            lengths[i] = param.value ? static_cast<int>(param.value->size()) : 0;
            formats[i] = param.binary ? 1 : 0;
            ++i;
        }
        const auto attempt = [&] {
            // The null type list lets the server work out the parameter types from the statement;
            // the final 0 asks for text results, which Result's readers expect.
            return Result(PQexecParams(m_conn, sql, static_cast<int>(i), nullptr, values.data(),
                                       lengths.data(), formats.data(), 0));
        };
        Result result = attempt();
        // A connection that broke while idle (the database restarted) is found out here: outside a
        // transaction the statement is tried once more on a new connection.
        if (!result.ok() && PQstatus(m_conn) == CONNECTION_BAD && !m_inTransaction) {
            // Not done inside a transaction: the new connection would have lost BEGIN and the
            // earlier statements, so there the error ends the whole transaction.
            PQreset(m_conn);
            if (PQstatus(m_conn) == CONNECTION_OK) {
                logLine("database connection restored");
                result = attempt();
            }
        }
        if (!result.ok())
            throw StorageError(std::string("PostgreSQL: ") + PQerrorMessage(m_conn));
        return result;
    }
    // PQexec accepts several statements in one string, which the migrations need and PQexecParams
    // refuses. It takes no parameters, and there is no second attempt here.
    void execute(const char* sql) {
        PGresult* raw = PQexec(m_conn, sql);
        const auto status = PQresultStatus(raw);
        PQclear(raw);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw StorageError(std::string("PostgreSQL: ") + PQerrorMessage(m_conn));
    }
    // Runs `work` in a transaction: committed when it returns, rolled back when it throws.
    template <class F> auto transaction(F&& work) {
        execute("BEGIN");
        m_inTransaction = true;
        // Clears the flag on return and on throw alike, after COMMIT or ROLLBACK, so the next user
        // of this pooled connection gets run's second attempt again.
        struct Leave {
            bool& flag;
            ~Leave() { flag = false; }
        } leave{m_inTransaction};
        try {
            // A void result can't be held in a variable, hence two branches. The other branch
            // holds the result until COMMIT succeeds; if COMMIT fails, the caller gets the
            // exception and no value.
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                execute("COMMIT");
            } else {
                auto result = work();
                execute("COMMIT");
                return result;
            }
        } catch (...) {
            // A broken connection needs no ROLLBACK, since the server drops an unfinished
            // transaction with its session. The outcome of ROLLBACK is ignored so that the first
            // error is the one rethrown.
            if (PQstatus(m_conn) == CONNECTION_OK)
                PQclear(PQexec(m_conn, "ROLLBACK"));
            throw;
        }
    }

private:
    PGconn* m_conn = nullptr;
    bool m_inTransaction = false;
};

bool PgStorage::isUrl(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// A poolSize of 0 or less still opens one connection. If one can't be opened, the constructor
// throws and m_pool closes those already made. migrate uses the front connection without a Lease,
// as no other caller has the object yet.
PgStorage::PgStorage(const std::string& url, int poolSize) {
    for (int i = 0; i < std::max(1, poolSize); ++i) {
        m_pool.push_back(std::make_unique<PgConnection>(url));
        m_idle.push_back(m_pool.back().get());
    }
    migrate(*m_pool.front());
}

// Defined here because unique_ptr needs the complete PgConnection to delete it, and the header
// just declares that class.
PgStorage::~PgStorage() = default;

// Waits without a time limit while no connection is idle. A thread that holds a Lease must
// therefore not ask for another: with a pool of one it would wait for itself.
PgStorage::Lease::Lease(PgStorage& owner) : m_owner(owner) {
    std::unique_lock lock(owner.m_mutex);
    owner.m_returned.wait(lock, [&] { return !owner.m_idle.empty(); });
    m_connection = owner.m_idle.back();
    owner.m_idle.pop_back();
    // Unlocked before ensureOpen, because a reconnect can be slow and would hold up workers that
    // take or return other connections.
    lock.unlock();
    try {
        m_connection->ensureOpen();
    } catch (...) {
        // No destructor runs for a constructor that throws, so the connection goes back to m_idle
        // here; otherwise the pool would shrink with each failure.
        std::lock_guard back(owner.m_mutex);
        owner.m_idle.push_back(m_connection);
        owner.m_returned.notify_one();
        throw;
    }
}

PgStorage::Lease::~Lease() {
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.m_idle.push_back(m_connection);
    m_owner.m_returned.notify_one();
}

// Brings the schema up to the number of entries in `migrations`, where version 1 is index 0. With
// three entries, a database at version 1 gets versions 2 and 3, and one at 3 gets nothing. It is
// one transaction, so a failure in version 3 undoes version 2 as well.
void PgStorage::migrate(PgConnection& db) {
    db.transaction([&] {
        // Taken first, so that the version is read after a node ahead of this one has finished.
        // The lock ends with the transaction, on commit and on rollback.
        db.execute(migrationLock);
        db.execute(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT "
            "NOT NULL)");
        // MAX over an empty table is NULL; COALESCE makes a new database version 0.
        const int current =
            static_cast<int>(db.run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations").integer(0, 0));
        if (current > static_cast<int>(migrations.size()))
            throw StorageError("the database was written by a newer server (schema " +
                               std::to_string(current) + ")");
        for (int version = current + 1; version <= static_cast<int>(migrations.size()); ++version) {
            db.execute(migrations[static_cast<std::size_t>(version - 1)]);
            db.run("INSERT INTO schema_migrations (version, applied_at) VALUES ($1::integer, "
                   "(EXTRACT(EPOCH FROM now()) * 1000)::bigint)",
                   {std::int64_t(version)});
            logLine("database schema migrated to version " + std::to_string(version));
        }
    });
}

int PgStorage::schemaVersion() {
    Lease db(*this);
    return static_cast<int>(db->run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations").integer(0, 0));
}

std::optional<std::string> PgStorage::deviceIdForKey(const Bytes& keyHash) {
    Lease db(*this);
    const auto r = db->run("SELECT id FROM devices WHERE key_hash = $1", {keyHash});
    return r.rows() ? std::optional<std::string>(r.text(0, 0)) : std::nullopt;
}

// The new row has kept = 0, so expireDevices may remove it until updateDevice or keepDevice sets
// 1. ON CONFLICT without a column covers both id and key_hash, so a clash on either inserts
// nothing. If both are taken, the answer is keyTaken, as the key is what gets looked up.
DeviceInsert PgStorage::insertDevice(const std::string& id, const Bytes& keyHash, const std::string& name,
                                     const std::string& platform, std::int64_t now) {
    Lease db(*this);
    const auto inserted =
        db->run("INSERT INTO devices (id, key_hash, name, platform, created_at, last_seen, kept) "
                "VALUES ($1, $2, $3, $4, $5::bigint, $5::bigint, 0) ON CONFLICT DO NOTHING",
                {id, keyHash, name, platform, now});
    if (inserted.changed() > 0)
        return DeviceInsert::inserted;
    // Another node or worker may hold the key by now: read it in a statement of its own.
    const auto key = db->run("SELECT 1 FROM devices WHERE key_hash = $1", {keyHash});
    return key.rows() ? DeviceInsert::keyTaken : DeviceInsert::idTaken;
}

// Also sets kept to 1, which takes the device out of reach of expireDevices. False means that no
// device has this id.
bool PgStorage::updateDevice(const std::string& id, const std::string& name, const std::string& platform,
                             std::int64_t lastSeen) {
    Lease db(*this);
    return db->run("UPDATE devices SET name = $1, platform = $2, last_seen = $3::bigint, kept = 1 WHERE id = "
                   "$4",
                   {name, platform, lastSeen, id})
               .changed() > 0;
}

void PgStorage::setLastSeen(const std::string& id, std::int64_t lastSeen) {
    Lease db(*this);
    db->run("UPDATE devices SET last_seen = $1::bigint WHERE id = $2", {lastSeen, id});
}

std::optional<DeviceInfo> PgStorage::device(const std::string& id) {
    Lease db(*this);
    const auto r = db->run("SELECT id, name, platform, last_seen FROM devices WHERE id = $1", {id});
    if (!r.rows())
        return std::nullopt;
    return DeviceInfo{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.optionalInteger(0, 3)};
}

void PgStorage::keepDevice(const std::string& id) {
    Lease db(*this);
    db->run("UPDATE devices SET kept = 1 WHERE id = $1 AND kept = 0", {id});
}

// Removes unkept devices created before `createdBefore` that no book entry or session names.
// `limit` bounds the candidates, not the removals: with 100 candidates, 30 of them online, at most
// 70 go.
std::size_t PgStorage::expireDevices(std::int64_t createdBefore,
                                     const std::function<bool(const std::string&)>& online,
                                     std::size_t limit) {
    Lease db(*this);
    const auto candidates =
        db->run("SELECT id FROM devices d WHERE kept = 0 AND created_at < $1::bigint "
                "AND NOT EXISTS (SELECT 1 FROM book_entries b WHERE b.device_id = d.id) "
                "AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.device_id = d.id) LIMIT $2::bigint",
                {createdBefore, static_cast<std::int64_t>(limit)});
    std::size_t removed = 0;
    for (int row = 0; row < candidates.rows(); ++row) {
        const std::string id = candidates.text(row, 0);
        // `online` runs while this call holds its connection, so it must not call this storage:
        // with a pool of one it would wait forever. An empty function skips the check.
        if (online && online(id))
            continue;
        // The conditions again: a registration or a book may have taken it meanwhile.
        removed += static_cast<std::size_t>(
            db->run("DELETE FROM devices d WHERE id = $1 AND kept = 0 "
                    "AND NOT EXISTS (SELECT 1 FROM book_entries b WHERE b.device_id = d.id) "
                    "AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.device_id = d.id)",
                    {id})
                .changed());
    }
    return removed;
}

// RETURNING gives a row just for a new account, so no row means the email is taken. The UNIQUE
// constraint decides, so two nodes can race for one email without a lookup beforehand.
std::optional<std::int64_t> PgStorage::createAccount(const std::string& email,
                                                     const std::string& passwordHash, std::int64_t now) {
    Lease db(*this);
    const auto r =
        db->run("INSERT INTO accounts (email, password_hash, created_at) VALUES ($1, $2, $3::bigint) "
                "ON CONFLICT (email) DO NOTHING RETURNING id",
                {email, passwordHash, now});
    return r.rows() ? std::optional<std::int64_t>(r.integer(0, 0)) : std::nullopt;
}

std::optional<Account> PgStorage::accountByEmail(const std::string& email) {
    Lease db(*this);
    const auto r = db->run("SELECT id, email, password_hash FROM accounts WHERE email = $1", {email});
    if (!r.rows())
        return std::nullopt;
    return Account{r.integer(0, 0), r.text(0, 1), r.text(0, 2)};
}

void PgStorage::addToken(std::int64_t accountId, const Bytes& tokenHash, std::int64_t now) {
    Lease db(*this);
    if (db->run("INSERT INTO tokens (hash, account_id, created_at, last_used) VALUES ($1, $2::bigint, "
                "$3::bigint, "
                "$3::bigint) ON CONFLICT DO NOTHING",
                {tokenHash, accountId, now})
            .changed() == 0)
        throw StorageError("token collision");
}

// The lifetime counts from the last recorded use, not from creation. An expired token is deleted
// when it is presented, and the caller gets the same answer as for an unknown one.
std::optional<Account> PgStorage::accountForToken(const Bytes& tokenHash, std::int64_t now,
                                                  std::int64_t lifetimeMs) {
    Lease db(*this);
    const auto r = db->run("SELECT a.id, a.email, a.password_hash, t.last_used FROM tokens t "
                           "JOIN accounts a ON a.id = t.account_id WHERE t.hash = $1",
                           {tokenHash});
    if (!r.rows())
        return std::nullopt;
    const Account account{r.integer(0, 0), r.text(0, 1), r.text(0, 2)};
    const std::int64_t lastUsed = r.optionalInteger(0, 3).value_or(0);
    // A token last used exactly lifetimeMs ago still passes. With a lifetime of 600000, a
    // last_used 60000 old is renewed below and one 59999 old isn't, so a token may run out up to a
    // tenth of its lifetime early. With 86400000, the hour of 3600000 is the smaller step.
    if (now - lastUsed > lifetimeMs) {
        db->run("DELETE FROM tokens WHERE hash = $1", {tokenHash});
        return std::nullopt;
    }
    // Renewed at most every tenth of the lifetime (an hour at most), not on every request.
    if (now - lastUsed >= std::min<std::int64_t>(lifetimeMs / 10, 3600 * 1000))
        db->run("UPDATE tokens SET last_used = $1::bigint WHERE hash = $2", {now, tokenHash});
    return account;
}

void PgStorage::removeToken(const Bytes& tokenHash) {
    Lease db(*this);
    db->run("DELETE FROM tokens WHERE hash = $1", {tokenHash});
}

// LEFT JOIN keeps entries whose device has no row in `devices`: they get an empty name and
// platform and no lastSeen. seq settles the order of entries with equal added_at.
std::vector<BookEntry> PgStorage::bookEntries(std::int64_t accountId) {
    Lease db(*this);
    const auto r = db->run(
        "SELECT b.device_id, b.alias, b.group_id, b.last_connected, b.credential, COALESCE(d.name, ''), "
        "COALESCE(d.platform, ''), d.last_seen FROM book_entries b LEFT JOIN devices d ON d.id = b.device_id "
        "WHERE b.account_id = $1::bigint ORDER BY b.added_at, b.seq",
        {accountId});
    std::vector<BookEntry> out;
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int row = 0; row < r.rows(); ++row) {
        BookEntry e;
        e.deviceId = r.text(row, 0);
        e.alias = r.optionalText(row, 1);
        e.groupId = r.optionalInteger(row, 2);
        e.lastConnected = r.optionalInteger(row, 3);
        e.sealedCredential = r.optionalBytes(row, 4);
        e.name = r.text(row, 5);
        e.platform = r.text(row, 6);
        e.lastSeen = r.optionalInteger(row, 7);
        out.push_back(std::move(e));
    }
    return out;
}

void PgStorage::updateBookEntry(std::int64_t accountId, const std::string& deviceId, const BookChange& change,
                                std::int64_t now) {
    Lease db(*this);
    db->transaction([&] {
        db->run(
            "INSERT INTO book_entries (account_id, device_id, added_at) VALUES ($1::bigint, $2, $3::bigint) "
            "ON CONFLICT DO NOTHING",
            {accountId, deviceId, now});
        // A field not set in `change` keeps its column. A set one is written, and where its value
        // is itself an empty optional, Param makes it NULL.
        if (change.alias)
            db->run("UPDATE book_entries SET alias = $1 WHERE account_id = $2::bigint AND device_id = $3",
                    {Param(*change.alias), accountId, deviceId});
        // group_id refers to device_groups, so a group that doesn't exist makes this fail and
        // undoes the whole change, a newly made entry included.
        if (change.groupId)
            db->run("UPDATE book_entries SET group_id = $1::bigint WHERE account_id = $2::bigint AND "
                    "device_id = $3",
                    {Param(*change.groupId), accountId, deviceId});
        if (change.sealedCredential)
            db->run(
                "UPDATE book_entries SET credential = $1 WHERE account_id = $2::bigint AND device_id = $3",
                {Param(*change.sealedCredential), accountId, deviceId});
    });
}

bool PgStorage::removeBookEntry(std::int64_t accountId, const std::string& deviceId) {
    Lease db(*this);
    return db->run("DELETE FROM book_entries WHERE account_id = $1::bigint AND device_id = $2",
                   {accountId, deviceId})
               .changed() > 0;
}

bool PgStorage::bookEntryExists(std::int64_t accountId, const std::string& deviceId) {
    Lease db(*this);
    return db->run("SELECT 1 FROM book_entries WHERE account_id = $1::bigint AND device_id = $2",
                   {accountId, deviceId})
               .rows() > 0;
}

std::size_t PgStorage::bookSize(std::int64_t accountId) {
    Lease db(*this);
    return static_cast<std::size_t>(
        db->run("SELECT COUNT(*) FROM book_entries WHERE account_id = $1::bigint", {accountId})
            .integer(0, 0));
}

// Adds the entry with both times at `now`, or moves just last_connected when it exists. An entry
// added at 1000 and touched at 5000 keeps added_at 1000, and so its place in bookEntries.
void PgStorage::touchBookEntry(std::int64_t accountId, const std::string& deviceId, std::int64_t now) {
    Lease db(*this);
    db->run("INSERT INTO book_entries (account_id, device_id, added_at, last_connected) "
            "VALUES ($1::bigint, $2, $3::bigint, $3::bigint) "
            "ON CONFLICT (account_id, device_id) DO UPDATE SET last_connected = excluded.last_connected",
            {accountId, deviceId, now});
}

std::vector<Group> PgStorage::groups(std::int64_t accountId) {
    Lease db(*this);
    const auto r =
        db->run("SELECT id, name FROM device_groups WHERE account_id = $1::bigint ORDER BY id", {accountId});
    std::vector<Group> out;
    for (int row = 0; row < r.rows(); ++row)
        out.push_back(Group{r.integer(row, 0), r.text(row, 1)});
    return out;
}

bool PgStorage::groupExists(std::int64_t accountId, std::int64_t groupId) {
    Lease db(*this);
    return db->run("SELECT 1 FROM device_groups WHERE account_id = $1::bigint AND id = $2::bigint",
                   {accountId, groupId})
               .rows() > 0;
}

std::size_t PgStorage::groupCount(std::int64_t accountId) {
    Lease db(*this);
    return static_cast<std::size_t>(
        db->run("SELECT COUNT(*) FROM device_groups WHERE account_id = $1::bigint", {accountId})
            .integer(0, 0));
}

std::int64_t PgStorage::createGroup(std::int64_t accountId, const std::string& name) {
    Lease db(*this);
    return db
        ->run("INSERT INTO device_groups (account_id, name) VALUES ($1::bigint, $2) RETURNING id",
              {accountId, name})
        .integer(0, 0);
}

// The account is part of the condition, so a group of another account stays as it is and gives
// false. Setting the same name again still counts as changed.
bool PgStorage::renameGroup(std::int64_t accountId, std::int64_t groupId, const std::string& name) {
    Lease db(*this);
    return db->run("UPDATE device_groups SET name = $1 WHERE account_id = $2::bigint AND id = $3::bigint",
                   {name, accountId, groupId})
               .changed() > 0;
}

// The group's book entries stay: the foreign key sets their group_id to NULL.
bool PgStorage::deleteGroup(std::int64_t accountId, std::int64_t groupId) {
    Lease db(*this);
    return db->run("DELETE FROM device_groups WHERE account_id = $1::bigint AND id = $2::bigint",
                   {accountId, groupId})
               .changed() > 0;
}

// Leaves ended_at NULL, which marks the session as open for endSession and endOpenSessions. The
// device name is stored in the row itself, so a later rename leaves past sessions as they were.
std::int64_t PgStorage::startSession(std::int64_t accountId, const std::string& deviceId,
                                     const std::string& deviceName, const std::string& access,
                                     std::int64_t startedAt) {
    Lease db(*this);
    return db
        ->run("INSERT INTO sessions (account_id, device_id, device_name, access, started_at) "
              "VALUES ($1::bigint, $2, $3, $4, $5::bigint) RETURNING id",
              {accountId, deviceId, deviceName, access, startedAt})
        .integer(0, 0);
}

// The first end wins, as a session already ended no longer matches. GREATEST keeps the end from
// preceding the start: started at 5000 and ended at 4000 is stored as 5000.
void PgStorage::endSession(std::int64_t sessionId, std::int64_t endedAt) {
    Lease db(*this);
    db->run("UPDATE sessions SET ended_at = GREATEST($1::bigint, started_at) WHERE id = $2::bigint AND "
            "ended_at IS "
            "NULL",
            {endedAt, sessionId});
}

int PgStorage::endOpenSessions(std::int64_t endedAt) {
    Lease db(*this);
    return db
        ->run("UPDATE sessions SET ended_at = GREATEST($1::bigint, started_at) WHERE ended_at IS NULL",
              {endedAt})
        .changed();
}

// Newest first, with id settling equal start times. `from` is included and `to` is not: 1000 to
// 2000 finds a start at 1000 but not one at 2000. An unset filter field arrives as NULL, which
// makes its condition true.
std::vector<SessionEntry> PgStorage::sessions(std::int64_t accountId, const SessionFilter& filter,
                                              std::size_t limit) {
    Lease db(*this);
    const auto r =
        db->run("SELECT id, device_id, device_name, access, started_at, ended_at FROM sessions "
                "WHERE account_id = $1::bigint AND ($2::text IS NULL OR device_id = $2::text) "
                "AND ($3::bigint IS NULL OR started_at >= $3::bigint) AND ($4::bigint IS NULL OR started_at "
                "< $4::bigint) "
                "ORDER BY started_at DESC, id DESC LIMIT $5::bigint",
                {accountId, filter.deviceId, filter.from, filter.to, static_cast<std::int64_t>(limit)});
    std::vector<SessionEntry> out;
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int row = 0; row < r.rows(); ++row)
        out.push_back(SessionEntry{r.integer(row, 0), r.text(row, 1), r.text(row, 2), r.text(row, 3),
                                   r.integer(row, 4), r.optionalInteger(row, 5)});
    return out;
}

} // namespace corvane::server
