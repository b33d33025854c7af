#pragma once

#include "crypto.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::server {

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string passwordHash;
};

struct DeviceInfo {
    std::string id;
    std::string name;
    std::string platform;
    std::optional<std::int64_t> lastSeen;
};

struct BookEntry {
    std::string deviceId;
    std::optional<std::string> alias;
    std::optional<std::int64_t> groupId;
    std::optional<std::int64_t> lastConnected;
    std::optional<Bytes> sealedCredential;
    // From the device itself; empty when the ID is not known to this server.
    std::string name;
    std::string platform;
    std::optional<std::int64_t> lastSeen;
};

// The members of a "book.update": each present optional is changed; an inner nullopt clears it.
struct BookChange {
    std::optional<std::optional<std::string>> alias;
    std::optional<std::optional<std::int64_t>> groupId;
    std::optional<std::optional<Bytes>> sealedCredential;
};

struct Group {
    std::int64_t id = 0;
    std::string name;
};

struct SessionEntry {
    std::int64_t id = 0;
    std::string deviceId;
    std::string deviceName;
    std::string access;
    std::int64_t startedAt = 0;
    std::optional<std::int64_t> endedAt;
};

struct SessionFilter {
    std::optional<std::string> deviceId;
    std::optional<std::int64_t> from; // startedAt >= from
    std::optional<std::int64_t> to;   // startedAt < to
};

// A store that cannot answer (a broken file, a lost database connection).
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What inserting a new device found.
enum class DeviceInsert {
    inserted,
    idTaken,  // the drawn ID belongs to another device: draw again
    keyTaken, // the key was registered meanwhile (by another hello): read its ID
};

// Everything the server keeps. Times are milliseconds since the epoch. Implementations are safe
// to call from several threads; calls may block on disk, so the network threads never make them.
class Storage {
public:
    virtual ~Storage() = default;

    // Devices, identified by the hash of their key.
    virtual std::optional<std::string> deviceIdForKey(const Bytes& keyHash) = 0;
    virtual DeviceInsert insertDevice(const std::string& id, const Bytes& keyHash, const std::string& name,
                                      const std::string& platform, std::int64_t now) = 0;
    // A known key registered again; the device is kept from then on (see expireDevices). False when
    // the device is gone (expired meanwhile).
    virtual bool updateDevice(const std::string& id, const std::string& name, const std::string& platform,
                              std::int64_t lastSeen) = 0;
    virtual void setLastSeen(const std::string& id, std::int64_t lastSeen) = 0;
    virtual std::optional<DeviceInfo> device(const std::string& id) = 0;
    // The device took part in a session: it is kept from then on.
    virtual void keepDevice(const std::string& id) = 0;
    // Deletes at most `limit` devices created before `createdBefore` that never registered again,
    // never took part in a session and are in nobody's book and nobody's history, except those
    // `online` says are connected now. Returns how many went.
    virtual std::size_t expireDevices(std::int64_t createdBefore,
                                      const std::function<bool(const std::string&)>& online,
                                      std::size_t limit) = 0;

    // Accounts and their tokens.
    virtual std::optional<std::int64_t> createAccount(const std::string& email,
                                                      const std::string& passwordHash, std::int64_t now) = 0;
    virtual std::optional<Account> accountByEmail(const std::string& email) = 0;
    virtual void addToken(std::int64_t accountId, const Bytes& tokenHash, std::int64_t now) = 0;
    // The account of a token used within `lifetimeMs` before `now`; the use renews it. An expired
    // token is deleted.
    virtual std::optional<Account> accountForToken(const Bytes& tokenHash, std::int64_t now,
                                                   std::int64_t lifetimeMs) = 0;
    virtual void removeToken(const Bytes& tokenHash) = 0;

    // The address book of an account, in the order entries were added.
    virtual std::vector<BookEntry> bookEntries(std::int64_t accountId) = 0;
    virtual void updateBookEntry(std::int64_t accountId, const std::string& deviceId,
                                 const BookChange& change, std::int64_t now) = 0;
    virtual bool removeBookEntry(std::int64_t accountId, const std::string& deviceId) = 0;
    virtual bool bookEntryExists(std::int64_t accountId, const std::string& deviceId) = 0;
    virtual std::size_t bookSize(std::int64_t accountId) = 0;
    // Adds the device when missing and sets its last connection.
    virtual void touchBookEntry(std::int64_t accountId, const std::string& deviceId, std::int64_t now) = 0;

    virtual std::vector<Group> groups(std::int64_t accountId) = 0;
    virtual bool groupExists(std::int64_t accountId, std::int64_t groupId) = 0;
    virtual std::size_t groupCount(std::int64_t accountId) = 0;
    virtual std::int64_t createGroup(std::int64_t accountId, const std::string& name) = 0;
    virtual bool renameGroup(std::int64_t accountId, std::int64_t groupId, const std::string& name) = 0;
    // Devices of a deleted group stay in the book without a group.
    virtual bool deleteGroup(std::int64_t accountId, std::int64_t groupId) = 0;

    // Support sessions of an account, newest first when listed.
    virtual std::int64_t startSession(std::int64_t accountId, const std::string& deviceId,
                                      const std::string& deviceName, const std::string& access,
                                      std::int64_t startedAt) = 0;
    virtual void endSession(std::int64_t sessionId, std::int64_t endedAt) = 0;
    // Closes sessions a previous run left open; returns how many.
    virtual int endOpenSessions(std::int64_t endedAt) = 0;
    // At most `limit`, the newest.
    virtual std::vector<SessionEntry> sessions(std::int64_t accountId, const SessionFilter& filter,
                                               std::size_t limit) = 0;
};

} // namespace corvane::server
