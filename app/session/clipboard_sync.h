#pragma once

#include <QString>
#include <QTimer>

#include <optional>

namespace corvane {

class SessionData;

// Keeps the plain-text clipboards of the two computers in step: polls this computer's clipboard
// once a second and sends new text; puts the peer's text on the clipboard without sending it
// back. Needs a QGuiApplication; without one (a program with no display) it stays idle.
class ClipboardSync {
public:
    explicit ClipboardSync(SessionData& owner);

    // The first open of the channel: what is on the clipboard now is not sent.
    void start();
    void stop();
    // Text from the peer: remembered first, so the next poll does not echo it.
    void applyRemote(const QString& text);

    static constexpr int pollMs = 1000;

private:
    void poll();
    static bool available();
    static std::optional<QString> read();

    SessionData& m_owner;
    QTimer m_timer;
    std::optional<QString> m_lastClipboard;
};

} // namespace corvane
