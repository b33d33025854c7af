#include "hosting/unattended.h"

#include "core/crypto_utils.h"
#include "core/log.h"
#include "core/preferences.h"

#include <QFuture>

#include <algorithm>

namespace corvane {

namespace {

const QString saltPref = QStringLiteral("unattended_salt");
const QString keyPref = QStringLiteral("unattended_key");
// The count of wrong proofs and the end of the lock outlive the program, so that quitting it (or
// making it crash) does not buy an attacker five more guesses.
const QString failuresPref = QStringLiteral("unattended_failures");
const QString lockedUntilPref = QStringLiteral("unattended_locked_until"); // ms since the epoch

} // namespace

bool isWellFormedKey(const QString& key) {
    const auto decoded =
        QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

bool constantTimeEquals(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= a[i].unicode() ^ b[i].unicode();
    return difference == 0;
}

UnattendedAccess::UnattendedAccess(Clock clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)) {}

UnattendedAccess::~UnattendedAccess() = default;

Preferences& UnattendedAccess::prefs() {
    if (!m_prefs)
        m_prefs = Preferences::open();
    return *m_prefs;
}

QFuture<void> UnattendedAccess::load() {
    try {
        m_prefs = Preferences::open();
        m_salt = m_prefs->getString(saltPref);
        m_key = m_prefs->getString(keyPref);
        // A key that is not 32 bytes of Base64 (empty, damaged) would verify against a wrong or
        // empty HMAC key: such a store means "not enabled".
        if (m_key && !isWellFormedKey(*m_key)) {
            log(QStringLiteral("the stored unattended key is malformed: unattended access is off"));
            m_key.reset();
            m_salt.reset();
        }
        m_failures =
            std::clamp(m_prefs->getString(failuresPref).value_or(QString()).toInt(), 0, maxFailures - 1);
        m_lockedUntil.reset();
        bool valid = false;
        const qint64 until = m_prefs->getString(lockedUntilPref).value_or(QString()).toLongLong(&valid);
        if (valid) {
            // A lock never lasts longer than one lock from now, whatever the clock did meanwhile.
            const QDateTime now = m_clock();
            const QDateTime end = QDateTime::fromMSecsSinceEpoch(until);
            if (end > now)
                m_lockedUntil = std::min(end, now.addSecs(lockSeconds));
        }
    } catch (...) {
        return QtFuture::makeExceptionalFuture(std::current_exception());
    }
    notifyListeners();
    return QtFuture::makeReadyFuture();
}

QFuture<void> UnattendedAccess::setPassword(const QString& password) {
    const QString salt = randomBase64(16);
    return deriveKey(password, salt).then(this, [this, salt](const QString& key) {
        prefs().setString(saltPref, salt);
        prefs().setString(keyPref, key);
        m_salt = salt;
        m_key = key;
        notifyListeners();
    });
}

QFuture<void> UnattendedAccess::disable() {
    try {
        prefs().remove(saltPref);
        prefs().remove(keyPref);
    } catch (...) {
        return QtFuture::makeExceptionalFuture(std::current_exception());
    }
    m_salt.reset();
    m_key.reset();
    notifyListeners();
    return QtFuture::makeReadyFuture();
}

bool UnattendedAccess::locked() const {
    return m_lockedUntil && m_clock() < *m_lockedUntil;
}

bool UnattendedAccess::verify(const QString& ownId, const QString& nonce, const QString& proof,
                              const QString& peerId) {
    if (!m_key)
        return false;
    if (locked())
        return false; // not counted: the lock already holds
    QString expected;
    try {
        expected = authProof(*m_key, nonce, ownId, peerId);
    } catch (const std::invalid_argument&) {
        // A damaged preferences file: no proof can match it.
        return false;
    }
    if (constantTimeEquals(expected, proof)) {
        if (std::exchange(m_failures, 0) != 0)
            storeFailures();
        return true;
    }
    if (++m_failures >= maxFailures) {
        m_failures = 0;
        m_lockedUntil = m_clock().addSecs(lockSeconds);
    }
    storeFailures();
    return false;
}

void UnattendedAccess::storeFailures() {
    try {
        prefs().setString(failuresPref, QString::number(m_failures));
        if (m_lockedUntil)
            prefs().setString(lockedUntilPref, QString::number(m_lockedUntil->toMSecsSinceEpoch()));
    } catch (const std::exception& error) {
        log(QStringLiteral("cannot store the unattended failures: %1").arg(QString::fromUtf8(error.what())));
    }
}

} // namespace corvane
