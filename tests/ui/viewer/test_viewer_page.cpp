// The viewer page against a scripted host on the real server: the request, every answer a host
// can give, saved and typed passwords, and how the page leaves.
#include "host_fixture.h"
#include "ui_fixture.h"

#include "book/address_book.h"
#include "core/crypto_utils.h"
#include "session/peer_session.h"
#include "signaling/signaling.h"
#include "ui/common/dialogs.h"
#include "ui/viewer/viewer_page.h"

#include "support/accessibility.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace corvane;
using namespace corvane::test;

namespace {
// Salt and nonce travel as base64 text. The text is what the messages, the stored credential and
// authProof take; just pbkdf2 gets the decoded salt bytes. salt and otherSalt must differ, because
// a saved credential is told apart from the host's current password by comparing them.
const QString salt = QStringLiteral("c2FsdHNhbHRzYWx0c2FsdA==");
const QString otherSalt = QStringLiteral("b3RoZXJzYWx0b3RoZXJzYQ==");
const QString nonce = QStringLiteral("bm9uY2U=");
} // namespace

// One server, three peers, one address book and one window serve all the cases; the page is new
// for each. The page runs on m_viewer's own signaling, so m_viewer records the same answers the
// page receives, while m_host plays the remote device by sending the replies by hand. A case
// normally calls open(), makes m_host answer, then reads the page's phase, its widgets and the
// message shown. cleanup() separates the cases but leaves the book as it is, so entries and
// credentials carry over.
class TestViewerPage : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first case; if a check here fails, Qt Test runs none of the cases. The
    // peers must be registered before anything uses their ids, beginning with the account name,
    // which contains the viewer's id.
    void initTestCase() {
        m_server = startSessionServer();
        QVERIFY(m_server);
        m_host = std::make_unique<Peer>(QStringLiteral("host"));
        m_viewer = std::make_unique<Peer>(QStringLiteral("viewer"));
        m_stranger = std::make_unique<Peer>(QStringLiteral("stranger"));
        QVERIFY(m_host->waitRegistered());
        QVERIFY(m_viewer->waitRegistered());
        QVERIFY(m_stranger->waitRegistered());
        QCOMPARE(outcome(m_viewer->signaling.registerAccount(
                     QStringLiteral("tecnico-%1@example.org").arg(m_viewer->id()),
                     QStringLiteral("una password lunga"))),
                 QString());
        m_book = std::make_unique<AddressBook>(m_viewer->signaling);
        // The cases add devices and save credentials straight away, so the book has to be logged
        // in before the first one starts.
        QTRY_VERIFY(m_book->loggedIn());
        m_window.resize(900, 600);
        m_window.show();
    }

    // Qt Test calls this after every case and after each data row, including failed ones, so a row
    // never inherits the page or the messages of the row before it.
    void cleanup() {
        // The pointer is already null when the case deleted its page itself, as typedPassword
        // does.
        if (m_page) {
            m_page->close();
            delete m_page;
        }
        // Whatever the page left running on the host side is over before the next case.
        m_host->send(QStringLiteral("hangup"), m_viewer->id());
        // Gives messages still on their way time to arrive before the lists are emptied; a late
        // "hangup" would otherwise be counted by the next case.
        QTest::qWait(100);
        m_host->received.clear();
        m_viewer->received.clear();
    }

    void rejectionTexts_data() {
        QTest::addColumn<QJsonValue>("reason");
        // A QJsonValue rather than a text, so that a null value can stand for a message without
        // the member.
        QTest::addColumn<QString>("text");
        QTest::newRow("bad_password") << QJsonValue("bad_password") << "Password errata";
        QTest::newRow("locked") << QJsonValue("locked")
                                << "Troppi tentativi errati: riprova tra qualche minuto";
        QTest::newRow("busy") << QJsonValue("busy") << "Il dispositivo è già impegnato in un'altra sessione";
        QTest::newRow("unsupported") << QJsonValue("unsupported")
                                     << "Questo dispositivo non può essere assistito";
        QTest::newRow("timeout") << QJsonValue("timeout") << "Nessuna risposta dal dispositivo remoto";
        QTest::newRow("too_many") << QJsonValue("too_many")
                                  << "Troppe richieste non accolte: riprova tra qualche minuto";
        QTest::newRow("declined") << QJsonValue("declined") << "L'utente remoto ha rifiutato la richiesta";
        // With no reason the page falls back to the same text as "declined".
        QTest::newRow("no reason") << QJsonValue() << "L'utente remoto ha rifiutato la richiesta";
    }
    void rejectionTexts() {
        QFETCH(QJsonValue, reason);
        QFETCH(QString, text);
        open();
        QSignalSpy closed(m_page, &ViewerPage::closed);
        QCOMPARE(m_page->status()->text(), QStringLiteral("In attesa che l'utente remoto accetti…"));
        QJsonObject fields;
        // The null row sends a "reject" with no "reason" member at all, which is different from
        // sending a null one.
        if (!reason.isNull())
            fields.insert(QStringLiteral("reason"), reason);
        m_host->send(QStringLiteral("reject"), m_viewer->id(), fields);
        QVERIFY(closed.wait(10000));
        QCOMPARE(shownMessage(), text);
        // A later final event shows nothing more.
        m_host->send(QStringLiteral("reject"), m_viewer->id(), {{"reason", "busy"}});
        // Nothing signals that an event was ignored, so the case waits a fixed time and then
        // checks that the count is still 1.
        QTest::qWait(300);
        QCOMPARE(closed.size(), 1);
        QCOMPARE(shownMessage(), text);
    }

    // Only the remote device is listened to; "error" comes from the server, whoever sent it.
    void strangersAreIgnoredErrorsAreNot() {
        open();
        QSignalSpy closed(m_page, &ViewerPage::closed);
        // This installation also asks another device, which answers: not the page's device.
        m_viewer->send(QStringLiteral("connect"), m_stranger->id());
        QVERIFY(m_stranger->waitFor(QStringLiteral("request")));
        m_stranger->send(QStringLiteral("challenge"), m_viewer->id(), {{"salt", salt}, {"nonce", nonce}});
        m_stranger->send(QStringLiteral("accept"), m_viewer->id());
        m_stranger->send(QStringLiteral("reject"), m_viewer->id(), {{"reason", "busy"}});
        // The "reject" was sent last, so once it is here the challenge and the accept are expected
        // to be here too, and the next two lines count them without waiting. The counts show that
        // the messages did reach this installation, so the page staying in its requesting phase
        // means it ignored them.
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->ofType(QStringLiteral("challenge")).size(), 1);
        QCOMPARE(m_viewer->ofType(QStringLiteral("accept")).size(), 1);
        QCOMPARE(closed.size(), 0);
        QCOMPARE(m_page->phase(), ViewerPage::Phase::requesting);

        // The server refuses a connect to a device that is not there.
        delete m_page;
        QSignalSpy* refused = nullptr;
        // open() can't be used here: it waits for m_host to receive the request, and this one is
        // addressed to another id.
        m_page = new ViewerPage(m_viewer->signaling, *m_book, QStringLiteral("000000001"), &m_window);
        m_window.setCentralWidget(m_page);
        refused = new QSignalSpy(m_page, &ViewerPage::closed);
        std::unique_ptr<QSignalSpy> owned(refused);
        const auto error = m_viewer->waitFor(QStringLiteral("error"));
        QVERIFY(error);
        // m_viewer and the page both receive the error, and m_viewer may record it first, so the
        // page is given time to react.
        QTRY_COMPARE(refused->size(), 1);
        QCOMPARE(shownMessage(), error->value(QStringLiteral("message")).toString());
        // Without this, an error lacking a "message" would pass the comparison above as two empty
        // texts.
        QVERIFY(!shownMessage().isEmpty());
    }

    // The stored salt equals the one in the challenge, so the stored key still fits and the page
    // answers with a proof without asking for a password.
    void savedCredentialProvesAtOnce() {
        const QString key =
            QString::fromLatin1(pbkdf2("segreta", QByteArray::fromBase64(salt.toLatin1())).toBase64());
        storeCredential(StoredCredential{salt, key});
        open();
        QSignalSpy closed(m_page, &ViewerPage::closed);
        m_host->send(QStringLiteral("challenge"), m_viewer->id(), {{"salt", salt}, {"nonce", nonce}});
        const auto auth = m_host->waitFor(QStringLiteral("auth"));
        QVERIFY(auth);
        // The expected proof is computed here from the same key and nonce, host id first and
        // viewer id second; swapping the ids would describe a different proof.
        QCOMPARE(auth->value(QStringLiteral("proof")).toString(),
                 authProof(key, nonce, m_host->id(), m_viewer->id()));
        QCOMPARE(m_page->phase(), ViewerPage::Phase::savedCredential);
        QVERIFY(m_page->status());
        QCOMPARE(m_page->status()->text(), QStringLiteral("Accesso con la password salvata…"));
        QVERIFY(!m_page->passwordField());
        expectAccessible();

        // Refused: the saved credential goes, and the technician is told to type it again.
        m_host->send(QStringLiteral("reject"), m_viewer->id(), {{"reason", "bad_password"}});
        QVERIFY(closed.wait(10000));
        QCOMPARE(shownMessage(),
                 QStringLiteral("La password salvata non è più valida: inseriscila di nuovo"));
        // The book may show the removal some time after the page has closed, hence the polling.
        QTRY_VERIFY_WITH_TIMEOUT(!storedCredential(), 10000);
    }

    void savedCredentialWithAnotherSaltShowsTheCard() {
        // The key is a placeholder: with a salt that doesn't match the challenge, the page must
        // not compute a proof from it.
        storeCredential(StoredCredential{otherSalt, QStringLiteral("a2V5")});
        open();
        m_host->send(QStringLiteral("challenge"), m_viewer->id(), {{"salt", salt}, {"nonce", nonce}});
        QTRY_VERIFY(m_page->passwordField());
        QCOMPARE(m_page->phase(), ViewerPage::Phase::challenged);
        expectAccessible();
        // Tab reads the page: the bar first, then the card from the field down.
        const QList<QWidget*> chain = tabChain(&m_window);
        QVERIFY2(readingOrderProblem(chain).isEmpty(), qPrintable(readingOrderProblem(chain)));
        QCOMPARE(namesOf(chain).first(), QStringLiteral("Indietro"));
        // Leaves time for a wrongly sent "auth" to reach the host before checking that there is
        // none.
        QTest::qWait(300);
        QVERIFY(m_host->ofType(QStringLiteral("auth")).isEmpty());
        QVERIFY(storedCredential().has_value()); // kept until replaced
        // Empty: "Collegati" does nothing.
        m_page->connectButton()->click();
        QCOMPARE(m_page->phase(), ViewerPage::Phase::challenged);
    }

    // A typed password proves; the credential is stored only after an acceptance that says the
    // password let us in, and only when the box stays ticked. The person at the host may press
    // "Accetta" while a wrong password is on its way: that accept carries no "via".
    void typedPassword_data() {
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QJsonValue>("via"); // null: no "via" member
        // True in the first row alone: storing takes both the ticked box and "via" equal to
        // "password". The last three rows keep the box ticked, so there the "via" is what prevents
        // it.
        QTest::addColumn<bool>("stored");
        QTest::newRow("remembered") << true << QJsonValue("password") << true;
        QTest::newRow("not remembered") << false << QJsonValue("password") << false;
        QTest::newRow("consented while the proof was on its way") << true << QJsonValue() << false;
        QTest::newRow("another via") << true << QJsonValue("consent") << false;
        QTest::newRow("via not a text") << true << QJsonValue(true) << false;
    }
    // Follows one typed password from the challenge to the hangup, checking the credential twice:
    // still absent while the proof is unanswered, then present or absent after the accept, as the
    // row says.
    void typedPassword() {
        QFETCH(bool, remember);
        QFETCH(QJsonValue, via);
        QFETCH(bool, stored);
        // The "remembered" row leaves a credential with this same salt in the book. If it stayed,
        // the page of the next row would prove with it at once and the password field would not
        // appear.
        storeCredential(std::nullopt);
        open();
        m_host->send(QStringLiteral("challenge"), m_viewer->id(), {{"salt", salt}, {"nonce", nonce}});
        QTRY_VERIFY(m_page->passwordField());
        QVERIFY(m_page->rememberBox());
        QVERIFY(m_page->rememberBox()->isChecked());
        QCOMPARE(m_page->rememberBox()->text(), QStringLiteral("Memorizza nella mia rubrica"));
        if (!remember)
            m_page->rememberBox()->click();
        QTest::keyClicks(m_page->passwordField(), QStringLiteral("segreta"));
        QTest::keyClick(m_page->passwordField(), Qt::Key_Return);
        // Field and button are locked once the proof is sent, so a second Return or click can't
        // send another for the same challenge.
        QVERIFY(!m_page->connectButton()->isEnabled());
        QVERIFY(!m_page->passwordField()->isEnabled());
        const auto auth = m_host->waitFor(QStringLiteral("auth"));
        QVERIFY(auth);
        const QString key =
            QString::fromLatin1(pbkdf2("segreta", QByteArray::fromBase64(salt.toLatin1())).toBase64());
        QCOMPARE(auth->value(QStringLiteral("proof")).toString(),
                 authProof(key, nonce, m_host->id(), m_viewer->id()));
        QCOMPARE(m_page->phase(), ViewerPage::Phase::proofSent);
        expectAccessible();
        QTest::qWait(300);
        QVERIFY(!storedCredential());

        QJsonObject accept;
        if (!via.isNull())
            accept.insert(QStringLiteral("via"), via);
        m_host->send(QStringLiteral("accept"), m_viewer->id(), accept);
        QTRY_COMPARE(m_page->phase(), ViewerPage::Phase::accepted);
        QVERIFY(m_page->session());
        expectAccessible();
        if (stored) {
            QTRY_VERIFY_WITH_TIMEOUT(storedCredential().has_value(), 10000);
            // What is kept is the challenge's salt with the derived key, not the typed password.
            QCOMPARE(*storedCredential(), (StoredCredential{salt, key}));
        } else {
            // An absence can't be polled for, so the case allows half a second for an unwanted
            // save to show up.
            QTest::qWait(500);
            QVERIFY(!storedCredential());
        }

        // Leaving after acceptance hangs the session up, once.
        QSignalSpy closed(m_page, &ViewerPage::closed);
        m_page->disconnectButton()->click();
        // Checked without waiting: closed() is emitted during the click itself.
        QCOMPARE(closed.size(), 1);
        QVERIFY(m_host->waitFor(QStringLiteral("hangup")));
        // Closing and deleting a page that has already hung up must not send a second "hangup";
        // the count after the pause proves it.
        m_page->close();
        delete m_page;
        QTest::qWait(300);
        QCOMPARE(m_host->ofType(QStringLiteral("hangup")).size(), 1);
    }

    // Before acceptance there is no session to hang up, so the same button withdraws the request,
    // and the host sees "cancel" where typedPassword sees "hangup". The chat and fullscreen
    // toggles don't exist yet in this phase.
    void closingWhileWaitingGivesUpTheRequest() {
        open();
        QSignalSpy closed(m_page, &ViewerPage::closed);
        QCOMPARE(m_page->disconnectButton()->text(), QStringLiteral("Disconnetti"));
        QVERIFY(!m_page->chatToggle());
        QVERIFY(!m_page->fullscreenToggle());
        QCOMPARE(m_page->phase(), ViewerPage::Phase::requesting);
        expectAccessible();
        m_page->disconnectButton()->click();
        QCOMPARE(closed.size(), 1);
        // The server tells the host the request is withdrawn.
        QVERIFY(m_host->waitFor(QStringLiteral("cancel")));
        QCOMPARE(shownMessage().isEmpty() || shownMessage() != QStringLiteral("Sessione terminata"), true);
    }

    void titleFromTheBook() {
        QCOMPARE(outcome(m_book->add(m_host->id())), QString());
        QCOMPARE(outcome(m_book->rename(m_host->id(), QStringLiteral("PC di Anna"))), QString());
        QTRY_VERIFY(m_book->byId(m_host->id()) && m_book->byId(m_host->id())->alias);
        open();
        QCOMPARE(m_page->title(), QStringLiteral("PC di Anna"));
        QCOMPARE(m_page->barTitle()->shownText(), QStringLiteral("PC di Anna"));
        // A name too long for the bar ends with "…" rather than a glyph cut in half; a screen
        // reader still gets the whole name.
        const QString longName =
            QStringLiteral("PC di Anna Rossi, amministrazione della sede di Bologna, secondo piano");
        QCOMPARE(outcome(m_book->rename(m_host->id(), longName)), QString());
        QTRY_VERIFY(m_book->byId(m_host->id())->alias == longName);
        // Narrow enough that the long name can't fit in the bar.
        m_window.resize(640, 600);
        open();
        // Once laid out: most of the name, then the ellipsis.
        QTRY_VERIFY(m_page->barTitle()->shownText().endsWith(QStringLiteral("…")) &&
                    m_page->barTitle()->shownText().size() > 10);
        // The ellipsis is a single character, so chopped(1) removes exactly that: "PC di Anna Ro…"
        // becomes "PC di Anna Ro", which must be the beginning of the full name.
        QVERIFY(longName.startsWith(m_page->barTitle()->shownText().chopped(1)));
        QCOMPARE(m_page->barTitle()->text(), longName);
        QCOMPARE(m_page->barTitle()->accessibleName(), longName);
        // The window is shared, so its usual width is restored for whatever runs next.
        m_window.resize(900, 600);
        delete m_page;
        // An id with no name in the book is shown as the title in groups of three digits. The
        // title is read at once, with no answer from the server needed.
        m_page = new ViewerPage(m_viewer->signaling, *m_book, QStringLiteral("123456789"), &m_window);
        QCOMPARE(m_page->title(), QStringLiteral("123 456 789"));
    }

private:
    // Every control of the page, in the phase it is in, has a name and an action that works.
    void expectAccessible() {
        // Inspects the whole window, so it has to be called again in each phase, as the controls
        // change. A failed check marks the case as failed but returns just from this helper, not
        // from the caller.
        const QStringList defects = accessibilityDefects(&m_window);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
    }

    // Replaces the current page with a new one for m_host and returns once the host has the
    // request, so a case can answer straight away. Anything the page should find in the book must
    // be stored before this call.
    void open() {
        delete m_page;
        m_page = new ViewerPage(m_viewer->signaling, *m_book, m_host->id(), &m_window);
        m_window.setCentralWidget(m_page);
        m_page = qobject_cast<ViewerPage*>(m_window.centralWidget());
        QVERIFY(m_host->waitFor(QStringLiteral("request")));
    }

    // Leaves the book holding exactly this credential for the host; nullopt clears it. A
    // credential belongs to a device's entry, so the entry is added first if missing. Returns
    // after the book shows the new value, so a page opened next sees it.
    void storeCredential(const std::optional<StoredCredential>& credential) {
        if (!m_book->byId(m_host->id()))
            QCOMPARE(outcome(m_book->add(m_host->id())), QString());
        QCOMPARE(outcome(m_book->saveCredential(m_host->id(), credential)), QString());
        QTRY_COMPARE(storedCredential(), credential);
    }

    // Gives nullopt both when the host isn't in the book and when its entry has no credential.
    std::optional<StoredCredential> storedCredential() const {
        const auto device = m_book->byId(m_host->id());
        return device ? device->credential : std::nullopt;
    }

    // Members are destroyed from last to first, and this order relies on it: the window with any
    // page in it goes before the book, the book before the peer whose signaling it was given, and
    // the server last.
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Peer> m_host;
    std::unique_ptr<Peer> m_viewer;
    std::unique_ptr<Peer> m_stranger;
    std::unique_ptr<AddressBook> m_book;
    QMainWindow m_window;
    // The window owns the page as its central widget. QPointer turns null when the page is
    // deleted, whoever deletes it, so cleanup() and open() can run after a case has already done
    // so.
    QPointer<ViewerPage> m_page;
};

// The macro creates the QApplication before the test object, which the QMainWindow member needs: a
// widget can't be constructed without one.
QTEST_MAIN(TestViewerPage)
#include "test_viewer_page.moc"
