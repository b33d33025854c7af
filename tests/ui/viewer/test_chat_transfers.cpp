// The chat and transfer views over a real data channel between two SessionData ends in this
// process, and the texts they show.
#include "channel_pair.h"

#include "session/transfer.h"
#include "ui/common/chat_view.h"
#include "ui/common/dialogs.h"
#include "ui/common/transfers_view.h"

#include "support/accessibility.h"
#include "support/futures.h"

#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace corvane;
using namespace corvane::test;

namespace {

// The host's and the viewer's SessionData on the two ends of one real channel.
struct DataPair {
    ChannelPair pair;
    std::shared_ptr<SessionData> host;
    std::shared_ptr<SessionData> viewer;

    // The host wraps its end before connecting, while the viewer can only be built once the
    // callback delivers the other end. A connection that succeeds without delivering a channel
    // leaves viewer null, and that also counts as failure. Both ends must report open, because the
    // tests send straight after this returns.
    bool start() {
        host = std::make_shared<SessionData>(pair.offererChannel);
        if (!pair.connect([this](std::shared_ptr<webrtc::DataChannel> channel) {
                viewer = std::make_shared<SessionData>(channel);
            }))
            return false;
        return viewer && QTest::qWaitFor([this] { return host->isOpen() && viewer->isOpen(); }, 20000);
    }
    // Both sessions are disposed of before the channel under them is closed. The null checks cover
    // a start() that never ran or that failed before the viewer existed.
    ~DataPair() {
        if (host)
            host->dispose();
        if (viewer)
            viewer->dispose();
        pair.close();
    }
};

// Returns the full path, or an empty string if the file can't be opened. The content is flushed
// when the local QFile is destroyed on return, so the caller can send the file at once.
QString writeFile(QTemporaryDir& dir, const QString& name, qint64 size) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QByteArray(size, 'x'));
    return file.fileName();
}

// Builds a transfer by hand, without a channel. The path is set only for stored, and nothing
// creates that file, so the checks using it depend on the record alone and not on the disk.
FileTransfer transfer(bool outgoing, TransferStatus status, qint64 size, bool stored = false) {
    FileTransfer t;
    t.name = QStringLiteral("a.pdf");
    t.outgoing = outgoing;
    t.status = status;
    t.size = size;
    if (stored)
        t.path = QStringLiteral("/tmp/x/a.pdf");
    return t;
}

// The picker on screen (a closed one may linger until it is deleted).
QFileDialog* visibleDialog(QWidget& page) {
    for (auto* dialog : page.findChildren<QFileDialog*>())
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

} // namespace

class TestChatTransfers : public QObject {
    Q_OBJECT
private slots:
    // The rows sit on both sides of each limit. The unit is chosen before rounding, so 1048575
    // bytes stay in KB and show as 1024 KB, not 1.0 MB. Halves go up: 1536 / 1024 = 1.5 gives 2
    // KB, and 1310720 bytes are exactly 1.25 MB, giving 1.3 MB.
    void sizeText_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("512") << qint64(512) << "512 B";
        QTest::newRow("below a KB") << qint64(1023) << "1023 B";
        QTest::newRow("one KB") << qint64(1024) << "1 KB";
        QTest::newRow("half rounds up") << qint64(1536) << "2 KB";
        QTest::newRow("below half") << qint64(1535) << "1 KB";
        QTest::newRow("below a MB") << qint64(1048575) << "1024 KB";
        QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1.25 MB rounds up") << qint64(1310720) << "1.3 MB";
        QTest::newRow("below a GB") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("one GB") << qint64(1073741824) << "1.00 GB";
        // GB is the largest unit, so 5 TB reads as 5 × 1024 = 5120 GB. The qint64 on the first
        // factor makes the whole product 64-bit; in plain int it would overflow.
        QTest::newRow("5 TB") << qint64(5) * 1024 * 1073741824 << "5120.00 GB";
    }
    void sizeText() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatSize(bytes), text);
    }

    // The status travels as an int and is cast back in transferTexts. Of these rows only one is
    // revealable: incoming, done and with a path. Dropping any one of the three conditions must
    // turn it off, which is why a sent file with a path and a failed receipt with a path are both
    // listed.
    void transferTexts_data() {
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("revealable");
        const int running = int(TransferStatus::running), done = int(TransferStatus::done),
                  failed = int(TransferStatus::failed);
        QTest::newRow("sending") << true << running << false << "" << false;
        QTest::newRow("sent") << true << done << false << "Inviato · 2 KB" << false;
        QTest::newRow("sent with a path") << true << done << true << "Inviato · 2 KB" << false;
        QTest::newRow("receiving") << false << running << true << "" << false;
        QTest::newRow("received") << false << done << true << "Ricevuto · 2 KB" << true;
        QTest::newRow("received, not stored") << false << done << false << "Ricevuto · 2 KB" << false;
        QTest::newRow("receipt failed") << false << failed << true << "Trasferimento non riuscito" << false;
        QTest::newRow("send failed") << true << failed << false << "Trasferimento non riuscito" << false;
    }
    void transferTexts() {
        QFETCH(bool, outgoing);
        QFETCH(int, status);
        QFETCH(bool, stored);
        QFETCH(QString, text);
        QFETCH(bool, revealable);
        // 2000 bytes are 1.95 KB, hence the "2 KB" in the expected texts.
        const FileTransfer t = transfer(outgoing, TransferStatus(status), 2000, stored);
        QCOMPARE(transferStatusText(t), text);
        QCOMPARE(TransferTile::canReveal(t), revealable);
    }

    void progressAndShortTexts() {
        FileTransfer t = transfer(true, TransferStatus::running, 0);
        // A size of 0 must not reach the division; with 100 of 400 bytes the result is the plain
        // ratio, 0.25.
        QCOMPARE(transferProgress(t), 1.0); // unknown size: a full bar
        t.size = 400;
        t.transferred = 100;
        QCOMPARE(transferProgress(t), 0.25);
        QCOMPARE(chatTime(QDateTime(QDate(2026, 1, 2), QTime(9, 5))), QStringLiteral("09:05"));
        // Seconds are cut off, not rounded: 21:30:59 stays 21:30.
        QCOMPARE(chatTime(QDateTime(QDate(2026, 1, 2), QTime(21, 30, 59))), QStringLiteral("21:30"));
        QCOMPARE(sendingText({QStringLiteral("/home/u/a.pdf")}), QStringLiteral("Invio di a.pdf"));
        QCOMPARE(sendingText({QStringLiteral("/a/x"), QStringLiteral("/a/y")}),
                 QStringLiteral("Invio di 2 file"));
    }

    void emptyChatShowsTheHint() {
        DataPair data;
        QVERIFY(data.start());
        QWidget window;
        auto* view = new ChatView(*data.viewer, QStringLiteral("Utente"), &window);
        window.resize(340, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(view->emptyLabel()->isVisible());
        QVERIFY(!view->list()->isVisible());
        QCOMPARE(view->emptyLabel()->text(),
                 QStringLiteral("Nessun messaggio.\nScrivi qui sotto per iniziare."));
        QCOMPARE(view->input()->placeholderText(), QStringLiteral("Scrivi un messaggio…"));

        data.host->sendChat(QStringLiteral("ciao"));
        // The message has to cross the channel first, so this check polls. The hint is then tested
        // without waiting, because the list and the hint have to swap together.
        QTRY_VERIFY(view->list()->isVisible());
        QVERIFY(!view->emptyLabel()->isVisible());
    }

    // While shown, the chat keeps everything read; hidden, messages count as unread again.
    void chatViewMarksReadAndSends() {
        DataPair data;
        QVERIFY(data.start());
        for (const char* text : {"uno", "due", "tre"})
            QVERIFY(data.host->sendChat(QString::fromUtf8(text)));
        // All three messages must have arrived before any view exists; otherwise a shown view
        // could mark them read and the count of 3 would never be seen.
        QTRY_COMPARE(data.viewer->unread(), 3);

        QWidget window;
        auto* badge = new ChatBadgeIcon(*data.viewer, Qt::white, &window);
        // The badge is created after the messages came in, so it must take the current count on
        // construction and not only follow later changes.
        QCOMPARE(badge->unread(), 3);
        auto* view = new ChatView(*data.viewer, QStringLiteral("Utente"), &window);
        window.resize(340, 400);
        view->setGeometry(0, 40, 340, 360);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Nothing but showing the window happens between the count of 3 and this 0: being visible
        // is what marks the messages read.
        QTRY_COMPARE(data.viewer->unread(), 0);
        QCOMPARE(view->list()->model()->rowCount(), 3);

        QVERIFY(data.host->sendChat(QStringLiteral("quattro")));
        QTRY_COMPARE(data.viewer->chat().size(), 4);
        // Checked without waiting once the fourth message is in the chat: a visible view must
        // leave no unread message behind on arrival.
        QCOMPARE(data.viewer->unread(), 0);
        QCOMPARE(badge->unread(), 0);
        const QModelIndex last = view->list()->model()->index(3, 0);
        QCOMPARE(last.data().toString(), QStringLiteral("quattro"));
        QCOMPARE(last.data(ChatModel::MineRole).toBool(), false);

        // Only spaces: refused, left in the field, nothing sent.
        auto* send = view->findChild<QToolButton*>();
        QVERIFY(send);
        QCOMPARE(send->toolTip(), QStringLiteral("Invia"));
        QTest::keyClicks(view->input(), QStringLiteral("   "));
        send->click();
        QCOMPARE(view->input()->toPlainText(), QStringLiteral("   "));
        QCOMPARE(data.viewer->chat().size(), 4);
        // Clicking the button must not take the focus from the field, or the user would have to
        // click back into it before typing on.
        QVERIFY(view->input()->hasFocus());

        view->input()->clear();
        QTest::keyClicks(view->input(), QStringLiteral("va bene"));
        QTest::keyClick(view->input(), Qt::Key_Return);
        QCOMPARE(view->input()->toPlainText(), QString());
        // The sender's own chat holds the message as soon as the key press returns, so no waiting
        // is needed here. The host gets it over the channel and is polled below, reaching 5 with
        // its own four messages.
        QCOMPARE(data.viewer->chat().last().text, QStringLiteral("va bene"));
        QVERIFY(data.viewer->chat().last().mine);
        QTRY_COMPARE(data.host->chat().size(), 5);
        QCOMPARE(data.host->chat().last().text, QStringLiteral("va bene"));
        QCOMPARE(view->list()->model()->rowCount(), 5);

        // Shift+Enter starts a new line instead of sending.
        QTest::keyClicks(view->input(), QStringLiteral("a"));
        QTest::keyClick(view->input(), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(view->input(), QStringLiteral("b"));
        QCOMPARE(view->input()->toPlainText(), QStringLiteral("a\nb"));
        QCOMPARE(data.viewer->chat().size(), 5);

        // Hiding the view is enough to stop the marking; the view and its session stay alive, and
        // the next message counts as 1 because the earlier ones were already read.
        view->hide();
        QVERIFY(data.host->sendChat(QStringLiteral("sei lì?")));
        QTRY_COMPARE(data.viewer->unread(), 1);
        QCOMPARE(badge->unread(), 1);
    }

    void transfersViewListsTheNewestFirst() {
        DataPair data;
        QVERIFY(data.start());
        QWidget window;
        // The number is the most rows a view shows. With four files sent, the receiving view has
        // to drop one and the sending view shows them all.
        auto* received = new TransfersView(*data.viewer, 3, &window);
        auto* sent = new TransfersView(*data.host, 4, &window);
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!received->isVisible()); // nothing yet: no card at all

        QTemporaryDir dir;
        QStringList paths;
        // Each size differs, so a row can be told by its text as well as its name: file4.txt has
        // 12000 bytes, 11.7 KB, shown as 12 KB.
        for (int i = 1; i <= 4; ++i)
            paths << writeFile(dir, QStringLiteral("file%1.txt").arg(i), 3000 * i);
        data.host->sendFiles(paths);
        // The session keeps transfers oldest first, so last() is the newest, the opposite of the
        // view's order. The size test comes first because last() must not be called on an empty
        // list.
        QTRY_VERIFY_WITH_TIMEOUT(data.viewer->transfers().size() == 4 &&
                                     data.viewer->transfers().last()->status == TransferStatus::done,
                                 20000);
        QTRY_COMPARE(received->model()->rowCount(), 3);
        QVERIFY(received->isVisible());
        QTRY_COMPARE(received->model()->index(0, 0).data().toString(), QStringLiteral("file4.txt"));
        // Row 2 is the last of three rows: file4, file3, file2, with file1 left out.
        QCOMPARE(received->model()->index(2, 0).data().toString(), QStringLiteral("file2.txt"));
        QCOMPARE(data.viewer->transfers().size(), 4); // the oldest is only out of view
        const auto newest = received->model()->transferAt(0);
        QVERIFY(TransferTile::canReveal(*newest));
        QCOMPARE(received->model()->index(0, 0).data(Qt::AccessibleTextRole).toString(),
                 QStringLiteral("file4.txt, Ricevuto · 12 KB"));

        QTRY_COMPARE(sent->model()->rowCount(), 4);
        QTRY_COMPARE(sent->model()->index(0, 0).data(Qt::AccessibleTextRole).toString(),
                     QStringLiteral("file4.txt, Inviato · 12 KB"));
        QVERIFY(!TransferTile::canReveal(*sent->model()->transferAt(0)));

        // "Mostra nella cartella" is a real button for each received file, in the accessibility
        // tree and in the keyboard's tab order; its press opens the file's folder as a click does.
        const auto buttons = findAllAccessible(QAccessible::queryAccessibleInterface(received),
                                               QStringLiteral("Mostra nella cartella"), QAccessible::Button);
        // One button for each visible row, in row order. The description carries the file name,
        // since the buttons all share one label and could not otherwise be told apart by a screen
        // reader.
        QCOMPARE(buttons.size(), 3);
        QCOMPARE(buttons[0]->text(QAccessible::Description), QStringLiteral("file4.txt"));
        QVERIFY(received->revealButton(0)->focusPolicy() & Qt::TabFocus);
        QVERIFY(findAllAccessible(QAccessible::queryAccessibleInterface(sent),
                                  QStringLiteral("Mostra nella cartella"), QAccessible::Button)
                    .isEmpty());
        // The folder opener of this desktop, replaced by one that writes down what it was asked.
        QTemporaryDir bin;
        const QString opened = bin.filePath(QStringLiteral("opened.txt"));
        QFile opener(bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // The script appends its first argument to opened.txt, which gives the test both a sign
        // that it ran and the folder it was given.
        opener.write(QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\n").arg(opened).toUtf8());
        opener.close();
        opener.setPermissions(opener.permissions() | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        // The script's folder goes first in PATH so that its xdg-open is found before the
        // desktop's own. The variable belongs to the whole process, so the former value is put
        // back once the script has run.
        qputenv("PATH", bin.path().toUtf8() + ':' + path);
        QVERIFY(buttons[0]->actionInterface());
        // The press goes through the accessibility action, as assistive technology would do it,
        // not through a mouse click.
        buttons[0]->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opened), 5000);
        qputenv("PATH", path);
        QFile record(opened);
        QVERIFY(record.open(QIODevice::ReadOnly));
        // The folder is expected, not the file itself; trimmed() removes the newline that echo
        // adds.
        QCOMPARE(QString::fromUtf8(record.readAll()).trimmed(), QFileInfo(*newest->path).absolutePath());

        // Every row whole inside the card, under its header; the header's button puts the card
        // away, and the next transfer brings it back.
        const QRect listInCard(received->list()->mapTo(received, QPoint(0, 0)), received->list()->size());
        QVERIFY(received->rect().contains(listInCard));
        QCOMPARE(received->list()->height(), 3 * TransferTile::rowHeight);
        // A row's bottom is its last pixel, counted from 0, so it must be strictly less than the
        // viewport's height for the third row to show whole.
        QVERIFY(received->list()->visualRect(received->model()->index(2, 0)).bottom() <
                received->list()->viewport()->height());
        QVERIFY(received->closeButton());
        QCOMPARE(received->closeButton()->accessibleName(), QStringLiteral("Nascondi i trasferimenti"));
        received->closeButton()->click();
        QVERIFY(!received->isVisible());
        data.host->sendFiles({writeFile(dir, QStringLiteral("file5.txt"), 100)});
        // The card was hidden by its button, so only the arrival of file5.txt can make it visible
        // again.
        QTRY_VERIFY_WITH_TIMEOUT(received->isVisible(), 20000);
    }

    // The unread count is shown as it is, however large; only a badge too narrow for it ends
    // with "…".
    void unreadBadgeShowsTheNumber() {
        const QFontMetricsF metrics(unreadBadgeFont(QApplication::font()));
        QCOMPARE(unreadBadgeText(7, metrics, 40), QStringLiteral("7"));
        QCOMPARE(unreadBadgeText(150, metrics, 40), QStringLiteral("150"));
        // Nine digits don't fit in a width of 30, so the text is shortened at the end: the leading
        // 1 stays and the ellipsis closes it. The exact cut depends on the font, so only the two
        // ends are checked.
        const QString narrow = unreadBadgeText(123456789, metrics, 30);
        QVERIFY2(narrow.endsWith(QStringLiteral("…")) && narrow.startsWith(u'1'), qPrintable(narrow));
    }

    void pickAndSendFilesSendsTheChoice() {
        DataPair data;
        QVERIFY(data.start());
        QTemporaryDir dir;
        const QString a = writeFile(dir, QStringLiteral("a.pdf"), 100);
        const QString b = writeFile(dir, QStringLiteral("b.txt"), 200);
        QWidget page;
        page.resize(600, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        // Cancelled: nothing is sent.
        QFuture<void> cancelled = pickAndSendFiles(&page, *data.viewer);
        QFileDialog* dialog = nullptr;
        // The picker appears later, from the event loop, so the assignment is repeated inside the
        // polled condition until a visible dialog is found. The inner parentheses mark the
        // assignment as intended.
        QTRY_VERIFY((dialog = visibleDialog(page)));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("File da inviare"));
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
        dialog->reject();
        // The future must finish on cancelling too, or a caller waiting for it would hang. Only
        // after that does the empty transfer list prove that nothing was sent.
        QVERIFY(settle(cancelled));
        QVERIFY(data.viewer->transfers().isEmpty());

        QFuture<void> chosen = pickAndSendFiles(&page, *data.viewer);
        QTRY_VERIFY((dialog = visibleDialog(page)));
        dialog->setDirectory(dir.path());
        // As a user types it: several names are quoted.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QStringLiteral("\"a.pdf\" \"b.txt\""));
        // accept() is protected in QFileDialog but public in QDialog, so the call goes through the
        // base class. It is virtual, so the file dialog's own version still runs and reads the
        // typed names.
        static_cast<QDialog*>(dialog)->accept();
        QVERIFY(settle(chosen));
        QCOMPARE(shownMessage(), QStringLiteral("Invio di 2 file"));
        QTRY_VERIFY_WITH_TIMEOUT(data.host->transfers().size() == 2 &&
                                     data.host->transfers().last()->status == TransferStatus::done,
                                 20000);
        // The files arrive in the order chosen: a.pdf first, then b.txt with its 200 bytes.
        QCOMPARE(data.host->transfers().first()->name, QStringLiteral("a.pdf"));
        QCOMPARE(data.host->transfers().last()->size, 200);

        QFuture<void> one = pickAndSendFiles(&page, *data.viewer);
        QTRY_VERIFY((dialog = visibleDialog(page)));
        dialog->setDirectory(dir.path());
        dialog->selectFile(a);
        static_cast<QDialog*>(dialog)->accept();
        QVERIFY(settle(one));
        // A single file is announced by its name, without the folder, while two or more are
        // announced by their number.
        QCOMPARE(shownMessage(), QStringLiteral("Invio di a.pdf"));
    }
};

QTEST_MAIN(TestChatTransfers)
#include "test_chat_transfers.moc"
