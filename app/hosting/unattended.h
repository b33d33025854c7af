#pragma once

#include "core/observable.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvane {

class Preferences;

// The host's unattended-access store and verifier: the salt and the PBKDF2 key of the password
// (never the password itself), and the count of wrong proofs with its lock, both kept in the
// preferences across restarts. Listeners are told whenever load, setPassword or disable finishes.
class UnattendedAccess : public QObject, public ChangeNotifier {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int maxFailures = 5;
    static constexpr int lockSeconds = 5 * 60;

    // The clock decides when a lock ends; tests pass their own.
    explicit UnattendedAccess(Clock clock = &QDateTime::currentDateTime, QObject* parent = nullptr);
    ~UnattendedAccess() override;

    // Opens the preferences and reads the stored salt and key (either may be absent).
    QFuture<void> load();
    // Derives a key under a new salt and stores both. Failures and the lock stay as they are.
    QFuture<void> setPassword(const QString& password);
    // Removes the stored salt and key.
    QFuture<void> disable();
    // Checks a proof for the nonce this host sent, with its own ID and the requester's.
    bool verify(const QString& ownId, const QString& nonce, const QString& proof, const QString& peerId);

    bool enabled() const { return m_key.has_value(); }
    bool locked() const;
    const std::optional<QString>& salt() const { return m_salt; }
    const std::optional<QString>& key() const { return m_key; }
    int failures() const { return m_failures; }
    const std::optional<QDateTime>& lockedUntil() const { return m_lockedUntil; }

private:
    Preferences& prefs();
    void storeFailures();

    Clock m_clock;
    std::shared_ptr<Preferences> m_prefs;
    std::optional<QString> m_salt;
    std::optional<QString> m_key;
    int m_failures = 0;
    std::optional<QDateTime> m_lockedUntil;
};

// True when the stored key decodes (strict Base64) to the 32 bytes of a derived key.
bool isWellFormedKey(const QString& key);

// Equal length and equal characters, looked at in full whatever the first difference, so the
// time taken says nothing about how much of a proof was right.
bool constantTimeEquals(const QString& a, const QString& b);

} // namespace corvane
