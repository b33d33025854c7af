#include "session/file_sender.h"

#include "core/log.h"
#include "core/one_shot.h"
#include "session/transfer.h"
#include "webrtc/data_channel.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <chrono>

namespace corvane {

struct FileSender::Loop {
    Completer<void> done;
    std::shared_ptr<FileTransfer> transfer;
    std::unique_ptr<QFile> file;
    qint64 sinceLastPause = 0;
    QStringList failed; // names of the files of this loop that could not be sent
};

namespace {

// Names every file of the loop that failed so far: a newer notice replaces the shown one.
QString failedText(const QStringList& names) {
    return QStringLiteral("Invio non riuscito: ") + names.join(QStringLiteral(", "));
}

QString microsecondsNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return QString::number(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

} // namespace

FileSender::FileSender(TransferRecord& record, webrtc::DataChannel& channel, OneShot& opened,
                       QObject* context)
    : m_record(record), m_channel(channel), m_opened(opened), m_context(context) {}

FileSender::~FileSender() = default;

QFuture<void> FileSender::send(const QStringList& paths) {
    m_queue.append(paths);
    if (m_sending)
        return QtFuture::makeReadyFuture(); // the running loop reaches them
    auto loop = std::make_shared<Loop>();
    if (m_record.isClosed()) {
        loop->done.finish();
        return loop->done.future();
    }
    m_sending = true;
    m_waiting = loop;
    m_opened.whenCompleted([this] {
        // Started on the next turn of the event loop, not inside the channel's open handler.
        QTimer::singleShot(0, m_context, [this] {
            if (auto waiting = std::exchange(m_waiting, nullptr))
                run(waiting);
        });
    });
    return loop->done.future();
}

void FileSender::cancelWaiting() {
    if (auto waiting = std::exchange(m_waiting, nullptr)) {
        m_sending = false;
        waiting->done.finish();
    }
}

void FileSender::run(std::shared_ptr<Loop> loop) {
    if (m_queue.isEmpty() || m_record.isClosed()) {
        m_sending = false;
        if (loop->failed.isEmpty())
            loop->done.finish();
        else
            loop->done.fail(std::make_exception_ptr(TransferError(failedText(loop->failed))));
        return;
    }
    const QString path = m_queue.takeFirst();
    const QFileInfo info(path);

    auto transfer = std::make_shared<FileTransfer>();
    transfer->id = microsecondsNow();
    transfer->name = info.fileName();
    transfer->size = info.isFile() ? info.size() : 0;
    transfer->outgoing = true;
    transfer->status = TransferStatus::running;
    m_record.recordTransfer(transfer);
    loop->transfer = transfer;
    loop->sinceLastPause = 0;

    // Opened before the peer hears of it: a file that cannot be read is announced to nobody.
    loop->file = std::make_unique<QFile>(path);
    if (!info.isFile() || !loop->file->open(QIODevice::ReadOnly)) {
        finishFile(loop, info.exists() ? loop->file->errorString() : QStringLiteral("no such file"),
                   Announced::no);
        return;
    }
    sendJsonMessage(m_channel, {{QStringLiteral("t"), QStringLiteral("file")},
                                {QStringLiteral("id"), transfer->id},
                                {QStringLiteral("name"), transfer->name},
                                {QStringLiteral("size"), static_cast<double>(transfer->size)}});
    sendPieces(loop);
}

void FileSender::sendPieces(std::shared_ptr<Loop> loop) {
    FileTransfer& transfer = *loop->transfer;
    // At most one pause interval per turn of the event loop, then the buffer check yields.
    for (;;) {
        if (m_record.isClosed()) {
            finishFile(loop, QStringLiteral("sessione chiusa"), Announced::yes);
            return;
        }
        const QByteArray piece = loop->file->read(SessionData::pieceSize);
        if (piece.isEmpty()) {
            if (loop->file->error() != QFileDevice::NoError) {
                finishFile(loop, loop->file->errorString(), Announced::yes);
                return;
            }
            sendJsonMessage(m_channel, {{QStringLiteral("t"), QStringLiteral("file-end")},
                                        {QStringLiteral("id"), transfer.id}});
            finishFile(loop, QString(), Announced::yes);
            return;
        }
        if (!m_channel.sendBinary(piece)) {
            finishFile(loop, QStringLiteral("the channel refused a piece"), Announced::yes);
            return;
        }
        transfer.transferred += piece.size();
        loop->sinceLastPause += piece.size();
        if (loop->sinceLastPause >= SessionData::pauseEvery) {
            m_record.transferChanged();
            waitForBuffer(loop);
            return;
        }
    }
}

void FileSender::waitForBuffer(std::shared_ptr<Loop> loop) {
    if (m_record.isClosed() || m_channel.bufferedAmount() <= SessionData::maxBuffered) {
        loop->sinceLastPause = 0;
        QTimer::singleShot(0, m_context, [this, loop] { sendPieces(loop); });
        return;
    }
    QTimer::singleShot(SessionData::bufferPollMs, m_context, [this, loop] { waitForBuffer(loop); });
}

void FileSender::finishFile(std::shared_ptr<Loop> loop, const QString& failure, Announced announced) {
    loop->file.reset();
    FileTransfer& transfer = *loop->transfer;
    transfer.status = failure.isEmpty() ? TransferStatus::done : TransferStatus::failed;
    if (!failure.isEmpty()) {
        log(QStringLiteral("sending a file failed: %1").arg(failure));
        // The receiver would otherwise keep an open, empty or partial file until the next one
        // comes. A closed session needs no word: the peer sees the channel close.
        if (announced == Announced::yes && !m_record.isClosed())
            sendJsonMessage(m_channel, {{QStringLiteral("t"), QStringLiteral("file-abort")},
                                        {QStringLiteral("id"), transfer.id}});
        if (!m_record.isClosed()) {
            loop->failed << transfer.name;
            m_record.notice(failedText(loop->failed));
        }
    }
    m_record.transferChanged();
    loop->transfer.reset();
    // The next queued file, on the next turn of the event loop.
    QTimer::singleShot(0, m_context, [this, loop] { run(loop); });
}

} // namespace corvane
