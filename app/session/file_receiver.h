#pragma once

#include "session/file_names.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

class QObject;

namespace corvane {

class TransferRecord;
struct FileTransfer;

// The receiving half of file transfer. Each "file" starts an incoming file that takes the binary
// pieces up to its "file-end". Files are opened one at a time, in announcement order, on the
// event loop after the "file" message; pieces that arrive before their file is open are kept in
// memory and written first. A file announced while the previous one is still being opened waits
// for it, so the content of two files never mixes. Writes are plain buffered QFile writes on the
// main thread. A session takes at most `maxFiles` files; later announcements are refused with
// their pieces, and the user is told once.
class FileReceiver {
public:
    // Delayed steps run on `context`'s thread and stop with it.
    FileReceiver(TransferRecord& record, QObject* context, int maxFiles);
    ~FileReceiver();

    // Why a "file" message is malformed, or nothing when it is fine.
    static std::optional<QString> checkStart(const QJsonObject& message);

    void startIncoming(const QJsonObject& message);
    void receive(const QByteArray& bytes);
    void finishIncoming();
    // The sender gave up the file announced last ("file-abort" with its "id"): what arrived of
    // it is deleted and it fails.
    void abortIncoming(const QString& id);
    // Abandons every unfinished incoming file and deletes what was written of it.
    void failIncoming();

private:
    struct Incoming {
        std::shared_ptr<FileTransfer> transfer;
        std::unique_ptr<QFile> sink;
        QList<QByteArray> earlyChunks;
        bool ended = false;     // its "file-end" arrived
        bool abandoned = false; // failed or given up: nothing more is written
    };

    void openFront();
    void scheduleOpen();
    void completeFront();
    void abandon(Incoming& incoming);
    bool write(Incoming& incoming, const QByteArray& bytes);
    void popFront();

    TransferRecord& m_record;
    QObject* m_context;
    UniqueFileCreator m_names;
    int m_maxFiles;
    int m_announced = 0;
    bool m_refusing = false; // the file announced last was over the limit: its pieces are dropped
    // Front: the file being opened or written; back: the file announced last.
    std::deque<std::shared_ptr<Incoming>> m_files;
    bool m_openScheduled = false;
    bool m_reportedStrayPiece = false;
};

} // namespace corvane
