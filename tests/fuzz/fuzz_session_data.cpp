// The session's data channel endpoint fed with whatever a peer might send: text messages (input,
// chat, clipboard, file announcements and ends) and binary pieces, in any order, with the event
// loop turning between them. The channel has no stack behind it: its messages are emitted here as
// the stack would deliver them, and what the endpoint sends goes nowhere. An input is lines; the
// first character says what the peer does, the rest is the message:
//   t   a text message          b   a binary message
//   o   the channel opens       c   the channel closes
//   e   the event loop turns (files are opened there)
// Other lines are skipped. What must hold: received files land in the receive folder and nowhere
// else, a finished file holds exactly the bytes counted for it, a failed one leaves nothing behind,
// and chat texts are trimmed, non-empty and within the limit.
#include "session/transfer.h"
#include "webrtc/data_channel.h"
#include "webrtc/data_channel_impl.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

using namespace corvane;

namespace {

QTemporaryDir* home = nullptr;

QString receiveFolder() {
    return home->filePath(QStringLiteral("Downloads"));
}

bool heldByOther(const SessionData& data, const FileTransfer& failed) {
    for (const auto& transfer : data.transfers())
        if (transfer.get() != &failed && transfer->status != TransferStatus::failed &&
            transfer->path == failed.path)
            return true;
    return false;
}

void check(const SessionData& data) {
    const QString folder = QDir(receiveFolder()).canonicalPath();
    for (const auto& transfer : data.transfers()) {
        if (transfer->transferred < 0)
            __builtin_trap();
        if (!transfer->path)
            continue;
        const QFileInfo file(*transfer->path);
        if (QFileInfo(file.absolutePath()).canonicalFilePath() != folder)
            __builtin_trap();
        if (transfer->status == TransferStatus::done &&
            (!file.exists() || file.size() != transfer->transferred))
            __builtin_trap();
        // A failed file is deleted; a later file may take its name again.
        if (transfer->status == TransferStatus::failed && file.exists() && !heldByOther(data, *transfer))
            __builtin_trap();
    }
    for (const ChatMessage& message : data.chat()) {
        if (message.text.isEmpty() || message.text.size() > SessionData::chatLimit ||
            message.text != message.text.trimmed())
            __builtin_trap();
    }
    // Nothing is created beside the receive folder.
    const QStringList entries =
        QDir(home->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& entry : entries)
        if (entry != QLatin1String("Downloads") && entry != QLatin1String(".config") &&
            entry != QLatin1String(".cache") && entry != QLatin1String(".local"))
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    home = new QTemporaryDir();
    // Received files go to $HOME/Downloads.
    qputenv("HOME", home->path().toLocal8Bit());
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DOWNLOAD_DIR");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto impl = std::make_unique<webrtc::DataChannel::Impl>();
    impl->label = QStringLiteral("data");
    auto channel = std::make_shared<webrtc::DataChannel>(std::move(impl));
    {
        SessionData session(channel);
        std::size_t start = 0;
        while (start <= input.size()) {
            const std::size_t end = std::min(input.find('\n', start), input.size());
            const std::string_view line = input.substr(start, end - start);
            start = end + 1;
            if (line.empty())
                continue;
            const QByteArray body(line.data() + 1, static_cast<qsizetype>(line.size() - 1));
            switch (line.front()) {
            case 't':
                emit channel->textReceived(QString::fromUtf8(body));
                break;
            case 'b':
                emit channel->binaryReceived(body);
                break;
            case 'o':
                emit channel->stateChanged(webrtc::DataChannelState::open);
                break;
            case 'c':
                emit channel->stateChanged(webrtc::DataChannelState::closed);
                break;
            case 'e':
                QCoreApplication::processEvents();
                break;
            default:
                continue;
            }
            check(session);
        }
        QCoreApplication::processEvents();
        check(session);
    }
    // Events the endpoint left behind run without it, then the folder starts empty again.
    QCoreApplication::processEvents();
    QDir(receiveFolder()).removeRecursively();
    return 0;
}
