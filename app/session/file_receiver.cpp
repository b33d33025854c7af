/*
 * Queues announced incoming files and turns their binary pieces into finished files on disk,
 * reporting progress and outcome to the transfer record. Announcements and pieces act on the back
 * of the queue, while opening and completing act on the front, so every file behind the front
 * waits without a sink. A zero-delay timer opens the front file, writes what gathered in memory
 * and completes it if its end has already come. Failing takes two steps: abandon() marks the entry
 * and deletes its partial file, then popFront() drops marked entries from the front and schedules
 * the next opening.
 */
#include "session/file_receiver.h"

#include "core/log.h"
#include "core/platform.h"
#include "session/file_names.h"
#include "session/transfer.h"

#include <QJsonValue>
#include <QTimer>

#include <cmath>
#include <stdexcept>

namespace corvane {

namespace {

constexpr qint64 progressStep = 1048576;

// JSON numbers are doubles: 3.0 passes and 3.5 does not. The bound is 2^53, up to which a double
// holds every integer exactly, so the later conversion to qint64 loses nothing.
bool isInteger(const QJsonValue& value) {
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::trunc(number) == number && std::abs(number) <= 9007199254740992.0;
}

} // namespace

FileReceiver::FileReceiver(TransferRecord& record, QObject* context, int maxFiles)
    : m_record(record), m_context(context), m_maxFiles(maxFiles) {}

FileReceiver::~FileReceiver() = default;

std::optional<QString> FileReceiver::checkStart(const QJsonObject& message) {
    if (!message.value(QStringLiteral("id")).isString())
        return QStringLiteral("no string \"id\"");
    const QJsonValue name = message.value(QStringLiteral("name"));
    if (!name.isUndefined() && !name.isString())
        return QStringLiteral("\"name\" is not a string");
    const QJsonValue size = message.value(QStringLiteral("size"));
    if (!size.isUndefined() && !isInteger(size))
        return QStringLiteral("\"size\" is not an integer");
    return std::nullopt;
}

void FileReceiver::startIncoming(const QJsonObject& message) {
    // A file whose "file-end" never came is over: its sender gave up on it (a read or send
    // failure sends no "file-end"), so what arrived of it is incomplete.
    if (!m_files.empty() && !m_files.back()->ended) {
        abandon(*m_files.back());
        popFront();
    }
    m_reportedStrayPiece = false;
    // Every announcement costs a file on disk and a record in memory, for about 70 bytes of a
    // peer's messages: a session's share of both is bounded.
    m_refusing = m_announced >= m_maxFiles;
    if (m_refusing) {
        if (m_announced == m_maxFiles) {
            // Moves the count past the limit so the equality test holds once: with a limit of 3,
            // the fourth announcement sees 3 and gives the notice, the fifth sees 4 and is refused
            // silently.
            ++m_announced; // told once
            m_record.notice(QStringLiteral("Raggiunto il limite di %1 file ricevuti in questa sessione: "
                                           "i file successivi non vengono salvati")
                                .arg(m_maxFiles));
        }
        return;
    }
    ++m_announced;

    auto transfer = std::make_shared<FileTransfer>();
    transfer->id = message.value(QStringLiteral("id")).toString();
    transfer->name = safeName(message.value(QStringLiteral("name")).toString(QStringLiteral("file")));
    transfer->size = static_cast<qint64>(message.value(QStringLiteral("size")).toDouble(0));
    transfer->outgoing = false;
    transfer->status = TransferStatus::running;
    // Recorded before the file exists on disk, so a failure to create it still shows up as a
    // failed transfer.
    m_record.recordTransfer(transfer);

    auto incoming = std::make_shared<Incoming>();
    incoming->transfer = transfer;
    m_files.push_back(incoming);
    scheduleOpen();
}

void FileReceiver::scheduleOpen() {
    if (m_openScheduled || m_files.empty())
        return;
    m_openScheduled = true;
    // Opened on the next turn of the event loop, so the "file" handler stays short; pieces that
    // arrive meanwhile wait in earlyChunks.
    QTimer::singleShot(0, m_context, [this] {
        // Cleared before opening: openFront() may reach scheduleOpen() again, which would return
        // at once with the flag still set and leave the next file waiting.
        m_openScheduled = false;
        openFront();
    });
}

void FileReceiver::openFront() {
    while (!m_files.empty() && m_files.front()->abandoned)
        m_files.pop_front();
    if (m_files.empty() || m_record.isClosed() || m_files.front()->sink)
        return;
    auto incoming = m_files.front();
    FileTransfer& transfer = *incoming->transfer;
    try {
        const QString folder = receiveDirectory();
        QString error;
        auto file = m_names.create(folder, transfer.name, &error);
        if (!file)
            throw std::runtime_error(error.toStdString());
        transfer.path = file->fileName();
        incoming->sink = std::move(file);
    } catch (const std::exception& e) {
        log(QStringLiteral("a received file could not be created: %1").arg(QString::fromStdString(e.what())));
        transfer.status = TransferStatus::failed;
        // Nothing is on disk yet, so the entry is only marked and dropped. Pieces of it that still
        // arrive find no open entry in receive() and are ignored.
        incoming->abandoned = true;
        incoming->earlyChunks.clear();
        m_record.transferChanged();
        popFront();
        return;
    }
    // Taken out of the entry first, because a failed write() calls abandon(), which clears
    // earlyChunks and would empty the list during the loop. These bytes were already counted in
    // receive().
    const QList<QByteArray> early = std::exchange(incoming->earlyChunks, {});
    for (const QByteArray& chunk : early) {
        if (!write(*incoming, chunk))
            break;
    }
    if (incoming->abandoned) {
        popFront();
        return;
    }
    if (incoming->ended)
        completeFront();
}

void FileReceiver::receive(const QByteArray& bytes) {
    if (m_refusing)
        return;
    if (m_files.empty() || m_files.back()->ended || m_files.back()->abandoned) {
        if (!m_reportedStrayPiece)
            log(QStringLiteral("data channel: binary data outside a file ignored"));
        m_reportedStrayPiece = true;
        return;
    }
    Incoming& incoming = *m_files.back();
    FileTransfer& transfer = *incoming.transfer;
    if (incoming.sink) {
        if (!write(incoming, bytes)) {
            // May destroy the entry that `incoming` and `transfer` refer to, so neither is touched
            // afterwards.
            popFront();
            return;
        }
    } else {
        incoming.earlyChunks.append(bytes);
    }
    transfer.transferred += bytes.size();
    // True when this piece reached or crossed a multiple of progressStep. With 16,384-byte pieces,
    // going from 1,040,000 to 1,056,384 leaves a remainder of 7,808, so it reports; the next
    // remainder, 24,192, does not.
    if (transfer.transferred % progressStep < bytes.size())
        m_record.transferChanged();
}

// Needs an open sink. A short write counts as failure; the entry is then abandoned and its sink
// gone, and the caller must still call popFront().
bool FileReceiver::write(Incoming& incoming, const QByteArray& bytes) {
    if (incoming.sink->write(bytes) == bytes.size())
        return true;
    log(QStringLiteral("writing a received file failed: %1").arg(incoming.sink->errorString()));
    abandon(incoming);
    return false;
}

void FileReceiver::finishIncoming() {
    // This end belongs to a refused file, which has no queue entry. Clearing the flag ends the
    // silent dropping of pieces.
    if (std::exchange(m_refusing, false))
        return;
    if (m_files.empty() || m_files.back()->ended)
        return; // no file being received
    auto incoming = m_files.back();
    incoming->ended = true;
    if (incoming->abandoned)
        return;
    // A file still waiting to be opened is finished once it is open.
    if (incoming == m_files.front() && incoming->sink)
        completeFront();
}

void FileReceiver::abortIncoming(const QString& id) {
    if (std::exchange(m_refusing, false))
        return;
    if (m_files.empty() || m_files.back()->ended || m_files.back()->transfer->id != id) {
        log(QStringLiteral("data channel: \"file-abort\" for no file being received ignored"));
        return;
    }
    abandon(*m_files.back());
    // If an earlier file is still at the front, the aborted one stays queued, marked, until its
    // turn comes.
    popFront();
}

void FileReceiver::completeFront() {
    auto incoming = m_files.front();
    FileTransfer& transfer = *incoming->transfer;
    std::unique_ptr<QFile> sink = std::move(incoming->sink);
    // Write errors of buffered data only show at the flush.
    const bool flushed = sink->flush();
    sink->close();
    if (!flushed || sink->error() != QFileDevice::NoError) {
        log(QStringLiteral("writing a received file failed: %1").arg(sink->errorString()));
        // Put back so that abandon() can find the partial file and delete it.
        incoming->sink = std::move(sink);
        abandon(*incoming);
        popFront();
        return;
    }
    // Removed before the record is told, so its handlers run with the file closed and out of the
    // queue. The local shared pointer keeps `transfer` valid.
    m_files.pop_front();
    transfer.status = TransferStatus::done;
    m_record.transferChanged();
    m_record.fileReceived(transfer);
    scheduleOpen();
}

// Leaves the queue itself alone, which lets failIncoming() call it while iterating. A repeated
// call does nothing, so the record is not notified twice.
void FileReceiver::abandon(Incoming& incoming) {
    if (incoming.abandoned)
        return;
    incoming.abandoned = true;
    incoming.earlyChunks.clear();
    if (incoming.transfer->status == TransferStatus::running)
        incoming.transfer->status = TransferStatus::failed;
    if (auto sink = std::move(incoming.sink)) {
        sink->close();
        // Best effort: a partial file is worth nothing.
        QFile::remove(sink->fileName());
    }
    m_record.transferChanged();
}

void FileReceiver::popFront() {
    while (!m_files.empty() && m_files.front()->abandoned)
        m_files.pop_front();
    scheduleOpen();
}

void FileReceiver::failIncoming() {
    // Files not opened yet are never created: the open step skips abandoned files.
    for (auto& incoming : m_files)
        abandon(*incoming);
    // An opening that is still scheduled finds the queue empty and returns.
    m_files.clear();
}

} // namespace corvane
