/*
 * Keeps a local copy of the account's devices and groups in step with the server. Every edit goes
 * through change(), which sends one request and then calls refresh(), so the lists are not edited
 * in place. refresh() also runs on a timer and when the account or the ID changes; it replaces
 * both lists together after the whole reply has been parsed. A logout empties them, and a reply to
 * an earlier account's request is dropped. Listeners are notified when a reload starts and when it
 * ends.
 */
#include "address_book.h"

#include "book/json_read.h"
#include "book/session_history.h"
#include "signaling/signaling.h"

#include <QJsonArray>
#include <QTimer>

namespace corvane {

using namespace json_read;

QJsonObject StoredCredential::toJson() const {
    return QJsonObject{{QStringLiteral("salt"), salt}, {QStringLiteral("key"), key}};
}

StoredCredential StoredCredential::fromJson(const QJsonObject& json) {
    return StoredCredential{requiredString(json, QStringLiteral("salt")),
                            requiredString(json, QStringLiteral("key"))};
}

BookDevice BookDevice::fromJson(const QJsonObject& json) {
    BookDevice device;
    device.id = requiredString(json, QStringLiteral("id"));
    device.alias = optionalString(json, QStringLiteral("alias"));
    device.name = optionalString(json, QStringLiteral("name"));
    device.platform = optionalString(json, QStringLiteral("platform"));
    const QJsonValue group = json.value(QStringLiteral("groupId"));
    // Absent and null both mean no group. Any other value must be an integer: 7 is accepted, while
    // 1.5 or the text "7" fails the whole entry.
    if (!group.isUndefined() && !group.isNull()) {
        device.groupId = integerOf(group);
        if (!device.groupId)
            malformed(QStringLiteral("groupId"));
    }
    // A missing or non-boolean member counts as offline instead of failing the entry.
    device.online = json.value(QStringLiteral("online")).toBool(false);
    // Anything but an integer means the device was never reached.
    if (const auto ms = integerOf(json.value(QStringLiteral("lastConnected"))))
        device.lastConnected = QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
    // An object must hold a complete credential; absent or null means none is saved. Any other
    // type is malformed.
    const QJsonValue credential = json.value(QStringLiteral("credential"));
    if (credential.isObject())
        device.credential = StoredCredential::fromJson(credential.toObject());
    else if (!credential.isUndefined() && !credential.isNull())
        malformed(QStringLiteral("credential"));
    return device;
}

QString BookDevice::displayName() const {
    if (alias)
        return *alias;
    if (name)
        return *name;
    return formatId(id);
}

BookGroup BookGroup::fromJson(const QJsonObject& json) {
    const auto id = integerOf(json.value(QStringLiteral("id")));
    if (!id)
        malformed(QStringLiteral("id"));
    return BookGroup{*id, requiredString(json, QStringLiteral("name"))};
}

AddressBook::AddressBook(Signaling& signaling, QObject* parent)
    : QObject(parent), m_signaling(signaling), m_timer(new QTimer(this)) {
    // Both listeners ignore the value they are handed, because onChange() reads the current email
    // and ID itself. The order in which the two arrive therefore does not matter.
    m_emailListener = m_signaling.email.listen([this](const auto&) { onChange(); });
    m_idListener = m_signaling.id.listen([this](const auto&) { onChange(); });
    m_timer->setInterval(reloadInterval);
    // The timer runs from construction on, even with nobody logged in; the check turns those ticks
    // into no-ops.
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (loggedIn())
            refresh();
    });
    m_timer->start();
}

AddressBook::~AddressBook() = default;

void AddressBook::setReloadInterval(std::chrono::milliseconds interval) {
    // Starting a running timer restarts it, so the next reload comes one full new interval from
    // now.
    m_timer->start(interval);
}

bool AddressBook::loggedIn() const {
    return m_signaling.email().has_value();
}

// On logout the lists are cleared before listeners are told, so they read an empty book. A request
// still under way is not cancelled; refresh() discards its reply when it sees that the account has
// changed.
void AddressBook::onChange() {
    if (!loggedIn()) {
        m_devices.clear();
        m_groups.clear();
        m_loading = false;
        notifyListeners();
        return;
    }
    // Logged in but not registered (reconnecting): the lists stay until the ID comes back.
    if (m_signaling.id())
        refresh();
}

QFuture<void> AddressBook::refresh() {
    if (!loggedIn())
        return QtFuture::makeReadyFuture();
    // Only a reload that starts from an empty list counts as loading, so a filled list is
    // refreshed quietly. An account without devices reports loading at each reload.
    m_loading = m_devices.isEmpty();
    notifyListeners();
    // Remembered before the request goes out, to be compared with the account logged in when the
    // reply arrives.
    const std::optional<QString> account = m_signaling.email();
    // The continuation takes the future, not its result, so it also runs when the request failed
    // and can reset m_loading. With a plain QJsonObject parameter a failure would skip it.
    return m_signaling.request(QStringLiteral("book.list"))
        .then(this, [this, account](QFuture<QJsonObject> reply) {
            // Resets the flag before notifying, so listeners that read loading() see the final
            // state.
            auto finish = [this] {
                m_loading = false;
                notifyListeners();
            };
            QJsonObject message;
            try {
                message = reply.result();
            } catch (const SignalingError&) {
                finish(); // a background reload: the lists stay, nothing is reported
                return;
            }
            // A reply that arrives after a logout (or for another account) must not bring back
            // a book that is no longer on screen.
            if (m_signaling.email() != account) {
                finish();
                return;
            }
            // Parsed into locals first: if ten devices are fine and the second group is malformed,
            // both old lists stay untouched.
            QList<BookDevice> devices;
            QList<BookGroup> groups;
            try {
                const QJsonValue deviceList = message.value(QStringLiteral("devices"));
                const QJsonValue groupList = message.value(QStringLiteral("groups"));
                if (!deviceList.isArray())
                    malformed(QStringLiteral("devices"));
                if (!groupList.isArray())
                    malformed(QStringLiteral("groups"));
                for (const QJsonValue& entry : deviceList.toArray()) {
                    if (!entry.isObject())
                        malformed(QStringLiteral("devices"));
                    devices.append(BookDevice::fromJson(entry.toObject()));
                }
                for (const QJsonValue& entry : groupList.toArray()) {
                    if (!entry.isObject())
                        malformed(QStringLiteral("groups"));
                    groups.append(BookGroup::fromJson(entry.toObject()));
                }
            } catch (...) {
                // Without this call a malformed first reply would leave m_loading true. The
                // rethrow then fails the returned future.
                finish();
                throw;
            }
            // Both lists are replaced before listeners hear of it, so they do not see new devices
            // beside old groups.
            m_devices = std::move(devices);
            m_groups = std::move(groups);
            finish();
        });
}

QFuture<void> AddressBook::change(const QString& type, const QJsonObject& members) {
    // A failed request skips the continuation, so no reload runs and the failure reaches the
    // caller. unwrap() flattens the nested future, which makes the result finish only after the
    // reload. As refresh() absorbs a SignalingError, an accepted change still succeeds when its
    // reload is refused.
    return m_signaling.request(type, members)
        .then(this, [this](const QJsonObject&) { return refresh(); })
        .unwrap();
}

QFuture<void> AddressBook::update(const QString& id, const QJsonObject& members) {
    QJsonObject request = members;
    request.insert(QStringLiteral("deviceId"), id);
    return change(QStringLiteral("book.update"), request);
}

QFuture<void> AddressBook::add(const QString& id, std::optional<qint64> groupId) {
    // Without a group the member is left out, whereas moveToGroup() sends an explicit null. Adding
    // uses the same "book.update" request as the other device edits.
    QJsonObject members;
    if (groupId)
        members.insert(QStringLiteral("groupId"), *groupId);
    return update(id, members);
}

QFuture<void> AddressBook::rename(const QString& id, const QString& alias) {
    return update(id, {{QStringLiteral("alias"), alias}});
}

QFuture<void> AddressBook::moveToGroup(const QString& id, std::optional<qint64> groupId) {
    // Both branches are spelled as QJsonValue because the conditional operator needs one common
    // type.
    return update(
        id, {{QStringLiteral("groupId"), groupId ? QJsonValue(*groupId) : QJsonValue(QJsonValue::Null)}});
}

QFuture<void> AddressBook::saveCredential(const QString& id, std::optional<StoredCredential> credential) {
    return update(id, {{QStringLiteral("credential"),
                        credential ? QJsonValue(credential->toJson()) : QJsonValue(QJsonValue::Null)}});
}

QFuture<void> AddressBook::remove(const QString& id) {
    return change(QStringLiteral("book.remove"), {{QStringLiteral("deviceId"), id}});
}

QFuture<void> AddressBook::createGroup(const QString& name) {
    return change(QStringLiteral("group.create"), {{QStringLiteral("name"), name}});
}

QFuture<void> AddressBook::renameGroup(qint64 id, const QString& name) {
    return change(QStringLiteral("group.rename"),
                  {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}});
}

QFuture<void> AddressBook::deleteGroup(qint64 id) {
    return change(QStringLiteral("group.delete"), {{QStringLiteral("id"), id}});
}

// Returns a copy, which stays valid when a later reload replaces the list.
std::optional<BookDevice> AddressBook::byId(const QString& id) const {
    for (const BookDevice& device : m_devices)
        if (device.id == id)
            return device;
    return std::nullopt;
}

QFuture<QList<SessionRecord>> AddressBook::sessions(const std::optional<QString>& deviceId,
                                                    const std::optional<QDateTime>& from,
                                                    const std::optional<QDateTime>& to) {
    // A filter that is not given is left out of the request. Instants travel as milliseconds since
    // the epoch, so the time zone drops out: 1 March 2025, 00:00 at UTC+1, is sent as
    // 1740783600000.
    QJsonObject members;
    if (deviceId)
        members.insert(QStringLiteral("deviceId"), *deviceId);
    if (from)
        members.insert(QStringLiteral("from"), from->toMSecsSinceEpoch());
    if (to)
        members.insert(QStringLiteral("to"), to->toMSecsSinceEpoch());
    return m_signaling.request(QStringLiteral("sessions.list"), members)
        .then(this, [](const QJsonObject& reply) { return SessionRecord::listFromReply(reply); });
}

} // namespace corvane
