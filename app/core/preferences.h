#pragma once

#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

namespace corvane {

// The preferences store: text and boolean values by key, kept in an INI file that only its
// owner can read (it holds the device key, the account token and the unattended key).
// Every write is flushed to disk before it returns.
class Preferences {
public:
    // The store of this installation: in $CORVANE_PROFILE when set, else the user's
    // configuration folder.
    static std::shared_ptr<Preferences> open();
    // A store in the given file; used by tests and by open().
    explicit Preferences(const QString& filePath);

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    void setString(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void remove(const QString& key);
    bool contains(const QString& key) const;

    QString filePath() const;
    static QString profileDirectory();

private:
    void flush();
    std::unique_ptr<QSettings> m_settings;
};

} // namespace corvane
