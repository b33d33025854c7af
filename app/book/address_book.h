#pragma once

#include "core/error.h"
#include "core/observable.h"

#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QTimer;

namespace corvane {

class Signaling;
struct SessionRecord; // session_history.h

// A reply of the server that lacks a required member or has one of the wrong type.
CORVANE_ERROR_CLASS(MalformedReplyError);

// What a viewer keeps to answer a host's challenge without asking for the password again.
struct StoredCredential {
    QString salt; // the host's salt, Base64
    QString key;  // the key derived from the password with that salt, Base64

    QJsonObject toJson() const;
    // Both members are required; throws MalformedReplyError otherwise.
    static StoredCredential fromJson(const QJsonObject& json);
    friend bool operator==(const StoredCredential&, const StoredCredential&) = default;
};

// One device of the account's address book, as the server lists it.
struct BookDevice {
    QString id;
    std::optional<QString> alias;
    std::optional<QString> name;
    std::optional<QString> platform;
    std::optional<qint64> groupId;
    bool online = false;
    std::optional<QDateTime> lastConnected; // local time
    std::optional<StoredCredential> credential;

    // "id" is required; every other member may be absent or null. Throws MalformedReplyError.
    static BookDevice fromJson(const QJsonObject& json);
    // The alias, else the name, else the formatted ID. An empty text counts as present.
    QString displayName() const;
};

struct BookGroup {
    qint64 id = 0;
    QString name;

    // Both members are required; throws MalformedReplyError otherwise.
    static BookGroup fromJson(const QJsonObject& json);
};

// The client's copy of the logged-in account's address book. The server holds the truth: every
// change is a request followed by a reload, and listeners are told whenever the lists change.
class AddressBook : public QObject, public ChangeNotifier {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds reloadInterval{30000};

    explicit AddressBook(Signaling& signaling, QObject* parent = nullptr);
    ~AddressBook() override;

    Signaling& signaling() const { return m_signaling; }
    const QList<BookDevice>& devices() const { return m_devices; }
    const QList<BookGroup>& groups() const { return m_groups; }
    // True while a reload runs that started with no devices on the list.
    bool loading() const { return m_loading; }
    bool loggedIn() const;
    // The period of the background reload. Tests change it; the program keeps the default.
    void setReloadInterval(std::chrono::milliseconds interval);

    // Reloads the lists. A refused or unanswered request leaves them as they were and is not
    // reported; a malformed reply fails the future (after listeners have been told).
    QFuture<void> refresh();

    // Changes: one request each, then a reload. A refused request fails with SignalingError and
    // changes nothing.
    QFuture<void> add(const QString& id, std::optional<qint64> groupId = {});
    QFuture<void> rename(const QString& id, const QString& alias);
    // No group is sent as JSON null.
    QFuture<void> moveToGroup(const QString& id, std::optional<qint64> groupId);
    // No credential is sent as JSON null and forgets the saved one.
    QFuture<void> saveCredential(const QString& id, std::optional<StoredCredential> credential);
    QFuture<void> remove(const QString& id);
    QFuture<void> createGroup(const QString& name);
    QFuture<void> renameGroup(qint64 id, const QString& name);
    QFuture<void> deleteGroup(qint64 id);

    std::optional<BookDevice> byId(const QString& id) const;

    // The account's sessions, optionally of one device and between two instants, in the
    // server's order. Fails with SignalingError, or MalformedReplyError for an unusable reply.
    QFuture<QList<SessionRecord>> sessions(const std::optional<QString>& deviceId = {},
                                           const std::optional<QDateTime>& from = {},
                                           const std::optional<QDateTime>& to = {});

private:
    void onChange();
    QFuture<void> update(const QString& id, const QJsonObject& members);
    QFuture<void> change(const QString& type, const QJsonObject& members);

    Signaling& m_signaling;
    QList<BookDevice> m_devices;
    QList<BookGroup> m_groups;
    bool m_loading = false;
    QTimer* m_timer = nullptr;
    Subscription m_emailListener;
    Subscription m_idListener;
};

} // namespace corvane
