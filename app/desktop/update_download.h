#pragma once

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace corvane {

// Downloads one update package. The file grows as "<target>.part" and becomes `target` once the
// transfer has ended; any failure deletes it. A server that sends more than `expectedLength`
// bytes is cut off at once rather than filling the disk.
class UpdateDownload : public QObject {
    Q_OBJECT
public:
    UpdateDownload(QNetworkAccessManager* network, QUrl url, QString target, qint64 expectedLength,
                   QObject* parent = nullptr);
    ~UpdateDownload() override;

    void start();
    QString target() const { return m_target; }

signals:
    void progress(qint64 received, qint64 total);
    // Empty error: the whole file is at target(). Otherwise an Italian text, and no file is left.
    void finished(const QString& error);

private:
    void onReadyRead();
    void onFinished();
    void fail(const QString& error);

    QNetworkAccessManager* m_network;
    QUrl m_url;
    QString m_target;
    qint64 m_expectedLength;
    qint64 m_received = 0;
    QFile m_file;
    QPointer<QNetworkReply> m_reply;
    bool m_done = false;
};

} // namespace corvane
