/*
 * Runs chat, clipboard, remote input, control offers and files over one data channel. Incoming
 * text is JSON, routed in onText() by its "t" field; incoming binary goes to the file receiver.
 * FileSender and FileReceiver report back through the transfer methods here, which keep the list
 * and notify listeners. markOpen() starts what needs an open channel, and dispose() sets m_closed,
 * after which incoming messages, notifications and notices are dropped.
 */
#include "session/transfer.h"

#include "core/log.h"
#include "session/clipboard_sync.h"
#include "session/file_receiver.h"
#include "session/file_sender.h"
#include "webrtc/data_channel.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace corvane {

namespace {

// Messages of these types go to onInput whole. Their other fields are not checked here, so the
// handler gets the peer's values as they came.
bool isInputType(const QString& type) {
    return type == QLatin1String("mm") || type == QLatin1String("mb") || type == QLatin1String("ms") ||
           type == QLatin1String("k") || type == QLatin1String("tx");
}

// The content is never logged: chat and clipboard texts are the users' own.
void reportIgnored(const QString& what) {
    log(QStringLiteral("data channel: %1 ignored").arg(what));
}

} // namespace

SessionData::SessionData(std::shared_ptr<webrtc::DataChannel> channel, QObject* parent)
    : QObject(parent), m_channel(std::move(channel)) {
    // The helpers are built before the signals are connected, because the handlers below use them
    // at once.
    m_sender = std::make_unique<FileSender>(static_cast<TransferRecord&>(*this), *m_channel, opened, this);
    m_receiver = std::make_unique<FileReceiver>(static_cast<TransferRecord&>(*this), this, maxIncomingFiles);
    m_clipboard =
        std::make_unique<ClipboardSync>([this](const QString& text) { return sendClip(text); }, clipLimit);
    m_clipParts = std::make_unique<clip_wire::Assembler>(clipLimit);
    connect(m_channel.get(), &webrtc::DataChannel::stateChanged, this,
            [this](webrtc::DataChannelState state) {
                // Once the channel is closed no further pieces can arrive, so a file still being
                // received is ended as failed.
                if (state == webrtc::DataChannelState::open)
                    markOpen();
                else if (state == webrtc::DataChannelState::closed)
                    m_receiver->failIncoming();
            });
    connect(m_channel.get(), &webrtc::DataChannel::textReceived, this, &SessionData::onText);
    connect(m_channel.get(), &webrtc::DataChannel::binaryReceived, this, &SessionData::onBinary);
    // The viewer gets the host's channel already open.
    if (m_channel->state() == webrtc::DataChannelState::open)
        markOpen();
}

SessionData::~SessionData() {
    dispose();
}

void SessionData::dispose() {
    if (m_closed)
        return;
    // Set first, so that whatever the steps below report through notify() or notice() no longer
    // reaches the owner. It also makes the later call from the destructor harmless.
    m_closed = true;
    m_clipboard->stop();
    m_receiver->failIncoming();
    removeAllListeners();
    // The channel is shared and may outlive this object, so it is detached here, though not
    // closed.
    QObject::disconnect(m_channel.get(), nullptr, this, nullptr);
    m_sender->cancelWaiting();
}

void SessionData::markOpen() {
    // Both the state signal and the constructor can get here. complete() returns false when
    // `opened` was completed before, so the clipboard starts only once.
    if (!opened.complete())
        return;
    m_clipboard->start();
    // Catches up on an offer made too early: setControlOffered(true) before opening only stores
    // the value, and {"t":"control","on":true} goes out here. When nothing was ever set, nothing
    // is sent.
    if (m_controlOffered)
        setControlOffered(*m_controlOffered);
}

void SessionData::setControlOffered(bool on) {
    m_controlOffered = on;
    if (isOpen() && !m_closed)
        sendJson({{QStringLiteral("t"), QStringLiteral("control")}, {QStringLiteral("on"), on}});
}

void SessionData::receiveControl(const QJsonObject& message) {
    const QJsonValue on = message.value(QStringLiteral("on"));
    if (!on.isBool()) {
        reportIgnored(QStringLiteral("a \"control\" message without a boolean \"on\""));
        return;
    }
    // Listeners hear only of a change; a repeated value stops here.
    if (m_remoteControl == on.toBool())
        return;
    m_remoteControl = on.toBool();
    notify();
}

void SessionData::notify() {
    if (!m_closed)
        notifyListeners();
}

// The transfer object is shared: its creator goes on updating it and calls transferChanged() so
// that views read it again.
void SessionData::recordTransfer(std::shared_ptr<FileTransfer> transfer) {
    m_transfers.append(std::move(transfer));
    notify();
}

void SessionData::transferChanged() {
    notify();
}

void SessionData::fileReceived(const FileTransfer& transfer) {
    if (onFileReceived)
        onFileReceived(transfer);
}

void SessionData::notice(const QString& text) {
    if (!m_closed && onNotice)
        onNotice(text);
}

QFuture<void> SessionData::sendFiles(const QStringList& paths) {
    return m_sender->send(paths);
}

// Returns what the channel says about accepting the text. Takes the channel as a parameter, so
// code that holds no SessionData can use it.
bool sendJsonMessage(webrtc::DataChannel& channel, const QJsonObject& message) {
    return channel.sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

bool SessionData::sendJson(const QJsonObject& object) {
    return sendJsonMessage(*m_channel, object);
}

void SessionData::sendInput(const QJsonObject& message) {
    // Input that cannot go out now is dropped, not queued: replayed later, it would act on a
    // screen that has moved on.
    if (!isOpen() || m_closed)
        return;
    sendJson(message);
}

// False means that nothing was sent or recorded, so the caller can keep the text. The recorded
// copy is the trimmed and cut one, so this side's list shows what the peer was sent. chatLimit
// counts UTF-16 units, as QString does.
bool SessionData::sendChat(const QString& text) {
    QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !isOpen() || m_closed)
        return false;
    if (trimmed.size() > chatLimit)
        trimmed.truncate(chatLimit);
    sendJson({{QStringLiteral("t"), QStringLiteral("chat")}, {QStringLiteral("s"), trimmed}});
    recordChat(ChatMessage{trimmed, true, QDateTime::currentDateTime()});
    notify();
    return true;
}

void SessionData::recordChat(ChatMessage message) {
    m_chat.append(std::move(message));
    if (m_chat.size() <= maxChatKept)
        return;
    // A hundred at a time, so the list's length changes with every message and views that
    // follow its length see the drop.
    const qsizetype drop = std::min<qsizetype>(100, m_chat.size() - 1);
    m_chat.remove(0, drop);
    // The user is told at the first removal only.
    if (m_chatDropped == 0)
        notice(QStringLiteral("La chat conserva solo gli ultimi %1 messaggi: i più vecchi sono stati rimossi")
                   .arg(maxChatKept));
    // Added to a list index, this total gives the message's place in the whole chat: with 200
    // dropped, index 5 is number 205, counted from 0.
    m_chatDropped += drop;
}

void SessionData::markChatRead() {
    if (m_unread == 0)
        return;
    m_unread = 0;
    notify();
}

bool SessionData::sendClip(const QString& text) {
    // A text over the limit is refused whole, not cut, since half a clipboard would be misleading.
    if (text.size() > clipLimit || !isOpen() || m_closed)
        return false;
    // A long text may take several messages. The first one that cannot be sent ends the attempt.
    for (const QJsonObject& message : clip_wire::messagesFor(text))
        if (!sendJson(message))
            return false;
    return true;
}

void SessionData::onText(const QString& text) {
    if (m_closed)
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Bad input is logged without its content and dropped; the channel stays in use.
    if (error.error != QJsonParseError::NoError) {
        reportIgnored(QStringLiteral("a text message that is not JSON"));
        return;
    }
    if (!document.isObject()) {
        reportIgnored(QStringLiteral("a JSON message that is not an object"));
        return;
    }
    const QJsonObject message = document.object();
    const QJsonValue typeValue = message.value(QStringLiteral("t"));
    if (!typeValue.isString())
        return; // no type: not a message of ours
    const QString type = typeValue.toString();
    if (isInputType(type)) {
        if (onInput)
            onInput(message);
    } else if (type == QLatin1String("chat")) {
        receiveChat(message);
    } else if (type == QLatin1String("clip")) {
        receiveClip(message);
    } else if (type == QLatin1String("clip-part")) {
        receiveClipPart(message);
    } else if (type == QLatin1String("control")) {
        receiveControl(message);
    } else if (type == QLatin1String("file")) {
        // Checked before the receiver sees it, so startIncoming() works only on messages that
        // passed.
        if (auto problem = FileReceiver::checkStart(message)) {
            reportIgnored(QStringLiteral("a malformed \"file\" message (%1)").arg(*problem));
            return;
        }
        m_receiver->startIncoming(message);
    } else if (type == QLatin1String("file-end")) {
        if (!message.value(QStringLiteral("id")).isString()) {
            reportIgnored(QStringLiteral("a \"file-end\" message without a string \"id\""));
            return;
        }
        // The id must be present but is not passed on: files come one after the other on an
        // ordered channel, so the end belongs to the file being received. An abort below does pass
        // its id.
        m_receiver->finishIncoming();
    } else if (type == QLatin1String("file-abort")) {
        const QJsonValue id = message.value(QStringLiteral("id"));
        if (!id.isString()) {
            reportIgnored(QStringLiteral("a \"file-abort\" message without a string \"id\""));
            return;
        }
        m_receiver->abortIncoming(id.toString());
    }
}

void SessionData::onBinary(const QByteArray& bytes) {
    if (!m_closed)
        m_receiver->receive(bytes);
}

void SessionData::receiveChat(const QJsonObject& message) {
    const QJsonValue s = message.value(QStringLiteral("s"));
    // A missing or null "s" counts as empty text and is dropped without a log entry; only a value
    // of another type is reported.
    if (!s.isString() && !s.isNull() && !s.isUndefined()) {
        reportIgnored(QStringLiteral("a \"chat\" message whose \"s\" is not a string"));
        return;
    }
    QString text = s.toString().trimmed();
    if (text.isEmpty())
        return;
    // The limit is applied to incoming text too, whatever the sender did.
    if (text.size() > chatLimit)
        text.truncate(chatLimit);
    recordChat(ChatMessage{text, false, QDateTime::currentDateTime()});
    // Raised before notify(), so listeners see the new message and the new count together.
    ++m_unread;
    notify();
    if (onChat)
        onChat(m_chat.last());
}

void SessionData::receiveClip(const QJsonObject& message) {
    const QJsonValue text = message.value(QStringLiteral("text"));
    if (!text.isString()) {
        reportIgnored(QStringLiteral("a \"clip\" message without a string \"text\""));
        return;
    }
    applyClip(text.toString());
}

void SessionData::receiveClipPart(const QJsonObject& message) {
    QString problem;
    // The assembler returns a text only when it is complete. No text and no problem means that
    // more parts are awaited.
    if (const auto text = m_clipParts->add(message, &problem))
        applyClip(*text);
    else if (!problem.isEmpty())
        reportIgnored(problem);
}

// Whole and assembled texts meet here. The clipboard is handed the text before onClipboard tells
// the owner about it.
void SessionData::applyClip(const QString& text) {
    m_clipboard->applyRemote(text);
    if (onClipboard)
        onClipboard();
}

} // namespace corvane
