#pragma once

#include "desktop/appcast.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;
class QSslConfiguration;
class QTimer;

namespace corvane {

// The feed and the packages live on the signaling server, so a development server's own
// authority (CORVANE_SERVER_CA) is trusted for them exactly as the signaling connection trusts it.
QSslConfiguration updateSslConfiguration();

// What the update checker tells the object registered with it.
class UpdateListener {
public:
    virtual ~UpdateListener() = default;
    virtual void updateCheckFailed(const QString& message) { Q_UNUSED(message); }
    virtual void updateCheckStarted() {}
    virtual void updateAvailable(const AppcastItem& item) { Q_UNUSED(item); }
    virtual void noUpdateAvailable() {}
};

// Our update framework's reading half: reads the appcast at the feed URL and reports whether it
// offers a version newer than the running one (its download address resolved against the feed).
// Unless automatic checks are off, it checks as soon as it has a feed, then once a day.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    explicit UpdateChecker(QString currentVersion, QObject* parent = nullptr);
    ~UpdateChecker() override;

    // The listener must outlive the checker (or be removed with nullptr first).
    void setListener(UpdateListener* listener) { m_listener = listener; }

    // Takes the feed URL and schedules the first check at once. Fails with UpdateError when the
    // URL is not an absolute http or https address.
    QFuture<void> setFeedUrl(const QUrl& url);
    QUrl feedUrl() const { return m_feedUrl; }

    // Starts a check now unless one is under way.
    void checkForUpdates();
    bool isChecking() const { return !m_reply.isNull(); }

    // Off: no check at start and none every day; checkForUpdates() still works.
    void setAutomaticChecks(bool on);
    bool automaticChecks() const { return m_automatic; }

    void setCheckInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds checkInterval() const;

    QString currentVersion() const { return m_currentVersion; }
    // The network access the updater's downloads share with the feed.
    QNetworkAccessManager* network() const { return m_network; }

signals:
    // Emitted after the listener has been told, whatever the outcome.
    void checkFinished();

private:
    void onReplyFinished(QNetworkReply* reply);
    void report(const AppcastItem* newer);
    void fail(const QString& message);

    QString m_currentVersion;
    UpdateListener* m_listener = nullptr;
    QUrl m_feedUrl;
    QNetworkAccessManager* m_network;
    QTimer* m_timer;
    bool m_automatic = true;
    QPointer<QNetworkReply> m_reply;
};

} // namespace corvane
