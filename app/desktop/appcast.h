#pragma once

#include "core/error.h"
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace corvane {

// Why a feed could not be read: the text is written to the diagnostic log as it stands.
CORVANE_ERROR_CLASS(UpdateError);

// One release offered by an appcast (an RSS 2.0 feed with the Sparkle namespace).
struct AppcastItem {
    QString title;
    QString version;        // the build version that decides which release is newer
    QString displayVersion; // the version shown to people; the build version when the feed has none
    QUrl downloadUrl;       // the enclosure's url, may be empty or relative to the feed
    qint64 length = -1;     // the enclosure's length in bytes; -1 when absent or not a number
    QString edSignature;    // sparkle:edSignature: Base64 Ed25519 signature of the enclosure
    QString releaseNotes;   // the item's description, as plain text
    bool operator==(const AppcastItem&) const = default;
};

// Reads an appcast. Items without any version are skipped, since nothing can be compared with
// them. Throws UpdateError when the text is not well-formed XML or is not an RSS channel.
QList<AppcastItem> parseAppcast(const QByteArray& xml);

// The item with the highest build version, or none for a feed without items.
std::optional<AppcastItem> newestItem(const QList<AppcastItem>& items);

// Compares two version strings the way appcast tools do: runs of digits compare as numbers,
// runs of letters as text; where one version goes on after the other, a further number makes
// it newer ("1.2" < "1.2.1") and further letters make it older ("1.2b1" < "1.2").
// Negative, zero or positive like strcmp.
int compareVersions(const QString& a, const QString& b);

} // namespace corvane
