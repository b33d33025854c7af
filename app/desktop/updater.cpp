/*
 * Takes an update from the checker's report to a restart, with the observable `status` as the one
 * record of how far it has come. The checker calls the listener methods, which offer an item;
 * install() starts its download, downloaded() verifies the file, and then either the installer
 * runs or the file is kept for the user. Each step copies the current status, changes it and sets
 * it again, and the phase decides which calls take effect. A failure on the way passes through
 * refuse(), which keeps the item so that install() can be tried again.
 */
#include "desktop/updater.h"

#include "core/build_settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/preferences.h"
#include "core/settings.h"
#include "desktop/update_download.h"
#include "desktop/update_install.h"
#include "desktop/update_verify.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace corvane {

const QString AppUpdater::automaticCheckKey = QStringLiteral("update_check_automatic");

QString updateFeedUrl(const QString& signalingUrl) {
    QUrl url(signalingUrl);
    // The old scheme is read before it is replaced: wss gives https, anything else gives http.
    url.setScheme(url.scheme() == u"wss" ? QStringLiteral("https") : QStringLiteral("http"));
    // Each platform has its own builds, hence its own feed beside the others on the server.
    url.setPath(QStringLiteral("/updates/appcast-%1.xml").arg(platformName()));
    return url.toString();
}

AppUpdater::AppUpdater(QObject* parent)
    : QObject(parent), m_checker(new UpdateChecker(QString::fromUtf8(build::version), this)),
      m_preferences(Preferences::open()), m_publicKey(QString::fromUtf8(build::updatePublicKey)) {
    m_checker->setAutomaticChecks(automaticChecks());
    // The hooks get their real behaviour here and can be replaced after construction. A build
    // without the packaged setting answers false without asking dpkg.
    isInstalledFromPackage = [] {
        return build::packaged && installedFromPackage(QCoreApplication::applicationFilePath());
    };
    runInstaller = [this](const QStringList& command) { return runInstallCommand(command, this); };
    // The first argument is the program's own name, which startDetached takes separately, so only
    // the rest is passed on.
    restartProgram = [] {
        QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                QCoreApplication::arguments().mid(1));
        QCoreApplication::quit();
    };
}

// The checker is a child object, deleted by QObject's destructor after this class's own members
// are gone. Without the listener it has nothing half destroyed to call.
AppUpdater::~AppUpdater() {
    m_checker->setListener(nullptr);
}

QString AppUpdater::updateFeedUrl() {
    return corvane::updateFeedUrl(serverUrl());
}

// The listener is registered before the feed is set, so whatever the feed sets off has somewhere
// to report. The handler turns a failure into a normally finished future.
QFuture<void> AppUpdater::start() {
    m_checker->setListener(this);
    return m_checker->setFeedUrl(QUrl(updateFeedUrl())).onFailed(this, [](const std::exception& error) {
        log(QStringLiteral("aggiornamenti non disponibili: ") + QString::fromUtf8(error.what()));
    });
}

// A preference that was never stored counts as on.
bool AppUpdater::automaticChecks() const {
    return m_preferences->getBool(automaticCheckKey).value_or(true);
}

void AppUpdater::setAutomaticChecks(bool on) {
    m_preferences->setBool(automaticCheckKey, on);
    m_checker->setAutomaticChecks(on);
}

void AppUpdater::updateCheckFailed(const QString& message) {
    log(QStringLiteral("errore aggiornamento: ") + message);
}

void AppUpdater::updateAvailable(const AppcastItem& item) {
    log(QStringLiteral("aggiornamento ") + item.displayVersion);
    // Postponed versions are held in memory only and matched by `version`, not by the displayed
    // one; the report is still logged.
    if (m_postponed.contains(item.version))
        return;
    // An update under way, or one waiting for a restart, is not replaced by a later check.
    const auto phase = status().phase;
    if (phase != UpdateStatus::Phase::none && phase != UpdateStatus::Phase::available &&
        phase != UpdateStatus::Phase::failed)
        return;
    // Starting from a fresh status clears the message, file and progress of an earlier failure.
    UpdateStatus next;
    next.phase = UpdateStatus::Phase::available;
    next.item = item;
    status.set(next);
}

// Withdraws only an offer nobody has acted on; a download, an installation or a failure stays
// visible.
void AppUpdater::noUpdateAvailable() {
    if (status().phase == UpdateStatus::Phase::available)
        status.set(UpdateStatus{});
}

void AppUpdater::later() {
    if (status().item.version.isEmpty())
        return;
    // The version must be stored before the status is reset below, since the status is where it is
    // read from.
    m_postponed.insert(status().item.version);
    dropDownload();
    status.set(UpdateStatus{});
}

void AppUpdater::install() {
    const UpdateStatus current = status();
    if (current.phase != UpdateStatus::Phase::available && current.phase != UpdateStatus::Phase::failed)
        return;
    if (current.item.version.isEmpty())
        return;
    // Asked once per attempt and remembered, because downloaded() needs the same answer later to
    // choose between installing the file and keeping it.
    m_packaged = isInstalledFromPackage && isInstalledFromPackage();
    QString folder = m_downloadFolder;
    if (folder.isEmpty()) {
        // The package manager installs from the cache; a developer gets the file where
        // downloads go, to install it by hand.
        try {
            folder = m_packaged ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                                      QStringLiteral("/updates")
                                : receiveDirectory();
        } catch (const std::exception& error) {
            // Finding the folder can throw; that becomes a failed status, before any download is
            // created.
            refuse(QString::fromUtf8(error.what()));
            return;
        }
    }
    const QString target = QDir(folder).filePath(updateFileName(current.item.version));
    dropDownload();
    m_download =
        new UpdateDownload(m_checker->network(), current.item.downloadUrl, target, current.item.length, this);
    UpdateStatus next = current;
    next.phase = UpdateStatus::Phase::downloading;
    next.received = 0;
    next.total = current.item.length;
    next.file.clear();
    next.message.clear();
    // The status says downloading before start() is called, so progress or an early end finds the
    // right phase and item.
    status.set(next);
    log(QStringLiteral("download dell'aggiornamento %1 da %2")
            .arg(current.item.displayVersion, current.item.downloadUrl.toString()));
    // The handlers keep the plain pointer as an identity: a signal counts only while this download
    // is still the one in m_download.
    UpdateDownload* download = m_download;
    connect(download, &UpdateDownload::progress, this, [this, download](qint64 received, qint64 total) {
        if (download != m_download)
            return;
        UpdateStatus next = status();
        next.received = received;
        next.total = total;
        status.set(next);
    });
    connect(download, &UpdateDownload::finished, this, [this, download](const QString& error) {
        if (download != m_download)
            return;
        // The download is the sender of this signal, so it is deleted only once control is back in
        // the event loop. Until then downloaded() can still ask it for its target; afterwards the
        // QPointer becomes null by itself.
        download->deleteLater();
        downloaded(error);
    });
    download->start();
}

// An empty `error` means the transfer succeeded. Verification comes before both outcomes, so a
// file that fails it is neither installed nor offered for installation by hand.
void AppUpdater::downloaded(const QString& error) {
    const QString deleted = QStringLiteral(" Il file è stato eliminato e non verrà installato.");
    if (!error.isEmpty()) {
        refuse(error + deleted);
        return;
    }
    const UpdateStatus current = status();
    const QString file = m_download->target();
    const QString problem =
        verifyUpdateFile(file, current.item.length, current.item.edSignature, m_publicKey);
    if (!problem.isEmpty()) {
        // Removed before the refusal is shown, because the message says the file was deleted.
        QFile::remove(file);
        refuse(problem + deleted);
        return;
    }
    log(QStringLiteral("aggiornamento %1 scaricato e verificato: %2").arg(current.item.displayVersion, file));
    UpdateStatus next = current;
    next.file = file;
    if (!m_packaged) {
        next.phase = UpdateStatus::Phase::downloaded;
        next.message =
            QStringLiteral("Corvane %1 è stato scaricato in %2. Questa copia di Corvane non è "
                           "installata dal pacchetto, quindi l'aggiornamento non viene installato: "
                           "installalo tu da quel file.")
                .arg(current.item.displayVersion, file);
        status.set(next);
        return;
    }
    next.phase = UpdateStatus::Phase::installing;
    status.set(next);
    const QStringList command = installCommand(file);
    log(QStringLiteral("installazione dell'aggiornamento %1: %2")
            .arg(current.item.displayVersion, command.join(u' ')));
    // A failed installer future skips the first continuation and reaches onFailed with its reason,
    // so exactly one of the two phases, installed or failed, is set. The version is copied into
    // the continuation because the status may change while the installer runs.
    runInstaller(command)
        .then(this,
              [this, version = current.item.displayVersion] {
                  log(QStringLiteral("aggiornamento %1 installato").arg(version));
                  setPhase(UpdateStatus::Phase::installed,
                           QStringLiteral("Corvane %1 è installato. Riavvia per usare la nuova versione.")
                               .arg(version));
              })
        .onFailed(this, [this](const std::exception& failure) { refuse(QString::fromUtf8(failure.what())); });
}

void AppUpdater::dropDownload() {
    // Deleting it stops the transfer and removes what it wrote; its last signals are ignored.
    if (m_download)
        m_download->deleteLater();
    // Cleared at once, although the object lives until the event loop deletes it: the handlers
    // compare against this pointer.
    m_download = nullptr;
}

void AppUpdater::refuse(const QString& reason) {
    log(QStringLiteral("aggiornamento %1 non installato: %2").arg(status().item.displayVersion, reason));
    setPhase(UpdateStatus::Phase::failed, reason);
}

// Changes phase and message only; item, progress and file carry over. Leaving out the message
// clears the old one.
void AppUpdater::setPhase(UpdateStatus::Phase phase, const QString& message) {
    UpdateStatus next = status();
    next.phase = phase;
    next.message = message;
    status.set(next);
}

// Does nothing before an installation has succeeded, or when the hook is empty.
void AppUpdater::restart() {
    if (status().phase == UpdateStatus::Phase::installed && restartProgram)
        restartProgram();
}

} // namespace corvane
