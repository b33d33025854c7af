#pragma once

#include "core/observable.h"
#include "desktop/update_checker.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace corvane {

class Preferences;
class UpdateDownload;

// The update feed for a signaling server URL: the same host, port, query and fragment, the
// scheme https for wss (http otherwise) and the path of this platform's appcast.
QString updateFeedUrl(const QString& signalingUrl);

// Where an offered update stands, as the home page shows it.
struct UpdateStatus {
    enum class Phase {
        none,        // nothing to show
        available,   // a newer version is offered: "Installa" or "Più tardi"
        downloading, // received of total bytes
        installing,  // the system's installer runs
        installed,   // installed: the program offers to restart
        downloaded,  // verified and kept at `file`; this build does not install (not from the package)
        failed,      // `message` says why; nothing was installed
    };
    Phase phase = Phase::none;
    AppcastItem item;
    qint64 received = 0;
    qint64 total = -1;
    QString file;
    QString message;
    bool operator==(const UpdateStatus&) const = default;
};

// Hands the update checker the feed derived from the signaling server URL, writes what it
// reports to the diagnostic log and carries an offered update to the user: download with
// progress, check of length and Ed25519 signature, installation through the system's installer
// and a restart. One instance lives for the whole run.
class AppUpdater : public QObject, public UpdateListener {
    Q_OBJECT
public:
    // The preference that turns the check at start and every day off: "update_check_automatic".
    static const QString automaticCheckKey;

    explicit AppUpdater(QObject* parent = nullptr);
    ~AppUpdater() override;

    // Registers with the checker and gives it the feed. Never fails: a failure is logged.
    QFuture<void> start();

    // The feed of the server this installation connects to.
    static QString updateFeedUrl();

    UpdateChecker& checker() { return *m_checker; }

    Observable<UpdateStatus> status;

    bool automaticChecks() const;
    void setAutomaticChecks(bool on);

    // "Installa": downloads the offered version, verifies it and installs it (or, in a build not
    // installed from the package, keeps it and says where).
    void install();
    // "Più tardi": hides this version until the program starts again.
    void later();
    // After an installation: starts the installed program and quits this one.
    void restart();

    // What a test replaces: the key updates must be signed with (Base64; the build setting by
    // default), whether this program came from the package, how the install command runs and
    // where packages are kept.
    void setPublicKey(const QString& base64) { m_publicKey = base64; }
    std::function<bool()> isInstalledFromPackage;
    std::function<QFuture<void>(const QStringList& command)> runInstaller;
    std::function<void()> restartProgram;
    void setDownloadFolder(const QString& folder) { m_downloadFolder = folder; }

    void updateCheckFailed(const QString& message) override;
    void updateAvailable(const AppcastItem& item) override;
    void noUpdateAvailable() override;

private:
    void downloaded(const QString& error);
    void refuse(const QString& reason);
    void dropDownload();
    void setPhase(UpdateStatus::Phase phase, const QString& message = QString());

    UpdateChecker* m_checker;
    std::shared_ptr<Preferences> m_preferences;
    QString m_publicKey;
    QString m_downloadFolder;
    QSet<QString> m_postponed;
    QPointer<UpdateDownload> m_download;
    bool m_packaged = false;
};

} // namespace corvane
