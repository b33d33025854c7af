/*
 * Stateless functions that decide what the home page and the session panel accept and show.
 * Everything they need comes in as arguments, so they can be called in any order and tested
 * without widgets. Where a value is optional, the first test that applies decides and the later
 * ones are not reached.
 */
#include "ui/home/home_rules.h"

#include "hosting/host_service.h"
#include "signaling/signaling.h"

namespace corvane {

std::optional<QString> remoteIdDigits(const QString& typed) {
    QString digits;
    for (const QChar c : typed)
        if (c >= u'0' && c <= u'9')
            digits += c;
    if (digits.size() != 9)
        return std::nullopt;
    return digits;
}

std::optional<QString> connectRefusal(const QString& id, const std::optional<QString>& ownId,
                                      bool hostingSession) {
    if (ownId && id == *ownId)
        return QStringLiteral("Non puoi collegarti a questo stesso dispositivo");
    if (hostingSession)
        return QStringLiteral("Termina prima la sessione in corso");
    // Tested last, so a device that is hosting without an ID is told about the session first.
    if (!ownId)
        return QStringLiteral("Server non raggiungibile");
    return std::nullopt;
}

QString deviceStatusLine(const std::optional<QString>& ownId, const std::optional<QString>& notice) {
    if (notice)
        return *notice;
    if (!ownId)
        return QStringLiteral("Connessione al server in corso…");
    return QStringLiteral("Comunica questo ID al tecnico per ricevere assistenza.");
}

QString technicianName(const IncomingRequest* request) {
    if (request && request->email)
        return *request->email;
    if (request && request->name && !request->name->isEmpty())
        return *request->name;
    return QStringLiteral("Operatore remoto");
}

QString technicianLabel(const IncomingRequest* request, const QString& peerId) {
    if (request && request->email)
        return *request->email;
    return formatId(peerId);
}

int noticeHoldMs(const QString& text, int snackBarMs) {
    return text.startsWith(QStringLiteral("Impossibile condividere lo schermo: ")) ? snackBarMs : 0;
}

// Each unit is the whole count minus what the larger unit took: 3725000000 gives 1 hour, 62 - 60 =
// 2 minutes and 3725 - 3720 = 5 seconds, shown as "1:02:05".
QString formatElapsed(qint64 d) {
    const qint64 hours = d / 3600000000LL;
    const qint64 minutes = d / 60000000LL - hours * 60;
    const qint64 seconds = d / 1000000LL - (d / 60000000LL) * 60;
    const QString mmss =
        QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    if (hours < 1)
        return mmss;
    return QStringLiteral("%1:%2").arg(hours).arg(mmss);
}

GroupedId groupTypedId(const QString& typed, int cursor) {
    QString digits;
    int digitsBefore = 0;
    for (int i = 0; i < typed.size(); ++i) {
        const QChar c = typed.at(i);
        if (c == u' ')
            continue;
        if (c < u'0' || c > u'9')
            return {typed, cursor};
        digits += c;
        if (i < cursor)
            ++digitsBefore;
    }
    QString grouped;
    for (int i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 3 == 0)
            grouped += u' ';
        grouped += digits.at(i);
    }
    // One space precedes every third digit after the first three. With 4 digits before the cursor
    // the position is 4 + 3 / 3 = 5; with 3 it stays 3, in front of the space.
    const int at = digitsBefore == 0 ? 0 : digitsBefore + (digitsBefore - 1) / 3;
    return {grouped, at};
}

} // namespace corvane
