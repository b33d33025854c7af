#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace corvane {

// How a clipboard text travels. One "clip" message when it fits in one data-channel message (the
// stack takes at most 65,536 bytes); otherwise a run of "clip-part" messages
// {"t":"clip-part","i":k,"n":count,"text":piece}, in order, each piece at most clipPartUnits
// UTF-16 code units and never split inside a surrogate pair. A peer that does not know parts
// ignores them, as it ignores any unknown type.
namespace clip_wire {

inline constexpr qsizetype maxMessageBytes = 65536;
// Even at six bytes per code unit (a control character escaped as \u00XX) a piece fits.
inline constexpr qsizetype clipPartUnits = 8192;

// The messages that carry `text`, ready to send in order.
QList<QJsonObject> messagesFor(const QString& text);

// Puts a text sent in parts back together. A part out of order, of another count, or beyond
// `limit` code units in all drops what was gathered.
class Assembler {
public:
    explicit Assembler(qsizetype limit) : m_limit(limit) {}
    // The whole text once its last part arrived; none otherwise. Why a part was refused goes to
    // `problem`.
    std::optional<QString> add(const QJsonObject& part, QString* problem);

private:
    void reset();
    qsizetype m_limit;
    QString m_text;
    qint64 m_next = 0;
    qint64 m_count = 0;
};

} // namespace clip_wire

// Keeps the plain-text clipboards of the two computers in step: sends this computer's new text
// through `send` and puts the peer's text on the clipboard without sending it back. Where the
// platform reports clipboard changes (X11 through XFixes, Wayland, Windows) it waits for them;
// elsewhere it reads the clipboard once a second. A text that `send` could not hand over is
// tried again every second while it is still on the clipboard. Needs a QGuiApplication; without
// one (a program with no display) it stays idle.
class ClipboardSync {
public:
    // `send` returns false when the text could not be handed to the channel.
    ClipboardSync(std::function<bool(const QString&)> send, qsizetype limit);
    ~ClipboardSync();

    // The first open of the channel: what is on the clipboard now is not sent.
    void start();
    void stop();
    // Text from the peer: remembered first, so it is not echoed.
    void applyRemote(const QString& text);

    static constexpr int pollMs = 1000;
    static constexpr int retryMs = 1000;

private:
    void check();
    static bool available();
    static bool reportsChanges();
    static std::optional<QString> read();

    std::function<bool(const QString&)> m_send;
    qsizetype m_limit;
    QTimer m_poll;
    QTimer m_retry;
    QMetaObject::Connection m_watch;
    // The text the peer has (sent or received), or a text too long to send: not sent again.
    std::optional<QString> m_lastClipboard;
    bool m_reportedFailure = false;
};

} // namespace corvane
