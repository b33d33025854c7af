/*
 * Streams a package from the network into a partial file beside the target and renames it into
 * place at the end. start() opens the file and sends the request, onReadyRead() appends each
 * chunk, and onFinished() drains what is left before renaming. Failures along the way go through
 * fail(), which cleans up and reports. Once m_done is set, late signals are ignored, so finished
 * is emitted only once.
 */
#include "desktop/update_download.h"

#include "desktop/update_checker.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace corvane {

namespace {

// A download that takes no data for this long has stalled.
constexpr int transferTimeoutMs = 60000;

} // namespace

UpdateDownload::UpdateDownload(QNetworkAccessManager* network, QUrl url, QString target,
                               qint64 expectedLength, QObject* parent)
    : QObject(parent), m_network(network), m_url(std::move(url)), m_target(std::move(target)),
      m_expectedLength(expectedLength), m_file(m_target + QStringLiteral(".part")) {}

UpdateDownload::~UpdateDownload() {
    if (m_reply) {
        // Disconnected first because abort() emits finished, which would otherwise run
        // onFinished() on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
    if (!m_done) {
        m_file.close();
        m_file.remove();
    }
}

void UpdateDownload::start() {
    const QString scheme = m_url.scheme();
    if (!m_url.isValid() || (scheme != u"https" && scheme != u"http")) {
        fail(QStringLiteral("Indirizzo di download non valido: ") + m_url.toString());
        return;
    }
    // Truncating discards whatever an interrupted earlier run left in the partial file.
    if (!QDir().mkpath(QFileInfo(m_target).absolutePath()) ||
        !m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(QStringLiteral("Impossibile scrivere il file %1: %2")
                 .arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    QNetworkRequest request(m_url);
    if (scheme == u"https")
        request.setSslConfiguration(updateSslConfiguration());
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &UpdateDownload::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UpdateDownload::onFinished);
}

void UpdateDownload::onReadyRead() {
    if (m_done || !m_reply)
        return;
    const QByteArray data = m_reply->readAll();
    m_received += data.size();
    // Tested before writing: with 1000 expected and 900 received, a chunk of 200 makes 1100 and
    // none of it reaches the disk. A negative expected length turns the limit off.
    if (m_expectedLength >= 0 && m_received > m_expectedLength) {
        fail(QStringLiteral("Il file scaricato supera la dimensione attesa di %1 byte.")
                 .arg(m_expectedLength));
        return;
    }
    if (m_file.write(data) != data.size()) {
        fail(QStringLiteral("Impossibile scrivere il file %1: %2")
                 .arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    emit progress(m_received, m_expectedLength);
}

void UpdateDownload::onFinished() {
    if (m_done || !m_reply)
        return;
    // Data can still be buffered when the transfer ends; writing it may fail, hence the second
    // look at m_done.
    onReadyRead();
    if (m_done)
        return;
    QNetworkReply* reply = m_reply;
    // With the pointer cleared, a later fail() has no reply to abort; deleteLater() keeps the
    // object usable until this method returns.
    m_reply.clear();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        fail(QStringLiteral("Download dell'aggiornamento non riuscito: ") + reply->errorString());
        return;
    }
    m_file.close();
    // QFile::rename() refuses to overwrite, so an older package of the same name must go first.
    QFile::remove(m_target);
    if (!m_file.rename(m_target)) {
        fail(QStringLiteral("Impossibile salvare il file %1: %2").arg(m_target, m_file.errorString()));
        return;
    }
    // After the rename m_file names the target itself, so without this flag the destructor would
    // delete the finished package.
    m_done = true;
    emit finished(QString());
}

void UpdateDownload::fail(const QString& error) {
    if (m_done)
        return;
    m_done = true;
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply.clear();
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_file.close();
    m_file.remove();
    emit finished(error);
}

} // namespace corvane
