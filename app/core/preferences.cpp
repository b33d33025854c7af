/*
 * Stores preferences through QSettings and keeps the file's mode restricted to its owner. open()
 * prepares the profile folder and then builds the store on a file inside it. Each setter and
 * remove() changes the settings in memory and calls flush(), which writes them out and throws on
 * failure.
 */
#include "core/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>

namespace corvane {

namespace {
constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// The execute bit is what allows the owner to enter the folder; without it the file inside could
// not be opened.
constexpr auto ownerOnlyDir = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
} // namespace

QString Preferences::profileDirectory() {
    const QString fromEnv = qEnvironmentVariable("CORVANE_PROFILE");
    if (!fromEnv.isEmpty())
        return QDir(fromEnv).absolutePath();
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/corvane");
}

std::shared_ptr<Preferences> Preferences::open() {
    const QString dir = profileDirectory();
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the preferences folder");
    // Applied on each open, so a folder that already existed, including one named by
    // CORVANE_PROFILE, is narrowed too.
    QFile::setPermissions(dir, ownerOnlyDir);
    return std::make_shared<Preferences>(dir + QStringLiteral("/preferences.ini"));
}

Preferences::Preferences(const QString& filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {
    // Create the file owner-only before anything is written into it.
    if (!QFileInfo::exists(filePath)) {
        // Opening with WriteOnly truncates, so the exists() check above is what preserves a store
        // that already holds data.
        QFile file(filePath);
        if (file.open(QIODevice::WriteOnly))
            file.close();
    }
    QFile::setPermissions(filePath, ownerOnly);
}

std::optional<QString> Preferences::getString(const QString& key) const {
    const QVariant v = m_settings->value(key);
    // An invalid variant means the key is absent, which keeps "never set" distinct from a stored
    // empty string.
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

// Only the exact texts "true" and "1" count as true; other stored text, such as "yes" or "TRUE",
// gives false rather than nullopt.
std::optional<bool> Preferences::getBool(const QString& key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    // INI files hold text: "true"/"false" come back as strings.
    return v.toString() == QLatin1String("true") || v.toString() == QLatin1String("1");
}

void Preferences::setString(const QString& key, const QString& value) {
    m_settings->setValue(key, value);
    flush();
}

void Preferences::setBool(const QString& key, bool value) {
    m_settings->setValue(key, value);
    flush();
}

void Preferences::remove(const QString& key) {
    m_settings->remove(key);
    flush();
}

bool Preferences::contains(const QString& key) const {
    return m_settings->contains(key);
}

QString Preferences::filePath() const {
    return m_settings->fileName();
}

// Must follow each change, since setValue() and remove() alone do not guarantee a write to disk.
// When it throws, the change already made in m_settings is not rolled back.
void Preferences::flush() {
    m_settings->sync();
    // QSettings writes through a temporary file and renames it: set the mode again.
    QFile::setPermissions(m_settings->fileName(), ownerOnly);
    if (m_settings->status() != QSettings::NoError)
        throw std::runtime_error("cannot write the preferences file");
}

} // namespace corvane
