#include "webrtc/ice_servers.h"

#include <QJsonObject>
#include <QUrl>

namespace corvane::webrtc {

IceServerConfig parseIceServers(const QJsonArray& iceServers) {
    IceServerConfig config;
    for (const QJsonValue& entry : iceServers) {
        const QJsonObject server = entry.toObject();
        QStringList urls;
        const QJsonValue urlsValue = server.value(QStringLiteral("urls"));
        if (urlsValue.isString()) {
            urls << urlsValue.toString();
        } else {
            for (const QJsonValue& url : urlsValue.toArray()) {
                if (url.isString())
                    urls << url.toString();
            }
        }
        const QString username = server.value(QStringLiteral("username")).toString();
        const QString credential = server.value(QStringLiteral("credential")).toString();
        for (QString url : urls) {
            url = url.trimmed();
            const qsizetype colon = url.indexOf(u':');
            if (colon <= 0 || colon + 1 >= url.size())
                continue;
            const QString scheme = url.left(colon).toLower();
            QString rest = url.mid(colon + 1);
            if (rest.startsWith(QStringLiteral("//")))
                rest = rest.mid(2);
            if (scheme == u"stun") {
                // webrtcbin holds a single STUN server: the first one listed.
                if (config.stunServer.isEmpty())
                    config.stunServer = QStringLiteral("stun://") + rest;
            } else if (scheme == u"turn" || scheme == u"turns") {
                QString userInfo;
                if (!username.isEmpty() || !credential.isEmpty())
                    userInfo = QString::fromLatin1(QUrl::toPercentEncoding(username)) + u':' +
                               QString::fromLatin1(QUrl::toPercentEncoding(credential)) + u'@';
                config.turnServers << scheme + QStringLiteral("://") + userInfo + rest;
            }
        }
    }
    return config;
}

} // namespace corvane::webrtc
