/*
 * Declares the storage backend that keeps devices, accounts, address books, groups and session
 * history in one SQLite database. Construction opens the file and brings its schema up to date, so
 * callers of the Storage interface meet a migrated database from their first call. The overrides
 * share one connection handle and one mutex, the class's only data members.
 */
#pragma once

#include "storage.h"

#include <mutex>
#include <stdexcept>
#include <string>

// A forward declaration is enough for the pointer member, so includers do not need the SQLite
// header.
struct sqlite3;

namespace corvane::server {

// One SQLite file in WAL mode. Its schema carries a version table: each migration runs once, in
// order, in its own transaction, so a newer server upgrades an older file in place.
class SqliteStorage : public Storage {
public:
    // Opens (creating when needed) and migrates; throws StorageError.
    explicit SqliteStorage(const std::string& path);
    ~SqliteStorage() override;
    // A copy would hold the same raw connection handle, leaving two owners for one connection.
    SqliteStorage(const SqliteStorage&) = delete;
    SqliteStorage& operator=(const SqliteStorage&) = delete;

    int schemaVersion();
    // Static, so the newest version can be asked without opening a file; schemaVersion() needs an
    // instance.
    static int latestSchemaVersion();

    std::optional<std::string> deviceIdForKey(const Bytes& keyHash) override;
    DeviceInsert insertDevice(const std::string& id, const Bytes& keyHash, const std::string& name,
                              const std::string& platform, std::int64_t now) override;
    bool updateDevice(const std::string& id, const std::string& name, const std::string& platform,
                      std::int64_t lastSeen) override;
    void setLastSeen(const std::string& id, std::int64_t lastSeen) override;
    std::optional<DeviceInfo> device(const std::string& id) override;
    void keepDevice(const std::string& id) override;
    // `limit` bounds one call: with 250 devices eligible and a limit of 100, at least three calls
    // are needed.
    std::size_t expireDevices(std::int64_t createdBefore,
                              const std::function<bool(const std::string&)>& online,
                              std::size_t limit) override;

    std::optional<std::int64_t> createAccount(const std::string& email, const std::string& passwordHash,
                                              std::int64_t now) override;
    std::optional<Account> accountByEmail(const std::string& email) override;
    void addToken(std::int64_t accountId, const Bytes& tokenHash, std::int64_t now) override;
    // Not a plain read: a hit renews the token and an expired one is deleted, so even a lookup may
    // write to the file.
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

    // Keep the returned id: endSession() takes nothing else to find the session.
    std::int64_t startSession(std::int64_t accountId, const std::string& deviceId,
                              const std::string& deviceName, const std::string& access,
                              std::int64_t startedAt) override;
    void endSession(std::int64_t sessionId, std::int64_t endedAt) override;
    // Belongs before the first startSession() of a run, since the call gets only a time and no way
    // to name the sessions it should close.
    int endOpenSessions(std::int64_t endedAt) override;
    std::vector<SessionEntry> sessions(std::int64_t accountId, const SessionFilter& filter,
                                       std::size_t limit) override;

private:
    void migrate();
    // Takes finished SQL text with no parameter for bound values, so caller input does not belong
    // in it.
    void execute(const char* sql);

    // std::mutex is not recursive: code that holds m_mutex must not call a method that locks it
    // again.
    sqlite3* m_db = nullptr;
    // One connection shared by the worker threads; SQLite calls are short.
    std::mutex m_mutex;
};

} // namespace corvane::server
