#pragma once

#include "storage.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace corvane::server {

class PgConnection;

// PostgreSQL through libpq, for several nodes sharing one database. The same schema versions as the
// SQLite store, migrated in one transaction under an advisory lock (two nodes starting together
// migrate once); every query has parameters; a fixed pool of connections, each used by one worker at
// a time. A connection found broken is reset on its next use: the call that found it fails with
// StorageError, and the next ones go on once the database answers again.
class PgStorage final : public Storage {
public:
    // Connects `poolSize` connections and migrates; throws StorageError.
    PgStorage(const std::string& url, int poolSize);
    ~PgStorage() override;
    PgStorage(const PgStorage&) = delete;
    PgStorage& operator=(const PgStorage&) = delete;

    static bool isUrl(const std::string& text);
    int schemaVersion();

    std::optional<std::string> deviceIdForKey(const Bytes& keyHash) override;
    DeviceInsert insertDevice(const std::string& id, const Bytes& keyHash, const std::string& name,
                              const std::string& platform, std::int64_t now) override;
    bool updateDevice(const std::string& id, const std::string& name, const std::string& platform,
                      std::int64_t lastSeen) override;
    void setLastSeen(const std::string& id, std::int64_t lastSeen) override;
    std::optional<DeviceInfo> device(const std::string& id) override;
    void keepDevice(const std::string& id) override;
    std::size_t expireDevices(std::int64_t createdBefore,
                              const std::function<bool(const std::string&)>& online,
                              std::size_t limit) override;

    std::optional<std::int64_t> createAccount(const std::string& email, const std::string& passwordHash,
                                              std::int64_t now) override;
    std::optional<Account> accountByEmail(const std::string& email) override;
    void addToken(std::int64_t accountId, const Bytes& tokenHash, std::int64_t now) override;
    std::optional<Account> accountForToken(const Bytes& tokenHash, std::int64_t now,
                                           std::int64_t lifetimeMs) override;
    void removeToken(const Bytes& tokenHash) override;

    std::vector<BookEntry> bookEntries(std::int64_t accountId) override;
    void updateBookEntry(std::int64_t accountId, const std::string& deviceId, const BookChange& change,
                         std::int64_t now) override;
    bool removeBookEntry(std::int64_t accountId, const std::string& deviceId) override;
    bool bookEntryExists(std::int64_t accountId, const std::string& deviceId) override;
    std::size_t bookSize(std::int64_t accountId) override;
    void touchBookEntry(std::int64_t accountId, const std::string& deviceId, std::int64_t now) override;

    std::vector<Group> groups(std::int64_t accountId) override;
    bool groupExists(std::int64_t accountId, std::int64_t groupId) override;
    std::size_t groupCount(std::int64_t accountId) override;
    std::int64_t createGroup(std::int64_t accountId, const std::string& name) override;
    bool renameGroup(std::int64_t accountId, std::int64_t groupId, const std::string& name) override;
    bool deleteGroup(std::int64_t accountId, std::int64_t groupId) override;

    std::int64_t startSession(std::int64_t accountId, const std::string& deviceId,
                              const std::string& deviceName, const std::string& access,
                              std::int64_t startedAt) override;
    void endSession(std::int64_t sessionId, std::int64_t endedAt) override;
    int endOpenSessions(std::int64_t endedAt) override;
    std::vector<SessionEntry> sessions(std::int64_t accountId, const SessionFilter& filter,
                                       std::size_t limit) override;

private:
    // A pooled connection for the length of one call.
    class Lease {
    public:
        explicit Lease(PgStorage& owner);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PgConnection& operator*() const { return *m_connection; }
        PgConnection* operator->() const { return m_connection; }

    private:
        PgStorage& m_owner;
        PgConnection* m_connection;
    };
    void migrate(PgConnection& connection);

    std::vector<std::unique_ptr<PgConnection>> m_pool;
    std::vector<PgConnection*> m_idle;
    std::mutex m_mutex;
    std::condition_variable m_returned;
};

} // namespace corvane::server
