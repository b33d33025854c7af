/*
 * Drives SessionData through its public calls over a connected channel pair and checks what
 * reaches the other end, the download folder and the clipboard. Most tests pair one SessionData
 * with a raw channel end, so they can send malformed or badly ordered messages and read exactly
 * what was sent back; the others put a SessionData on both ends. Delivery is asynchronous, so
 * tests poll for the expected state. To show that something was ignored they send a chat message
 * after it as a marker, or wait a fixed time. The clipboard and the download folder are shared by
 * the tests, and the folder is emptied before each one.
 */
#include "channel_pair.h"
#include "support/futures.h"

#include "core/platform.h"
#include "session/clipboard_sync.h"
#include "session/transfer.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;
using namespace corvane::test;

namespace {

// QVERIFY returns only from the function it stands in, so a refused send marks the test as failed
// but the caller carries on with its next statement. The same holds for sendRawFile.
void sendRaw(webrtc::DataChannel& channel, const QJsonObject& object) {
    QVERIFY(channel.sendText(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact))));
}

// Content that shows misplaced or repeated pieces: every 4-byte word holds its own offset.
QByteArray patterned(qint64 size, quint32 salt = 0) {
    // The buffer starts uninitialized because the loop writes each byte. Word i/4 is multiplied,
    // salted and stored low byte first: with salt 0, bytes 4 to 7 hold 2654435761 = 0x9E3779B1 as
    // B1 79 37 9E. Different salts give files of one test different content, so bytes that land in
    // the wrong file show up too.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(((i / 4) * 2654435761u + salt) >> ((i % 4) * 8));
    return bytes;
}

// Sends a whole file the way a peer does, pieces in one burst.
void sendRawFile(webrtc::DataChannel& channel, const QJsonObject& header, const QByteArray& content,
                 qsizetype piece = SessionData::pieceSize, bool end = true) {
    // The caller's header supplies id, name and size, and any of them may be left out to test the
    // defaults. Empty content sends no binary message at all, only the two texts. With end set to
    // false the file stays open on the receiving side, which the abandon, abort and close tests
    // need.
    QJsonObject file = header;
    file.insert(QStringLiteral("t"), QStringLiteral("file"));
    sendRaw(channel, file);
    for (qsizetype at = 0; at < content.size(); at += piece)
        QVERIFY(channel.sendBinary(content.mid(at, piece)));
    if (end)
        sendRaw(channel, {{QStringLiteral("t"), QStringLiteral("file-end")},
                          {QStringLiteral("id"), header.value("id")}});
}

// The marker text keeps a file that cannot be opened apart from an empty one, which matters where
// a test expects a stored file of zero bytes.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Returns an empty path if the file could not be opened or was written short. The QFile is closed,
// and so flushed, when the function returns, so the content is on disk before the caller hands the
// path to sendFiles.
QString writeTemp(QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return path;
}

// A SessionData on the viewer's end (announced open), a raw channel end on the other side that
// the test speaks through, and a recorder of what the SessionData sends.
struct ViewerFixture {
    // Members are destroyed in reverse order: the subscription first, then the recorder and the
    // SessionData, and the channel pair last, so the channel outlasts what was built on it.
    ChannelPair pair;
    std::shared_ptr<SessionData> data;
    std::unique_ptr<ChannelRecorder> sent; // what `data` sent, as the raw end saw it
    int notifications = 0;
    Subscription listening;

    // The recorder is attached before connecting, so nothing sent right at the open is missed. The
    // listener is added in the same callback that creates the SessionData, so the notification
    // count starts from its first change. The lambdas capture this, so the fixture has to stay
    // where it is after start. A false result means no connection or a channel that is not open
    // yet, and the test must stop there.
    bool start() {
        sent = std::make_unique<ChannelRecorder>(*pair.offererChannel);
        if (!pair.connect([this](std::shared_ptr<webrtc::DataChannel> channel) {
                data = std::make_shared<SessionData>(channel);
                listening = data->addListener([this] { ++notifications; });
            }))
            return false;
        return data && data->isOpen();
    }
    webrtc::DataChannel& raw() { return *pair.offererChannel; }
};

// SessionData on both ends of a real channel: `sender` on the offerer's end, `receiver` on the
// answerer's, each with the notices it gave.
struct PairFixture {
    ChannelPair pair;
    std::shared_ptr<SessionData> sender;
    std::shared_ptr<SessionData> receiver;
    QStringList senderNotices;
    QStringList receiverNotices;

    // The sender is built on a channel that is not connected yet, while the receiver is built when
    // its channel is announced. Both notice hooks are set before any test traffic, so the lists
    // hold the notices from the start.
    bool start() {
        sender = std::make_shared<SessionData>(pair.offererChannel);
        sender->onNotice = [this](const QString& text) { senderNotices << text; };
        if (!pair.connect([this](std::shared_ptr<webrtc::DataChannel> channel) {
                receiver = std::make_shared<SessionData>(channel);
                receiver->onNotice = [this](const QString& text) { receiverNotices << text; };
            }))
            return false;
        return receiver && receiver->isOpen();
    }
};

// Gives one "name:status" entry per transfer in the order of transfers(), for example
// "one.txt:done", so one comparison checks names, results, order and count together.
QStringList statuses(const SessionData& data) {
    QStringList result;
    for (const auto& t : data.transfers())
        result << t->name + QLatin1Char(':') +
                      (t->status == TransferStatus::done     ? QStringLiteral("done")
                       : t->status == TransferStatus::failed ? QStringLiteral("failed")
                                                             : QStringLiteral("running"));
    return result;
}

} // namespace

// Each private slot is run by Qt Test as a test of its own, except init and the slots ending in
// _data, which supply the rows for the slot with the same name before that ending.
class TestSessionData : public QObject {
    Q_OBJECT
    QString downloads;

private slots:
    // Qt Test calls this before each test function and before each row of a data-driven one. The
    // tests compare whole folder listings and exact names such as "report (1).pdf", so a file left
    // by an earlier test would change their results.
    void init() {
        downloads = receiveDirectory();
        QDir dir(downloads);
        dir.removeRecursively();
        QDir().mkpath(downloads);
    }

    void inputAndChatWaitForOpenButFilesDo() {
        // The SessionData is created before the pair connects, to cover the time in which calls
        // are made on a channel that is not open. Input and chat made then are lost or refused,
        // while a file pick is kept and sent later.
        ChannelPair pair;
        auto data = std::make_shared<SessionData>(pair.offererChannel);
        QVERIFY(!data->isOpen());
        QTemporaryDir temp;
        const QByteArray content = patterned(100000);
        const QString path = writeTemp(temp, QStringLiteral("early.bin"), content);

        data->sendInput({{"t", "mm"}, {"x", 0.1}, {"y", 0.2}}); // dropped, not queued
        QVERIFY(!data->sendChat(QStringLiteral("too early")));
        const QFuture<void> sending = data->sendFiles({path}); // waits for the open

        std::unique_ptr<ChannelRecorder> received;
        QVERIFY(pair.connect([&](std::shared_ptr<webrtc::DataChannel> channel) {
            received = std::make_unique<ChannelRecorder>(*channel);
        }));
        QTRY_VERIFY(data->isOpen());
        data->sendInput({{"t", "mm"}, {"x", 0.25}, {"y", 0.75}});
        QVERIFY(settle(sending, 20000));
        QCOMPARE(failureText(sending), QString());
        // The sending future ends when the file has been handed to the channel, which can be
        // before the other end has it, so arrival is awaited separately. A single "mm" proves that
        // the one sent before the open was dropped.
        QTRY_COMPARE(received->count("file-end"), 1);
        QTRY_COMPARE(received->count("mm"), 1);
        QCOMPARE(received->count("chat"), 0);
        QCOMPARE(received->binaries.join(), content);
        QJsonObject mm;
        for (const QJsonObject& t : received->texts)
            if (t.value("t") == QLatin1String("mm"))
                mm = t;
        // The value tells the two input messages apart: 0.25 was sent after the open, 0.1 before
        // it.
        QCOMPARE(mm.value("x").toDouble(), 0.25);

        data->dispose();
        data->sendInput({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
        QVERIFY(!data->sendChat(QStringLiteral("too late")));
        // A message that should not come cannot be waited for, so the test gives it 300 ms to turn
        // up and then checks that the counts are unchanged.
        QTest::qWait(300);
        QCOMPARE(received->count("mm"), 1);
        QCOMPARE(received->count("chat"), 0);
    }

    void inputReachesTheHookAsReceived() {
        ViewerFixture f;
        QVERIFY(f.start());
        QList<QJsonObject> input;
        const QList<QJsonObject> sent{
            {{"t", "mm"}, {"x", 0.5}, {"y", 1}, {"extra", QJsonArray{1, 2}}},
            {{"t", "mb"}, {"x", 0.1}, {"y", 0.2}, {"b", 2}, {"d", true}},
            {{"t", "ms"}, {"dx", -3.5}, {"dy", 12}},
            {{"t", "k"}, {"h", 65000}, {"d", false}},
            {{"t", "tx"}, {"s", "ciao"}},
        };
        // Without a hook input has no effect at all.
        sendRaw(f.raw(), sent.first());
        // The marker follows the input on the same channel, so once the chat message is there the
        // input has been handled as well. The count of 1 then belongs to the chat, and input alone
        // notifies no listener.
        sendRaw(f.raw(), {{"t", "chat"}, {"s", "marker"}});
        QTRY_COMPARE(f.data->chat().size(), 1);
        QCOMPARE(f.notifications, 1);

        // The hook is set only now, so the list holds the five messages of the loop and not the
        // earlier one. Comparing whole objects shows that unknown keys such as "extra" and numbers
        // like 65000 pass through unchanged and in order.
        f.data->onInput = [&](const QJsonObject& message) { input.append(message); };
        for (const QJsonObject& message : sent)
            sendRaw(f.raw(), message);
        QTRY_COMPARE(input.size(), sent.size());
        QCOMPARE(input, sent);
        QCOMPARE(f.notifications, 1);
    }

    void malformedMessagesChangeNothing_data() {
        QTest::addColumn<QString>("text");     // sent as a text message unless empty
        QTest::addColumn<QByteArray>("bytes"); // sent as a binary message when not empty
        // Each row fills one column and leaves the other empty, so one message is sent per row.
        // The rows go from text that is not a JSON object, through missing or unknown types, to
        // known types with a field missing or of the wrong kind.
        QTest::newRow("bare word") << "hello" << QByteArray();
        QTest::newRow("truncated JSON") << "{\"t\":\"chat\",\"s\":" << QByteArray();
        QTest::newRow("array") << "[1,2]" << QByteArray();
        QTest::newRow("number") << "42" << QByteArray();
        QTest::newRow("unknown type") << "{\"t\":\"zz\",\"s\":\"x\"}" << QByteArray();
        QTest::newRow("no type") << "{\"s\":\"x\"}" << QByteArray();
        QTest::newRow("type not a string") << "{\"t\":7,\"s\":\"x\"}" << QByteArray();
        QTest::newRow("chat s number") << "{\"t\":\"chat\",\"s\":5}" << QByteArray();
        QTest::newRow("chat s object") << "{\"t\":\"chat\",\"s\":{}}" << QByteArray();
        QTest::newRow("clip without text") << "{\"t\":\"clip\"}" << QByteArray();
        QTest::newRow("clip text number") << "{\"t\":\"clip\",\"text\":3}" << QByteArray();
        QTest::newRow("file without id") << "{\"t\":\"file\",\"name\":\"a.txt\",\"size\":1}" << QByteArray();
        QTest::newRow("file id number") << "{\"t\":\"file\",\"id\":1,\"name\":\"a.txt\"}" << QByteArray();
        QTest::newRow("file name number") << "{\"t\":\"file\",\"id\":\"1\",\"name\":5}" << QByteArray();
        QTest::newRow("file size fraction")
            << "{\"t\":\"file\",\"id\":\"1\",\"name\":\"a\",\"size\":1.5}" << QByteArray();
        QTest::newRow("file size text")
            << "{\"t\":\"file\",\"id\":\"1\",\"name\":\"a\",\"size\":\"9\"}" << QByteArray();
        // These messages are well formed but refer to a file that was not announced, so they must
        // neither create a transfer nor fail one.
        QTest::newRow("file-end alone") << "{\"t\":\"file-end\",\"id\":\"1\"}" << QByteArray();
        QTest::newRow("file-abort alone") << "{\"t\":\"file-abort\",\"id\":\"1\"}" << QByteArray();
        QTest::newRow("file-abort id number") << "{\"t\":\"file-abort\",\"id\":1}" << QByteArray();
        QTest::newRow("binary outside a file") << QString() << QByteArray("stray bytes");
        QTest::newRow("control without on") << "{\"t\":\"control\"}" << QByteArray();
        // The text "false" is not a boolean. Taking it as one would set remoteControl, which the
        // test expects to stay without a value.
        QTest::newRow("control on text") << "{\"t\":\"control\",\"on\":\"false\"}" << QByteArray();
    }
    void malformedMessagesChangeNothing() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        ViewerFixture f;
        QVERIFY(f.start());
        int input = 0;
        f.data->onInput = [&](const QJsonObject&) { ++input; };
        if (!text.isEmpty())
            QVERIFY(f.raw().sendText(text));
        if (!bytes.isEmpty())
            QVERIFY(f.raw().sendBinary(bytes));
        // The valid chat message shows that the session still works after the bad one, and serves
        // as the marker that the bad one has been handled. It accounts for the single notification
        // expected below, so any reaction to the bad message would make the count 2.
        sendRaw(f.raw(), {{"t", "chat"}, {"s", "still here"}});
        QTRY_COMPARE(f.data->chat().size(), 1);
        QTest::qWait(50); // a deferred file open would show now
        QCOMPARE(f.data->chat().first().text, QStringLiteral("still here"));
        QCOMPARE(f.data->transfers().size(), 0);
        QCOMPARE(f.notifications, 1);
        QCOMPARE(input, 0);
        // Hidden entries are listed too, so a temporary file with a leading dot would also be
        // found.
        QCOMPARE(QDir(downloads).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 QStringList());
        QVERIFY(!f.data->closed());
        QCOMPARE(f.data->remoteControl(), std::nullopt);
    }

    // The host tells the viewer whether remote control is on: what was set before the channel
    // opened goes out at the open, each change goes out once, and a repeat notifies nobody.
    void controlStateReachesTheViewer() {
        ChannelPair pair;
        auto host = std::make_shared<SessionData>(pair.offererChannel);
        // The viewer does not exist yet, so the value it reads further down can only come from
        // what the host sends at the open. Its remoteControl has no value until then, which is why
        // the comparison uses an optional holding false and not plain false.
        host->setControlOffered(false); // before the open
        std::shared_ptr<SessionData> viewer;
        QVERIFY(pair.connect([&](std::shared_ptr<webrtc::DataChannel> channel) {
            viewer = std::make_shared<SessionData>(channel);
        }));
        QTRY_COMPARE(viewer->remoteControl(), std::optional<bool>(false));
        int notifications = 0;
        // The listener is added after the first state has arrived, so that arrival is not counted.
        // The count then goes to 1 for the change to true and to 2 for the chat marker, with
        // nothing for the repeat between them.
        const Subscription listening = viewer->addListener([&] { ++notifications; });
        host->setControlOffered(true);
        QTRY_COMPARE(viewer->remoteControl(), std::optional<bool>(true));
        QCOMPARE(notifications, 1);
        host->setControlOffered(true);
        QVERIFY(host->sendChat(QStringLiteral("marker")));
        QTRY_COMPARE(viewer->chat().size(), 1);
        QCOMPARE(notifications, 2); // the chat; the repeated state notified nobody
        QCOMPARE(viewer->remoteControl(), std::optional<bool>(true));
    }

    // Clipboard texts of any size up to the limit cross a real channel in messages the stack
    // takes (65,536 bytes at most), one "clip" when it fits, and land on the other clipboard.
    void clipboardTextsUpToTheLimitCross_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("form"); // "clip", "parts" or "none"
        // The size of the message around an empty text: {"t":"clip","text":""} is 22 bytes. A
        // plain ASCII text of 65536 - 22 = 65514 characters therefore fills one message exactly,
        // and one more character forces parts.
        const qsizetype envelope =
            QJsonDocument(QJsonObject{{"t", "clip"}, {"text", ""}}).toJson(QJsonDocument::Compact).size();
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("short") << "una riga copiata"
                               << "clip";
        QTest::newRow("filling one message") << QString(65536 - envelope, u'a') << "clip";
        QTest::newRow("one byte over") << QString(65536 - envelope + 1, u'b') << "parts";
        QTest::newRow("three-byte characters") << QString(40000, QChar(0x20AC)) << "parts";
        QTest::newRow("escaped control characters") << QString(20000, QChar(1)) << "parts";
        // Each emoji is two UTF-16 units, and the leading letter puts the first half of each pair
        // at an odd index: 1, 3, 5 and so on. A cut at any even index above zero would split a
        // pair, so cutting at a round piece size without looking at the characters fails here.
        QTest::newRow("pairs across the piece edges") << u'a' + emoji.repeated(100000) << "parts";
        QTest::newRow("at the limit") << QString(SessionData::clipLimit, u'c') << "parts";
        QTest::newRow("over the limit") << QString(SessionData::clipLimit + 1, u'd') << "none";
    }
    void clipboardTextsUpToTheLimitCross() {
        QFETCH(QString, text);
        QFETCH(QString, form);
        QClipboard* clipboard = QGuiApplication::clipboard();
        ViewerFixture f;
        QVERIFY(f.start());
        int applied = 0;
        f.data->onClipboard = [&] { ++applied; };

        clipboard->setText(text);
        if (form == QLatin1String("none")) {
            // The clipboard is polled, so the test waits for more than two polls before concluding
            // that the text was not sent.
            QTest::qWait(2 * ClipboardSync::pollMs + 500);
            QCOMPARE(f.sent->texts.size(), 0);
            return;
        }
        // Sending is finished when the last message is a whole "clip" or the part whose index is
        // one below the count, for example i = 2 of n = 3. A message with neither field gives 0
        // and -1, which do not match.
        auto complete = [&] {
            if (f.sent->texts.isEmpty())
                return false;
            const QJsonObject last = f.sent->texts.last();
            return last.value("t") == QLatin1String("clip") ||
                   last.value("i").toInteger() == last.value("n").toInteger() - 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(complete(), 20000);
        // A copy is taken because the recorder's list grows again below, and these messages are
        // replayed to the session.
        const QList<QJsonObject> carried = f.sent->texts;
        QString joined;
        for (qsizetype i = 0; i < carried.size(); ++i) {
            const QJsonObject& m = carried[i];
            QVERIFY(QJsonDocument(m).toJson(QJsonDocument::Compact).size() <= 65536);
            const QString piece = m.value("text").toString();
            if (form == QLatin1String("clip")) {
                QCOMPARE(m.value("t").toString(), QStringLiteral("clip"));
            } else {
                QCOMPARE(m.value("t").toString(), QStringLiteral("clip-part"));
                QCOMPARE(m.value("i").toInteger(), i);
                QCOMPARE(m.value("n").toInteger(), carried.size());
                // No part may begin with the second half of a surrogate pair or end with the first
                // half. Half a pair has no UTF-8 form, so the character would be lost in transit
                // even if the parts were joined correctly.
                QVERIFY(!piece.front().isLowSurrogate() && !piece.back().isHighSurrogate());
            }
            joined += piece;
        }
        // Ties the form to the count in both directions: a "clip" is one message, and a text in
        // parts is more than one.
        QCOMPARE(form == QLatin1String("clip"), carried.size() == 1);
        QVERIFY(joined == text);

        // Back the same way: the other side's messages put the text on this clipboard, and it is
        // not sent back.
        clipboard->setText(QStringLiteral("something else"));
        // The other text goes out as one more message, hence the + 1. Waiting for it makes sure
        // that the session has already seen the clipboard change, and that the text found there
        // later came from the replayed messages and not from the first setText.
        QTRY_COMPARE_WITH_TIMEOUT(f.sent->texts.size(), carried.size() + 1, 5000);
        for (const QJsonObject& m : carried)
            sendRaw(f.raw(), m);
        QTRY_COMPARE_WITH_TIMEOUT(applied, 1, 20000);
        QVERIFY(clipboard->text() == text);
        // After more than two polls the sent count is still the same, so a text that came from the
        // other side is not taken for a new local copy. Without that the two ends would pass the
        // same text back and forth.
        QTest::qWait(2 * ClipboardSync::pollMs + 500);
        QCOMPARE(f.sent->texts.size(), carried.size() + 1);
        QCOMPARE(applied, 1);
    }

    // Parts that do not make a whole text in order put nothing on the clipboard.
    void brokenPartsAreDropped_data() {
        QTest::addColumn<QList<QJsonObject>>("parts");
        // Builds one part with fields of the right kind, so a row is broken only in what it
        // changes: the order, the count or a single field.
        auto part = [](qint64 i, qint64 n, const QString& text) {
            return QJsonObject{{"t", "clip-part"}, {"i", i}, {"n", n}, {"text", text}};
        };
        QTest::newRow("missing middle") << QList<QJsonObject>{part(0, 3, "a"), part(2, 3, "c")};
        QTest::newRow("count changes") << QList<QJsonObject>{part(0, 2, "a"), part(1, 3, "b")};
        QTest::newRow("no first part") << QList<QJsonObject>{part(1, 2, "b")};
        // Indexes run from 0 to n - 1, so with a count of 1 the only valid index is 0.
        QTest::newRow("index past count") << QList<QJsonObject>{part(1, 1, "a")};
        QJsonObject fraction = part(0, 1, "a");
        // insert replaces the existing "n", leaving a part that is correct but for its fractional
        // count.
        fraction.insert("n", 1.5);
        QTest::newRow("fractional count") << QList<QJsonObject>{fraction};
        QJsonObject number = part(0, 1, "a");
        number.insert("text", 7);
        QTest::newRow("text number") << QList<QJsonObject>{number};
        QList<QJsonObject> tooLong;
        // The division rounds down, so adding 2 puts the total above the limit whatever the
        // remainder: with clipLimit = 8192q + r the parts hold 8192q + 16384 characters. Each part
        // is valid and in order, and only the sum is too long.
        const qint64 count = SessionData::clipLimit / 8192 + 2;
        for (qint64 i = 0; i < count; ++i)
            tooLong << part(i, count, QString(8192, u'x'));
        QTest::newRow("over the limit in all") << tooLong;
    }
    void brokenPartsAreDropped() {
        QFETCH(QList<QJsonObject>, parts);
        // Set before the session starts, so the clipboard holds a known text that differs from the
        // one expected at the end.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        ViewerFixture f;
        QVERIFY(f.start());
        int applied = 0;
        f.data->onClipboard = [&] { ++applied; };
        for (const QJsonObject& m : parts)
            sendRaw(f.raw(), m);
        // A whole text sent in parts after them still arrives.
        const QString after = QString(70000, u'z');
        // 70000 characters do not fit one message of 65536 bytes, so this text needs parts as well
        // and passes through the same joining code. It arrives whole only if nothing of the broken
        // set is left in the way. Had the broken set been applied, the clipboard or the count
        // would give it away.
        for (const QJsonObject& m : clip_wire::messagesFor(after))
            sendRaw(f.raw(), m);
        QTRY_COMPARE_WITH_TIMEOUT(applied, 1, 20000);
        QVERIFY(QGuiApplication::clipboard()->text() == after);
    }

    // A text the channel refused is offered again until it goes through; one too long to send
    // is never offered.
    void refusedClipboardSendsAreRetried() {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before"));
        QStringList attempts;
        // The callback returns whether the text was taken. It refuses the first two offers and
        // accepts the third, so exactly three attempts are expected. The 100 is the longest text,
        // in characters, that may be offered.
        ClipboardSync sync(
            [&](const QString& text) {
                attempts << text;
                return attempts.size() >= 3;
            },
            100);
        // "before" was already on the clipboard at this point and does not appear among the
        // attempts, so what is there at the start is not offered.
        sync.start();
        clipboard->setText(QStringLiteral("retry me"));
        QTRY_COMPARE_WITH_TIMEOUT(attempts, QStringList(3, QStringLiteral("retry me")), 10000);
        clipboard->setText(QString(101, u'x'));
        // 101 characters are one over the limit. Waiting more than two retry periods shows both
        // that this text is not offered and that the accepted one is not offered again.
        QTest::qWait(ClipboardSync::retryMs * 2 + 500);
        QCOMPARE(attempts.size(), 3);
    }

    void chatIsTrimmedLimitedAndCounted() {
        ViewerFixture f;
        QVERIFY(f.start());
        // Text is trimmed first and then cut, so "  ciao \n" goes out as "ciao" and 5000
        // characters become 4000. A text with nothing left after trimming is refused with false,
        // without a message, a history entry or a notification.
        QVERIFY(f.data->sendChat(QStringLiteral("  ciao \n")));
        QVERIFY(f.data->sendChat(QString(5000, QLatin1Char('x'))));
        QVERIFY(!f.data->sendChat(QStringLiteral(" \t ")));
        QVERIFY(!f.data->sendChat(QString()));
        QTRY_COMPARE(f.sent->count("chat"), 2);
        QCOMPARE(f.sent->texts.at(0).value("s").toString(), QStringLiteral("ciao"));
        QCOMPARE(f.sent->texts.at(1).value("s").toString(), QString(4000, QLatin1Char('x')));
        QCOMPARE(f.data->chat().size(), 2);
        QVERIFY(f.data->chat().at(0).mine);
        QCOMPARE(f.data->chat().at(1).text.size(), 4000);
        // Own messages go into the history and notify listeners but are not counted as unread.
        QCOMPARE(f.data->unread(), 0);
        QCOMPARE(f.notifications, 2);

        QList<ChatMessage> hooked;
        f.data->onChat = [&](const ChatMessage& m) { hooked.append(m); };
        // The same trimming and cutting apply to what the peer sends. Of these six messages the
        // blank one, the one without text and the one with null are dropped, which leaves three: 2
        // own + 3 received = 5 in the history, 3 unread, and 5 notifications in all.
        sendRaw(f.raw(), {{"t", "chat"}, {"s", "  uno  "}});
        sendRaw(f.raw(), {{"t", "chat"}, {"s", "   "}});
        sendRaw(f.raw(), {{"t", "chat"}});
        sendRaw(f.raw(), {{"t", "chat"}, {"s", QJsonValue::Null}});
        sendRaw(f.raw(), {{"t", "chat"}, {"s", QString(5000, QLatin1Char('y'))}});
        sendRaw(f.raw(), {{"t", "chat"}, {"s", "tre"}});
        QTRY_COMPARE(f.data->chat().size(), 5);
        QTest::qWait(100);
        QCOMPARE(f.data->chat().size(), 5);
        QCOMPARE(hooked.size(), 3);
        QCOMPARE(hooked.at(0).text, QStringLiteral("uno"));
        QVERIFY(!hooked.at(0).mine);
        QCOMPARE(hooked.at(1).text, QString(4000, QLatin1Char('y')));
        QCOMPARE(hooked.at(2).text, QStringLiteral("tre"));
        QCOMPARE(f.data->unread(), 3);
        QCOMPARE(f.notifications, 5);

        f.data->markChatRead();
        QCOMPARE(f.data->unread(), 0);
        QCOMPARE(f.notifications, 6);
        // Nothing is unread any more, so the second call changes nothing and notifies nobody.
        f.data->markChatRead();
        QCOMPARE(f.notifications, 6);
    }

    void receivedFilesGetSafeUnusedNames() {
        ViewerFixture f;
        QVERIFY(f.start());
        QList<QString> received;
        f.data->onFileReceived = [&](const FileTransfer& t) { received.append(t.path.value_or(QString())); };
        // The header and content to send, with the name expected on disk. The index in the list of
        // files is also the index in transfers() and in the received paths, since files are
        // handled one after the other.
        struct Sent {
            QJsonObject header;
            QByteArray content;
            QString storedAs;
        };
        // The expected names depend on the order. The second "report.pdf" finds the name in use
        // and gets " (1)" before its extension. A path keeps only its last component. A missing
        // name and ".." both become "file", so the later of the two is stored as "file (1)". Files
        // 4 and 6 announce no size, and file 5 has no pieces at all.
        const QList<Sent> files{
            {{{"id", "1"}, {"name", "report.pdf"}, {"size", 70000}}, patterned(70000, 1), "report.pdf"},
            {{{"id", "2"}, {"name", "report.pdf"}, {"size", 1000}}, patterned(1000, 2), "report (1).pdf"},
            {{{"id", "3"}, {"size", 5}}, QByteArray("hello"), "file"},
            {{{"id", "4"}, {"name", "../../evil.txt"}}, QByteArray("x"), "evil.txt"},
            {{{"id", "5"}, {"name", "/etc/passwd"}, {"size", 0}}, QByteArray(), "passwd"},
            {{{"id", "6"}, {"name", ".."}}, QByteArray("dots"), "file (1)"},
        };
        for (const Sent& file : files)
            sendRawFile(f.raw(), file.header, file.content);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), files.size(), 10000);
        // The canonical path resolves links and "..", so the comparison below checks where the
        // file really is and not merely how its path is spelled.
        const QString folder = QDir(downloads).canonicalPath();
        for (int i = 0; i < files.size(); ++i) {
            const FileTransfer& t = *f.data->transfers().at(i);
            QCOMPARE(t.status, TransferStatus::done);
            QVERIFY(!t.outgoing);
            QCOMPARE(t.id, files[i].header.value("id").toString());
            QCOMPARE(t.transferred, files[i].content.size());
            QCOMPARE(received.at(i), downloads + QLatin1Char('/') + files[i].storedAs);
            QCOMPARE(QFileInfo(received.at(i)).canonicalPath(), folder);
            QCOMPARE(readAll(received.at(i)), files[i].content);
        }
        QCOMPARE(f.data->transfers().at(0)->size, 70000);
        // The transfer shows the reduced name too, not the path the peer sent.
        QCOMPARE(f.data->transfers().at(3)->name, QStringLiteral("evil.txt"));
    }

    // Pieces of any size, in one burst: the file opens on a later turn of the event loop, so the
    // first pieces wait in memory and must land before the later ones.
    void burstOfPiecesKeepsOrder() {
        ViewerFixture f;
        QVERIFY(f.start());
        // 3158073 bytes in pieces of 9999 make 316 messages, the last of 8388 bytes. 9999 is not a
        // multiple of 4, so pieces also begin in the middle of a pattern word.
        const QByteArray content = patterned(3 * 1048576 + 12345, 7);
        sendRawFile(f.raw(), {{"id", "9"}, {"name", "burst.bin"}}, content, 9999);
        QTRY_COMPARE_WITH_TIMEOUT(f.data->transfers().size() == 1 &&
                                      f.data->transfers().first()->status == TransferStatus::done,
                                  true, 15000);
        QCOMPARE(readAll(downloads + QStringLiteral("/burst.bin")), content);
    }

    void progressIsNotifiedOncePerMiB() {
        ViewerFixture f;
        QVERIFY(f.start());
        // The 100 bytes past the third MiB do not reach another mark, so they cause no
        // notification of their own before the end.
        sendRawFile(f.raw(), {{"id", "9"}, {"name", "three.bin"}}, patterned(3 * 1048576 + 100));
        QTRY_COMPARE_WITH_TIMEOUT(f.data->transfers().size() == 1 &&
                                      f.data->transfers().first()->status == TransferStatus::done,
                                  true, 15000);
        // The start, 1, 2 and 3 MiB, the end.
        QCOMPARE(f.notifications, 5);
    }

    void fileWithoutEndIsAbandonedByTheNext() {
        ViewerFixture f;
        QVERIFY(f.start());
        const QByteArray second = patterned(50000, 3);
        // The first file gets no "file-end". The next announcement is what ends it: it is marked
        // failed and its partial file is removed, while the second file is received as usual.
        sendRawFile(f.raw(), {{"id", "1"}, {"name", "cut.bin"}}, patterned(40000, 2), SessionData::pieceSize,
                    false);
        sendRawFile(f.raw(), {{"id", "2"}, {"name", "whole.bin"}}, second);
        QTRY_COMPARE(f.data->transfers().size(), 2);
        QTRY_COMPARE(f.data->transfers().at(1)->status, TransferStatus::done);
        QCOMPARE(f.data->transfers().at(0)->status, TransferStatus::failed);
        QVERIFY(!QFile::exists(downloads + QStringLiteral("/cut.bin")));
        QCOMPARE(readAll(downloads + QStringLiteral("/whole.bin")), second);
    }

    void endingMidReceiveLeavesNoPartialFile_data() {
        QTest::addColumn<bool>("dispose");
        QTest::newRow("channel closed") << false;
        QTest::newRow("disposed") << true;
    }
    void endingMidReceiveLeavesNoPartialFile() {
        QFETCH(bool, dispose);
        ViewerFixture f;
        QVERIFY(f.start());
        bool hooked = false;
        f.data->onFileReceived = [&](const FileTransfer&) { hooked = true; };
        // The announced size is far above the 2 MiB that are sent, so the file is plainly
        // incomplete when the session ends.
        sendRawFile(f.raw(), {{"id", "1"}, {"name", "big.bin"}, {"size", 99999999}}, patterned(2 * 1048576),
                    SessionData::pieceSize, false);
        const QString path = downloads + QStringLiteral("/big.bin");
        // Waits until all the pieces sent have been counted and checks that the file exists, since
        // otherwise its absence later would prove nothing.
        QTRY_VERIFY(f.data->transfers().size() == 1 &&
                    f.data->transfers().first()->transferred == 2 * 1048576);
        QVERIFY(QFile::exists(path));
        const int before = f.notifications;
        if (dispose)
            f.data->dispose();
        else
            f.raw().close();
        QTRY_COMPARE(f.data->transfers().first()->status, TransferStatus::failed);
        QVERIFY(!QFile::exists(path));
        QVERIFY(!hooked);
        // A channel closed by the peer is news to the listeners and notifies once. Disposing is
        // the owner's own act and changes the status without a notification.
        QCOMPARE(f.notifications, dispose ? before : before + 1);
    }

    void missingFolderFailsTheTransfer() {
        ViewerFixture f;
        QVERIFY(f.start());
        bool hooked = false;
        f.data->onFileReceived = [&](const FileTransfer&) { hooked = true; };
        // A plain file where the folder should be: it cannot be created, whoever runs the test.
        QVERIFY(QDir(downloads).removeRecursively());
        // The blocker must be closed and in place before the file is announced, since the receiver
        // tries to create its folder when it opens the file.
        QFile blocker(downloads);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        sendRawFile(f.raw(), {{"id", "1"}, {"name", "nope.bin"}}, patterned(40000));
        // The failure has to be seen before the blocker is removed, or a late open could still
        // succeed. The test does not create the folder again, so storing the next file also shows
        // that the receiver makes it when it is missing.
        QTRY_VERIFY(f.data->transfers().size() == 1 &&
                    f.data->transfers().first()->status == TransferStatus::failed);
        QVERIFY(QFile::remove(downloads));
        // The pieces of the failed file are dropped; the next file is stored normally.
        sendRawFile(f.raw(), {{"id", "2"}, {"name", "yes.bin"}}, QByteArray("fine"));
        QTRY_COMPARE(f.data->transfers().size() == 2 &&
                         f.data->transfers().at(1)->status == TransferStatus::done,
                     true);
        QVERIFY(hooked);
        QCOMPARE(readAll(downloads + QStringLiteral("/yes.bin")), QByteArray("fine"));
        QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList{"yes.bin"});
    }

    void sendLoopSendsInPickOrderAndPaces() {
        ViewerFixture f;
        QVERIFY(f.start());
        QTemporaryDir temp;
        // a is well over what the channel may hold queued, so the loop has to wait for it.
        const QByteArray a = patterned(3 * SessionData::maxBuffered + 5, 1), b = patterned(10, 2), c;
        // The three cases are a file larger than the buffer allowance, one smaller than a piece
        // and an empty one. The empty file must still produce an announcement and an end.
        const QString pa = writeTemp(temp, "a.bin", a), pb = writeTemp(temp, "b.bin", b),
                      pc = writeTemp(temp, "c.bin", c);
        // The loop notifies after each MiB handed over, just before it checks the buffer.
        quint64 mostQueued = 0;
        // This listener runs in addition to the counting one of the fixture and records the
        // largest amount seen waiting in the channel.
        Subscription sampling = f.data->addListener(
            [&] { mostQueued = std::max(mostQueued, f.data->dataChannel().bufferedAmount()); });
        const QFuture<void> loop = f.data->sendFiles({pa, pb});
        const QFuture<void> joined = f.data->sendFiles({pc});
        // The first call runs the loop, and the second only adds its file to it, so its future
        // says nothing about whether c was sent. The future to wait for is the one from the first
        // call.
        QVERIFY(joined.isFinished()); // the running loop takes it
        QVERIFY(settle(loop, 30000));
        QCOMPARE(failureText(loop), QString());
        QTRY_COMPARE(f.sent->count("file-end"), 3);
        QStringList names;
        for (const QJsonObject& t : f.sent->texts)
            if (t.value("t") == QLatin1String("file"))
                names << t.value("name").toString();
        QCOMPARE(names, (QStringList{"a.bin", "b.bin", "c.bin"}));
        QCOMPARE(f.sent->texts.first().value("size").toInteger(), a.size());
        // The bytes of all three files join in pick order with nothing between them, so the pieces
        // of one file do not mix with those of another.
        QCOMPARE(f.sent->binaries.join(), a + b + c);
        for (const QByteArray& piece : f.sent->binaries)
            QVERIFY(piece.size() <= SessionData::pieceSize);
        QCOMPARE(f.data->transfers().size(), 3);
        for (const auto& t : f.data->transfers()) {
            QCOMPARE(t->status, TransferStatus::done);
            QVERIFY(t->outgoing);
            QCOMPARE(t->transferred, t->size);
            QVERIFY(!t->path);
        }
        // a: start, one mark per MiB, end; b and c: start and end.
        QCOMPARE(f.notifications, int(1 + a.size() / SessionData::pauseEvery + 1 + 2 + 2));
        // The buffer is checked only after each pauseEvery bytes, so it can exceed maxBuffered by
        // up to that much before the loop waits.
        QVERIFY2(mostQueued <= SessionData::maxBuffered + SessionData::pauseEvery,
                 qPrintable(QString::number(mostQueued)));
    }

    void disposingMidSendFailsWithoutFileEnd() {
        ViewerFixture f;
        QVERIFY(f.start());
        QTemporaryDir temp;
        const QString path = writeTemp(temp, "long.bin", patterned(40 * 1048576));
        const QFuture<void> loop = f.data->sendFiles({path});
        // Waiting for the first MiB makes sure the file has been announced and partly sent. At 40
        // MiB the loop still has to wait for the channel, so disposing falls in the middle of the
        // file.
        QTRY_VERIFY(f.data->transfers().size() == 1 && f.data->transfers().first()->transferred >= 1048576);
        f.data->dispose();
        QVERIFY(settle(loop));
        QCOMPARE(f.data->transfers().first()->status, TransferStatus::failed);
        QVERIFY(f.data->transfers().first()->transferred < 40 * 1048576);
        // Gives a late "file-end" time to arrive. The peer saw the announcement but must not be
        // told that the file is complete.
        QTest::qWait(500);
        QCOMPARE(f.sent->count("file"), 1);
        QCOMPARE(f.sent->count("file-end"), 0);
    }

    // Each file of a pick stands alone: a missing one fails, is named to the user, and the rest
    // of the pick goes out now, not with some later pick.
    void eachPickedFileSucceedsOrFailsOnItsOwn() {
        PairFixture f;
        QVERIFY(f.start());
        QTemporaryDir temp;
        const QString one = writeTemp(temp, "one.txt", "uno"), two = writeTemp(temp, "two.txt", "due");
        // Failures are mixed with good files and also placed first and last, so stopping at the
        // first error or skipping the file after it would show. The last path is a directory,
        // which exists but cannot be read as a file.
        const QFuture<void> loop = f.sender->sendFiles(
            {temp.filePath("missing.txt"), one, temp.filePath("gone.pdf"), two, temp.path()});
        QVERIFY(settle(loop, 20000));
        QCOMPARE(failureText(loop), QStringLiteral("Invio non riuscito: missing.txt, gone.pdf, %1")
                                        .arg(QFileInfo(temp.path()).fileName()));
        QCOMPARE(statuses(*f.sender),
                 (QStringList{"missing.txt:failed", "one.txt:done", "gone.pdf:failed", "two.txt:done",
                              QFileInfo(temp.path()).fileName() + ":failed"}));
        // The error of the future and the last notice to the user carry the same text, with the
        // failed names in pick order.
        QCOMPARE(f.senderNotices.last(), failureText(loop));
        // The peer heard only of the files that could be read.
        QTRY_COMPARE(statuses(*f.receiver), (QStringList{"one.txt:done", "two.txt:done"}));
        QCOMPARE(readAll(downloads + QStringLiteral("/one.txt")), QByteArray("uno"));
        QCOMPARE(readAll(downloads + QStringLiteral("/two.txt")), QByteArray("due"));
        QCOMPARE(f.receiverNotices, QStringList());

        // A later pick sends only itself.
        const QFuture<void> next = f.sender->sendFiles({one});
        QVERIFY(settle(next, 20000));
        QCOMPARE(failureText(next), QString());
        QTRY_COMPARE(f.receiver->transfers().size(), 3);
        // Five entries from the first pick and one from this one. The receiver has 2 + 1 = 3, as
        // failed files were not announced to it.
        QCOMPARE(f.sender->transfers().size(), 6);
    }

    // A file that fails after its announcement is ended on both sides: the receiver deletes what
    // it created and marks it failed instead of keeping it open as arriving.
    void senderFailureReachesTheReceiver() {
        // Relies on the Linux /proc file system for a file that opens but cannot be read, which
        // makes the failure come after the announcement.
        PairFixture f;
        QVERIFY(f.start());
        int receiverChanges = 0;
        Subscription counting = f.receiver->addListener([&] { ++receiverChanges; });
        // Opens and has a length, but reading it fails (EIO at address 0).
        const QFuture<void> loop = f.sender->sendFiles({QStringLiteral("/proc/self/mem")});
        QVERIFY(settle(loop, 20000));
        QCOMPARE(failureText(loop), QStringLiteral("Invio non riuscito: mem"));
        QCOMPARE(statuses(*f.sender), QStringList{"mem:failed"});
        QTRY_COMPARE(statuses(*f.receiver), QStringList{"mem:failed"});
        // Created or not yet, nothing of it is left.
        QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList());
        // At least two and not exactly two, because only the announcement and the failure are
        // required to notify.
        QVERIFY(receiverChanges >= 2); // announced, failed

        // The next file is received normally, under the freed name too.
        QTemporaryDir temp;
        const QString after = writeTemp(temp, "after.txt", "dopo");
        QVERIFY(settle(f.sender->sendFiles({after}), 20000));
        QTRY_COMPARE(statuses(*f.receiver), (QStringList{"mem:failed", "after.txt:done"}));
        QCOMPARE(readAll(downloads + QStringLiteral("/after.txt")), QByteArray("dopo"));
    }

    // "file-abort" ends only the file it names; one for another id, or with no file arriving,
    // changes nothing.
    void abortOnlyEndsTheNamedFile() {
        ViewerFixture f;
        QVERIFY(f.start());
        sendRawFile(f.raw(), {{"id", "7"}, {"name", "kept.bin"}}, patterned(30000, 5), SessionData::pieceSize,
                    false);
        // File 7 is still arriving and the abort names 6, so it is ignored. The ten bytes after it
        // must still be added to file 7, which is why 30000 + 10 bytes are expected on disk.
        sendRaw(f.raw(), {{"t", "file-abort"}, {"id", "6"}});
        QVERIFY(f.raw().sendBinary(patterned(10, 6)));
        sendRaw(f.raw(), {{"t", "file-end"}, {"id", "7"}});
        sendRaw(f.raw(), {{"t", "file-abort"}, {"id", "7"}}); // too late: it is complete
        sendRawFile(f.raw(), {{"id", "8"}, {"name", "cut.bin"}}, patterned(20000, 7), SessionData::pieceSize,
                    false);
        // Here the id matches the file that is arriving, so it fails and its partial file is
        // deleted.
        sendRaw(f.raw(), {{"t", "file-abort"}, {"id", "8"}});
        QTRY_COMPARE(statuses(*f.data), (QStringList{"kept.bin:done", "cut.bin:failed"}));
        QCOMPARE(readAll(downloads + QStringLiteral("/kept.bin")), patterned(30000, 5) + patterned(10, 6));
        QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList{"kept.bin"});
    }

    // A peer announcing file after file (about 70 bytes each) gets a bounded share of this
    // computer: the same name costs no more for the thousandth file than for the first, the
    // session stops creating files at its limit, says so once, and keeps what it has.
    void receivedFilesAreBoundedPerSession() {
        ViewerFixture f;
        QVERIFY(f.start());
        QStringList notices;
        f.data->onNotice = [&](const QString& text) { notices << text; };
        // 40 files over the limit, and one more below, make 41 refusals. Exactly one notice is
        // expected for all of them.
        const int sent = SessionData::maxIncomingFiles + 40;
        for (int i = 0; i < sent; ++i)
            sendRawFile(f.raw(), {{"id", QString::number(i)}, {"name", "same.txt"}},
                        QByteArray(1, char('a' + i % 26)));
        // Then a file the limit refuses with more pieces, and a chat message to know all arrived.
        sendRawFile(f.raw(), {{"id", "last"}, {"name", "other.bin"}}, patterned(100000));
        sendRaw(f.raw(), {{"t", "chat"}, {"s", "fine"}});
        QTRY_COMPARE_WITH_TIMEOUT(f.data->chat().size(), 1, 60000);
        // The marker shows that all messages have arrived, but files open on a later turn of the
        // event loop, so some may still be running. The counts are reliable only when none is.
        QTRY_VERIFY_WITH_TIMEOUT(statuses(*f.data).filter(QStringLiteral(":running")).isEmpty(), 60000);
        QCOMPARE(f.data->transfers().size(), SessionData::maxIncomingFiles);
        QCOMPARE(statuses(*f.data).filter(QStringLiteral(":done")).size(), SessionData::maxIncomingFiles);
        QCOMPARE(notices,
                 QStringList{QStringLiteral("Raggiunto il limite di %1 file ricevuti in questa sessione: "
                                            "i file successivi non vengono salvati")
                                 .arg(SessionData::maxIncomingFiles)});
        const QStringList stored = QDir(downloads).entryList(QDir::Files);
        QCOMPARE(stored.size(), SessionData::maxIncomingFiles);
        QVERIFY(stored.contains(QStringLiteral("same.txt")));
        // The file with index 0 keeps the plain name and the one with index k gets " (k)", so the
        // numbering has no gaps up to the limit.
        for (int k = 1; k < SessionData::maxIncomingFiles; ++k)
            QVERIFY(stored.contains(QStringLiteral("same (%1).txt").arg(k)));
        // Each file got its own byte, and nothing of the refused ones.
        QCOMPARE(readAll(downloads + QStringLiteral("/same (27).txt")), QByteArray(1, char('a' + 27 % 26)));
        for (const auto& t : f.data->transfers())
            QCOMPARE(t->transferred, 1);
    }

    // Chat kept in memory is bounded: the oldest messages go, the newest stay, the user is told
    // once.
    void chatHistoryIsBounded() {
        ViewerFixture f;
        QVERIFY(f.start());
        QStringList notices;
        f.data->onNotice = [&](const QString& text) { notices << text; };
        const int sent = SessionData::maxChatKept + 150;
        for (int i = 0; i < sent; ++i)
            sendRaw(f.raw(), {{"t", "chat"}, {"s", QStringLiteral("messaggio %1").arg(i)}});
        // The history shrinks when old messages are removed, so its size alone is no measure of
        // progress. Kept plus dropped grows by one per message received.
        QTRY_COMPARE_WITH_TIMEOUT(f.data->chat().size() + f.data->chatDropped(), sent, 30000);
        QVERIFY(f.data->chat().size() <= SessionData::maxChatKept);
        // 150 messages are over the limit but 200 are dropped, so more is removed than strictly
        // needed. That leaves maxChatKept - 50 messages, numbered from 200 to sent - 1.
        QCOMPARE(f.data->chatDropped(), 200);
        QCOMPARE(f.data->chat().first().text, QStringLiteral("messaggio 200"));
        QCOMPARE(f.data->chat().last().text, QStringLiteral("messaggio %1").arg(sent - 1));
        // Dropped messages stay in the unread count, which therefore covers everything received
        // and can exceed the number kept.
        QCOMPARE(f.data->unread(), sent);
        QCOMPARE(notices, QStringList{QStringLiteral("La chat conserva solo gli ultimi %1 messaggi: "
                                                     "i più vecchi sono stati rimossi")
                                          .arg(SessionData::maxChatKept)});
        // Own messages count toward the same bound.
        for (int i = 0; i < 60; ++i)
            QVERIFY(f.data->sendChat(QStringLiteral("mio %1").arg(i)));
        // 50 places were free and 60 messages were added, 10 too many, so old messages had to be
        // removed again. The notice count stays at 1 even after this second removal.
        QVERIFY(f.data->chat().size() <= SessionData::maxChatKept);
        QCOMPARE(f.data->chat().last().text, QStringLiteral("mio 59"));
        QCOMPARE(notices.size(), 1);
    }
};

// Supplies main with the application object that the clipboard and the event loop need. The class
// with Q_OBJECT is defined in this .cpp, so the generated .moc has to be included after it for the
// program to link.
QTEST_MAIN(TestSessionData)
#include "test_session_data.moc"
