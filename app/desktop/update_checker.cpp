/*
 * Fetches the feed, picks its newest entry and tells the listener whether that beats the running
 * version. A check starts from the timer, from a new feed URL, from switching automatic checks on,
 * or from a direct call, and all of them pass through checkForUpdates(). The pending reply doubles
 * as the busy flag, so at most one request runs at a time. Each finished request ends in report()
 * or fail(), which emit checkFinished() last.
 */
#include "desktop/update_checker.h"

#include "core/settings.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace corvane {

namespace {

constexpr std::chrono::hours dailyCheck{24};
constexpr int transferTimeoutMs = 30000;

} // namespace

QSslConfiguration updateSslConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QString caFile = serverCaFile();
    // Added to the default authorities rather than replacing them, so publicly signed servers
    // still verify.
    if (!caFile.isEmpty())
        config.addCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    return config;
}

UpdateChecker::UpdateChecker(QString currentVersion, QObject* parent)
    : QObject(parent), m_currentVersion(std::move(currentVersion)),
      m_network(new QNetworkAccessManager(this)), m_timer(new QTimer(this)) {
    m_timer->setInterval(dailyCheck);
    connect(m_timer, &QTimer::timeout, this, &UpdateChecker::checkForUpdates);
}

// Aborting emits finished at once, so the listener can still be told of a failed check from within
// this destructor.
UpdateChecker::~UpdateChecker() {
    if (m_reply)
        m_reply->abort();
}

QFuture<void> UpdateChecker::setFeedUrl(const QUrl& url) {
    const QString scheme = url.scheme();
    // Checked before anything is stored: a rejected URL leaves the previous feed and its timer as
    // they were.
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http")) {
        return QtFuture::makeExceptionalFuture(
            UpdateError(QStringLiteral("indirizzo del feed non valido: ") + url.toString()));
    }
    m_feedUrl = url;
    if (m_automatic) {
        m_timer->start();
        // Queued, so the check begins only after the caller has returned and had the chance to
        // connect to the signals.
        QMetaObject::invokeMethod(this, &UpdateChecker::checkForUpdates, Qt::QueuedConnection);
    }
    return QtFuture::makeReadyFuture();
}

void UpdateChecker::setAutomaticChecks(bool on) {
    if (on == m_automatic)
        return;
    m_automatic = on;
    // Stops future ticks only; a request already under way still finishes and reports.
    if (!on)
        m_timer->stop();
    else if (!m_feedUrl.isEmpty()) {
        // Switched on again: the check that start would have made is due now.
        m_timer->start();
        checkForUpdates();
    }
}

void UpdateChecker::setCheckInterval(std::chrono::milliseconds interval) {
    m_timer->setInterval(interval);
}

std::chrono::milliseconds UpdateChecker::checkInterval() const {
    return m_timer->intervalAsDuration();
}

void UpdateChecker::checkForUpdates() {
    // A tick that falls during a running check is dropped, not postponed.
    if (m_feedUrl.isEmpty() || m_reply)
        return;
    if (m_listener)
        m_listener->updateCheckStarted();
    QNetworkRequest request(m_feedUrl);
    if (m_feedUrl.scheme() == u"https")
        request.setSslConfiguration(updateSslConfiguration());
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReplyFinished(reply); });
}

void UpdateChecker::onReplyFinished(QNetworkReply* reply) {
    reply->deleteLater();
    // Cleared before reporting, so a listener may start another check from its callback.
    m_reply.clear();
    if (reply->error() != QNetworkReply::NoError) {
        fail(QStringLiteral("impossibile leggere il feed %1: %2")
                 .arg(m_feedUrl.toString(), reply->errorString()));
        return;
    }
    try {
        const QList<AppcastItem> items = parseAppcast(reply->readAll());
        std::optional<AppcastItem> newest = newestItem(items);
        // A relative address follows the feed: "pkg/a.deb" in a feed at /updates/feed.xml becomes
        // /updates/pkg/a.deb, while an absolute one stays unchanged.
        if (newest && !newest->downloadUrl.isEmpty())
            newest->downloadUrl = m_feedUrl.resolved(newest->downloadUrl);
        const bool newer = newest && compareVersions(newest->version, m_currentVersion) > 0;
        // The pointer refers to a local, valid only during this call; an empty feed, an equal
        // version and an older one all give null.
        report(newer ? &*newest : nullptr);
    } catch (const UpdateError& error) {
        fail(error.message());
    }
}

void UpdateChecker::report(const AppcastItem* newer) {
    if (m_listener) {
        if (newer)
            m_listener->updateAvailable(*newer);
        else
            m_listener->noUpdateAvailable();
    }
    emit checkFinished();
}

void UpdateChecker::fail(const QString& message) {
    if (m_listener)
        m_listener->updateCheckFailed(message);
    emit checkFinished();
}

} // namespace corvane
