#include "desktop/updater.h"

#include "core/build_settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/settings.h"

#include <QUrl>

namespace corvane {

QString updateFeedUrl(const QString& signalingUrl) {
    QUrl url(signalingUrl);
    url.setScheme(url.scheme() == u"wss" ? QStringLiteral("https") : QStringLiteral("http"));
    // Each platform has its own builds, hence its own feed beside the others on the server.
    url.setPath(QStringLiteral("/updates/appcast-%1.xml").arg(platformName()));
    return url.toString();
}

AppUpdater::AppUpdater(QObject* parent)
    : QObject(parent), m_checker(new UpdateChecker(QString::fromUtf8(build::version), this)) {}

AppUpdater::~AppUpdater() {
    m_checker->setListener(nullptr);
}

QString AppUpdater::updateFeedUrl() {
    return corvane::updateFeedUrl(serverUrl());
}

QFuture<void> AppUpdater::start() {
    m_checker->setListener(this);
    return m_checker->setFeedUrl(QUrl(updateFeedUrl())).onFailed(this, [](const std::exception& error) {
        log(QStringLiteral("aggiornamenti non disponibili: ") + QString::fromUtf8(error.what()));
    });
}

void AppUpdater::updateCheckFailed(const QString& message) {
    log(QStringLiteral("errore aggiornamento: ") + message);
}

void AppUpdater::updateAvailable(const AppcastItem& item) {
    log(QStringLiteral("aggiornamento ") + item.displayVersion);
}

} // namespace corvane
