/*
 * Sends new local clipboard text through a callback and writes received text to the local
 * clipboard. Changes come from Qt's signal where the platform reports them and from a poll
 * elsewhere; both end in check, which compares the text with m_lastClipboard. applyRemote sets
 * that same field, which keeps a received text from being sent back. For the wire, messagesFor
 * cuts a long text into numbered parts and Assembler joins them in order.
 */
#include "session/clipboard_sync.h"

#include "core/log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMimeData>

namespace corvane {

namespace clip_wire {

QList<QJsonObject> messagesFor(const QString& text) {
    const QJsonObject whole{{QStringLiteral("t"), QStringLiteral("clip")}, {QStringLiteral("text"), text}};
    // Measured on the encoded JSON, since escapes and UTF-8 can take more bytes than the text has
    // UTF-16 units.
    if (QJsonDocument(whole).toJson(QJsonDocument::Compact).size() <= maxMessageBytes)
        return {whole};
    QStringList pieces;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype length = std::min(clipPartUnits, text.size() - at);
        // A cut between the halves of a surrogate pair would leave two pieces that are not valid
        // text. With parts of 4 units, "abc", an emoji and "d" (6 units) become pieces of 3 and 3.
        // clipPartUnits must be above 1, or a piece could shrink to nothing and the loop would not
        // advance.
        if (at + length < text.size() && text.at(at + length - 1).isHighSurrogate())
            --length;
        pieces << text.mid(at, length);
        at += length;
    }
    QList<QJsonObject> messages;
    for (qsizetype i = 0; i < pieces.size(); ++i)
        messages << QJsonObject{{QStringLiteral("t"), QStringLiteral("clip-part")},
                                {QStringLiteral("i"), i},
                                {QStringLiteral("n"), pieces.size()},
                                {QStringLiteral("text"), pieces[i]}};
    return messages;
}

void Assembler::reset() {
    m_text.clear();
    m_next = 0;
    m_count = 0;
}

// Returns the text with its last part. No value means either that more parts are due or that this
// one was refused; problem is written only on a refusal.
std::optional<QString> Assembler::add(const QJsonObject& part, QString* problem) {
    const QJsonValue i = part.value(QStringLiteral("i"));
    const QJsonValue n = part.value(QStringLiteral("n"));
    const QJsonValue text = part.value(QStringLiteral("text"));
    auto refuse = [&](const QString& why) -> std::optional<QString> {
        reset();
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (!i.isDouble() || !n.isDouble() || !text.isString())
        return refuse(QStringLiteral("a \"clip-part\" without numbers \"i\", \"n\" and a string \"text\""));
    const qint64 index = i.toInteger(-1);
    const qint64 count = n.toInteger(-1);
    // With a count of 3 the valid indexes are 0 to 2; fractions such as 1.5 are refused.
    if (count < 1 || index < 0 || index >= count || double(index) != i.toDouble() ||
        double(count) != n.toDouble())
        return refuse(QStringLiteral("a \"clip-part\" with an impossible place"));
    // Part 0 starts afresh, even over an unfinished text. After 0 of 3 only 1 of 3 may follow. A
    // refusal resets the state, so the rest of that text is refused as well until another part 0
    // comes.
    if (index == 0) {
        reset();
        m_count = count;
    } else if (index != m_next || count != m_count) {
        return refuse(QStringLiteral("a \"clip-part\" out of order"));
    }
    // Checked before appending, so the buffer never grows past the limit.
    if (m_text.size() + text.toString().size() > m_limit)
        return refuse(QStringLiteral("a clipboard text over the limit"));
    m_text += text.toString();
    m_next = index + 1;
    if (m_next < m_count)
        return std::nullopt;
    QString whole = std::move(m_text);
    reset();
    return whole;
}

} // namespace clip_wire

ClipboardSync::ClipboardSync(std::function<bool(const QString&)> send, qsizetype limit)
    : m_send(std::move(send)), m_limit(limit) {
    m_poll.setInterval(pollMs);
    QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] { check(); });
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryMs);
    QObject::connect(&m_retry, &QTimer::timeout, &m_retry, [this] { check(); });
}

ClipboardSync::~ClipboardSync() {
    stop();
}

bool ClipboardSync::available() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

bool ClipboardSync::reportsChanges() {
    // Qt's X11 backend learns of other programs' copies through XFixes, which every X server in
    // use has; macOS tells a program only when it becomes active, so there the clipboard is read.
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland")) ||
           platform == QLatin1String("windows") || platform == QLatin1String("offscreen");
}

std::optional<QString> ClipboardSync::read() {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime || !mime->hasText())
        return std::nullopt;
    return mime->text();
}

void ClipboardSync::start() {
    if (!available()) {
        log(QStringLiteral("no clipboard in this program: clipboard sync is off"));
        return;
    }
    // The text already there is the baseline, so starting the sync does not send it.
    m_lastClipboard = read();
    if (reportsChanges()) {
        // The signal also reports the X11 mouse selection, which must not be sent.
        m_watch = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &m_poll,
                                   [this](QClipboard::Mode mode) {
                                       if (mode == QClipboard::Clipboard)
                                           check();
                                   });
    } else {
        m_poll.start();
    }
}

void ClipboardSync::stop() {
    m_poll.stop();
    m_retry.stop();
    QObject::disconnect(m_watch);
}

void ClipboardSync::check() {
    const std::optional<QString> text = read();
    // No text (cleared, or an image) sends nothing; the empty text is text.
    if (!text || text == m_lastClipboard)
        return;
    if (text->size() > m_limit) {
        // Kept, so a text that can never be sent is not tried again.
        m_lastClipboard = text;
        log(QStringLiteral("clipboard text too long to send (%1 characters)").arg(text->size()));
        return;
    }
    // m_lastClipboard changes only on success, so after a failure the retry still sees the text as
    // new. The retry reads the clipboard again and sends what it holds by then.
    if (m_send(*text)) {
        m_lastClipboard = text;
        m_reportedFailure = false;
        return;
    }
    // Only the first failure in a row is logged; a success arms the message again.
    if (!std::exchange(m_reportedFailure, true))
        log(QStringLiteral("the clipboard text could not be sent; trying again"));
    m_retry.start();
}

void ClipboardSync::applyRemote(const QString& text) {
    // Set before the clipboard is written, because setText can trigger check, which must find the
    // text already known.
    m_lastClipboard = text;
    // A local text still waiting to be sent is about to be overwritten, so its retry is dropped.
    m_retry.stop();
    if (available())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

} // namespace corvane
