#include "webrtc/ice_servers.h"

#include <QJsonObject>
#include <QUrl>

#include <optional>

namespace corvane::webrtc {

namespace {

bool isHostNameChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
           c == u'.';
}

// "host", "host:port", "[v6]" or "[v6]:port" with nothing else in it: the text goes into a URL
// that also carries the credentials, so a character that ends or splits the authority ("@", "/",
// "?", "#", "%", spaces) must never pass.
bool isServerAddress(QStringView address) {
    QStringView host = address;
    QStringView port;
    if (address.startsWith(u'[')) {
        const qsizetype close = address.indexOf(u']');
        if (close < 2)
            return false;
        for (QChar c : address.mid(1, close - 1)) {
            if (!(c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' ||
                  c == u'.'))
                return false;
        }
        const QStringView after = address.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return false;
        host = {};
        port = after.isEmpty() ? QStringView() : after.mid(1);
        if (!after.isEmpty() && port.isEmpty())
            return false;
    } else {
        const qsizetype colon = address.indexOf(u':');
        if (colon >= 0) {
            host = address.left(colon);
            port = address.mid(colon + 1);
            if (port.isEmpty())
                return false;
        }
        if (host.isEmpty() || host.startsWith(u'-') || host.startsWith(u'.'))
            return false;
        for (QChar c : host) {
            if (!isHostNameChar(c))
                return false;
        }
    }
    if (!port.isEmpty()) {
        if (port.size() > 5)
            return false;
        for (QChar c : port) {
            if (!c.isDigit() || c.unicode() > 0x7f)
                return false;
        }
        const int number = port.toInt();
        if (number < 1 || number > 65535)
            return false;
    }
    return true;
}

struct ServerUrl {
    QString scheme; // lower case
    QString address;
    QString transport; // empty, "udp" or "tcp"
};

// "scheme:address[?transport=udp|tcp]" (a "//" after the scheme is tolerated); nothing when
// anything else is in it.
std::optional<ServerUrl> splitServerUrl(const QString& text) {
    const QString url = text.trimmed();
    const qsizetype colon = url.indexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    ServerUrl parsed;
    parsed.scheme = url.left(colon).toLower();
    QString rest = url.mid(colon + 1);
    if (rest.startsWith(QStringLiteral("//")))
        rest = rest.mid(2);
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        const QString query = rest.mid(question + 1).toLower();
        if (query == u"transport=udp")
            parsed.transport = QStringLiteral("udp");
        else if (query == u"transport=tcp")
            parsed.transport = QStringLiteral("tcp");
        else
            return std::nullopt;
        rest = rest.left(question);
    }
    if (!isServerAddress(rest))
        return std::nullopt;
    parsed.address = rest;
    return parsed;
}

} // namespace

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
        for (const QString& text : urls) {
            const std::optional<ServerUrl> url = splitServerUrl(text);
            if (!url)
                continue;
            if (url->scheme == u"stun") {
                // webrtcbin holds a single STUN server: the first one listed.
                if (config.stunServer.isEmpty() && url->transport.isEmpty())
                    config.stunServer = QStringLiteral("stun://") + url->address;
            } else if (url->scheme == u"turn" || url->scheme == u"turns") {
                QString userInfo;
                if (!username.isEmpty() || !credential.isEmpty())
                    userInfo = QString::fromLatin1(QUrl::toPercentEncoding(username)) + u':' +
                               QString::fromLatin1(QUrl::toPercentEncoding(credential)) + u'@';
                QString turn = url->scheme + QStringLiteral("://") + userInfo + url->address;
                if (!url->transport.isEmpty())
                    turn += QStringLiteral("?transport=") + url->transport;
                config.turnServers << turn;
            }
        }
    }
    return config;
}

} // namespace corvane::webrtc
