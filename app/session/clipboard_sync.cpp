#include "session/clipboard_sync.h"

#include "core/log.h"
#include "session/transfer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace corvane {

ClipboardSync::ClipboardSync(SessionData& owner) : m_owner(owner) {
    m_timer.setInterval(pollMs);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { poll(); });
}

bool ClipboardSync::available() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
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
    m_lastClipboard = read();
    m_timer.start();
}

void ClipboardSync::stop() {
    m_timer.stop();
}

void ClipboardSync::poll() {
    const std::optional<QString> text = read();
    // No text (cleared, or an image) sends nothing; the empty text is text.
    if (!text || text == m_lastClipboard)
        return;
    // Remembered even when too long to send, so it is not retried every second.
    m_lastClipboard = text;
    m_owner.sendClip(*text);
}

void ClipboardSync::applyRemote(const QString& text) {
    m_lastClipboard = text;
    if (available())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

} // namespace corvane
