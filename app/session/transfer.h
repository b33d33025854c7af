#pragma once

#include "core/observable.h"
#include "core/one_shot.h"

#include "core/error.h"
#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace corvane {

namespace webrtc {
class DataChannel;
}

class ClipboardSync;
class FileReceiver;
class FileSender;
namespace clip_wire {
class Assembler;
}

enum class TransferStatus { running, done, failed };

// One file in one direction. Created and changed only by SessionData; screens read it.
struct FileTransfer {
    QString id;      // the "id" of the "file" message
    QString name;    // sending: the file's name; receiving: the sanitised name
    qint64 size = 0; // announced length, 0 when unknown
    bool outgoing = false;
    qint64 transferred = 0; // bytes handed to the channel / received so far
    TransferStatus status = TransferStatus::running;
    std::optional<QString> path; // receiving side: where the file is stored, once created
};

struct ChatMessage {
    QString text; // trimmed, at most chatLimit UTF-16 units
    bool mine = false;
    QDateTime time; // local time when recorded
};

// A failure of the file send loop (nobody waits for it; it is logged).
CORVANE_ERROR_CLASS(TransferError);

// Sends `message` on `channel` as one compact JSON text message; false when the channel refused it.
bool sendJsonMessage(webrtc::DataChannel& channel, const QJsonObject& message);

// What the two halves of file transfer may do with the session's record of transfers.
class TransferRecord {
public:
    // Adds a new transfer to the list and tells the listeners.
    virtual void recordTransfer(std::shared_ptr<FileTransfer> transfer) = 0;
    // Tells the listeners that a recorded transfer changed (progress, end).
    virtual void transferChanged() = 0;
    // An incoming file is complete and stored.
    virtual void fileReceived(const FileTransfer& transfer) = 0;
    // True once the endpoint was disposed: nothing more is sent or written.
    virtual bool isClosed() const = 0;
    // Something the local user should read (a bound reached, files that could not be sent).
    virtual void notice(const QString& text) = 0;

protected:
    ~TransferRecord() = default;
};

// The application's endpoint on the session's data channel, the same on both sides: input events
// (viewer to host), chat, clipboard text and files in both directions, as compact JSON text
// messages keyed "t" plus raw binary pieces between "file" and "file-end". Keeps the session's
// chat and transfers and tells its listeners when they change. Owned by the PeerSession.
class SessionData : public QObject, public ChangeNotifier, private TransferRecord {
    Q_OBJECT
public:
    static constexpr qsizetype chatLimit = 4000;    // UTF-16 code units
    static constexpr qsizetype clipLimit = 1048576; // UTF-16 code units
    static constexpr qsizetype pieceSize = 16384;   // bytes per binary message
    static constexpr qint64 pauseEvery = 1048576;   // bytes sent between back-pressure checks
    static constexpr quint64 maxBuffered = 4194304; // bytes queued in the channel before waiting
    static constexpr int bufferPollMs = 20;
    // What a peer may make this side keep: files received per session, chat messages in memory.
    static constexpr int maxIncomingFiles = 1000;
    static constexpr qsizetype maxChatKept = 1000;

    explicit SessionData(std::shared_ptr<webrtc::DataChannel> channel, QObject* parent = nullptr);
    ~SessionData() override;

    // Sent as given when the channel is open and not closed; dropped otherwise (never queued).
    void sendInput(const QJsonObject& message);
    // True when the trimmed, non-empty text was sent and recorded.
    bool sendChat(const QString& text);
    void markChatRead();
    // Host side: tells the viewer whether remote control is on ({"t":"control","on":…}), now if
    // the channel is open, else as soon as it opens, and again at every change. A peer that does
    // not know the message ignores it.
    void setControlOffered(bool on);
    // Viewer side: what the host last said about remote control; none until it says anything
    // (an older host never does). Listeners are told of every change.
    std::optional<bool> remoteControl() const { return m_remoteControl; }
    // Queues the files (paths) for sending; finishes when the loop this call started ends, at
    // once when a loop already runs (it picks them up). Files picked before the channel opens wait.
    // Each file succeeds or fails alone; the loop fails with TransferError naming the files that
    // could not be sent, after trying all of them.
    QFuture<void> sendFiles(const QStringList& paths);
    // Ends the endpoint: no more sends or notifications; an unfinished incoming file is deleted.
    void dispose();

    // Completed the first time the channel is seen open.
    OneShot opened;
    bool isOpen() const { return opened.isCompleted(); }
    bool closed() const { return m_closed; }
    const QList<std::shared_ptr<FileTransfer>>& transfers() const { return m_transfers; }
    // The newest maxChatKept messages; older ones are dropped, the oldest hundred at a time.
    const QList<ChatMessage>& chat() const { return m_chat; }
    // Messages dropped from the front of chat() so far.
    qsizetype chatDropped() const { return m_chatDropped; }
    int unread() const { return m_unread; }
    webrtc::DataChannel& dataChannel() const { return *m_channel; }

    // Hooks; an absent hook is skipped.
    std::function<void(const QJsonObject&)> onInput;
    std::function<void(const ChatMessage&)> onChat;
    std::function<void()> onClipboard;
    std::function<void(const FileTransfer&)> onFileReceived;
    // A text for the local user: a bound of the session reached, files that could not be sent.
    std::function<void(const QString&)> onNotice;

private:
    void recordTransfer(std::shared_ptr<FileTransfer> transfer) override;
    void transferChanged() override;
    void fileReceived(const FileTransfer& transfer) override;
    bool isClosed() const override { return m_closed; }
    void notice(const QString& text) override;

    // False when the channel refused the message.
    bool sendJson(const QJsonObject& object);
    void markOpen();
    void onText(const QString& text);
    void onBinary(const QByteArray& bytes);
    void receiveChat(const QJsonObject& message);
    void recordChat(ChatMessage message);
    void receiveClip(const QJsonObject& message);
    void receiveControl(const QJsonObject& message);
    void receiveClipPart(const QJsonObject& message);
    void applyClip(const QString& text);
    // False when the text is too long, the channel is not open, or it refused a message.
    bool sendClip(const QString& text);
    void notify();

    std::shared_ptr<webrtc::DataChannel> m_channel;
    bool m_closed = false;
    QList<std::shared_ptr<FileTransfer>> m_transfers;
    QList<ChatMessage> m_chat;
    qsizetype m_chatDropped = 0;
    int m_unread = 0;
    std::optional<bool> m_controlOffered;
    std::optional<bool> m_remoteControl;

    std::unique_ptr<FileSender> m_sender;
    std::unique_ptr<FileReceiver> m_receiver;
    std::unique_ptr<ClipboardSync> m_clipboard;
    std::unique_ptr<clip_wire::Assembler> m_clipParts;
};

} // namespace corvane
