#include "core/channel_names.h"
#include "core/method_channel.h"
#include "core/preferences.h"
#include "desktop/autostart.h"
#include "session/peer_session.h"
#include "signaling/signaling.h"
#include "ui/home/autostart_dialog.h"

#include "support/futures.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <optional>
#include <stdexcept>

using namespace corvane;

namespace {

// Plays the program's side of `corvane/system` and records every call.
struct FakeSystem {
    bool supported = true;
    // Both the starting state and the result: an accepted setAutostart changes it, so tests read
    // it afterwards.
    bool enabled = false;
    std::optional<QString> refuseWith; // answer setAutostart with the "autostart" error
    // Takes precedence over the other settings: every method then succeeds without a value.
    bool answerNull = false;
    // One entry per call in order of arrival, such as "autostartSupported" or "setAutostart:true".
    QStringList calls;

    // The handler captures this object, so it must stay in place for as long as calls can still
    // reach the messenger.
    void install(MethodMessenger& messenger) {
        messenger.setHandler(systemChannel, [this](const QString& method, const QVariantMap& args) {
            // Logged before anything is decided, so refused and unknown calls appear in the list
            // too.
            calls << method + (args.isEmpty() ? QString()
                                              : QStringLiteral(":") + args.value("enabled").toString());
            if (answerNull)
                return MethodResult::success();
            if (method == u"autostartSupported")
                return MethodResult::success(supported);
            if (method == u"autostartEnabled")
                return MethodResult::success(enabled);
            if (method == u"setAutostart") {
                // A refusal returns before the state is changed, so enabled keeps its earlier
                // value.
                if (refuseWith)
                    return MethodResult::error(QStringLiteral("autostart"), *refuseWith);
                enabled = args.value(QStringLiteral("enabled")).toBool();
                return MethodResult::success(enabled);
            }
            return MethodResult::notImplemented();
        });
    }
};

// Opens the preferences anew on each call and so reads what was really stored. Empty means nothing
// was recorded, which differs from a stored false.
std::optional<bool> asked() {
    return Preferences::open()->getBool(Autostart::askedKey);
}

// Hidden dialogs are passed over, because one that has closed may still exist for a while. Returns
// null when none is showing, so callers wait for it first.
AutostartDialog* openDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<AutostartDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

} // namespace

class TestAutostart : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test and every data row, so a stored "asked" mark cannot
    // carry over into the next one.
    void init() { test::freshProfile(QStringLiteral("autostart")); }

    void withoutNativeSideNothingIsSupported() {
        // No handler is installed, so every call on the channel ends as not implemented. That must
        // read as "no", not surface as an exception.
        MethodMessenger messenger;
        QCOMPARE(test::resultOf(Autostart::supported(&messenger)), false);
        QCOMPARE(test::resultOf(Autostart::enabled(&messenger)), false);
        int offers = 0;
        QWidget page;
        // The offer would say yes if it were called, so a count of zero can only mean that it was
        // never made.
        test::resultOf(Autostart::askOnce(&messenger, &page, [&](QObject*) {
            ++offers;
            return QtFuture::makeReadyFuture(true);
        }));
        QCOMPARE(offers, 0);
        QVERIFY(!asked());
    }

    void absentAnswersCountAsFalse() {
        MethodMessenger messenger;
        FakeSystem system;
        system.answerNull = true;
        system.install(messenger);
        QCOMPARE(test::resultOf(Autostart::supported(&messenger)), false);
        // The choice sent was true, but the result follows the answer. An answer without a value
        // counts as off.
        QCOMPARE(test::resultOf(Autostart::set(&messenger, true)), false);
    }

    void enabledAsksOnlyWhenSupported() {
        MethodMessenger messenger;
        FakeSystem system;
        system.supported = false;
        // Contradicts the missing support on purpose: the false below has to come from the first
        // query, and the call list shows that the second was not sent.
        system.enabled = true;
        system.install(messenger);
        QCOMPARE(test::resultOf(Autostart::enabled(&messenger)), false);
        QCOMPARE(system.calls, QStringList{"autostartSupported"});

        system.supported = true;
        // Cleared so that the next comparison sees only the calls of the second round.
        system.calls.clear();
        QCOMPARE(test::resultOf(Autostart::enabled(&messenger)), true);
        QCOMPARE(system.calls, (QStringList{"autostartSupported", "autostartEnabled"}));
    }

    void setPassesTheChoiceAndTheRefusal() {
        MethodMessenger messenger;
        FakeSystem system;
        system.install(messenger);
        QCOMPARE(test::resultOf(Autostart::set(&messenger, true)), true);
        QCOMPARE(test::resultOf(Autostart::set(&messenger, false)), false);
        QCOMPARE(system.calls, (QStringList{"setAutostart:true", "setAutostart:false"}));

        system.refuseWith = QStringLiteral("Operation not permitted");
        // The refusal travels inside the future: it appears as an exception with the original code
        // and message once the future is waited for.
        QFuture<bool> refused = Autostart::set(&messenger, true);
        // Settled first, because the answer needs the event loop and waitForFinished alone would
        // block this thread.
        QVERIFY(test::settle(refused));
        try {
            refused.waitForFinished();
            QFAIL("the refusal was not reported");
        } catch (const MethodCallError& error) {
            QCOMPARE(error.code(), QStringLiteral("autostart"));
            QCOMPARE(error.message(), QStringLiteral("Operation not permitted"));
        }
    }

    // The first four columns set the scene, the other four are the expected result. The answer
    // column is true even in rows where no offer is made, so a wrongly made offer would also
    // switch autostart on.
    void askOnce_data() {
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("alreadyOn");
        QTest::addColumn<bool>("askedBefore");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QStringList>("setCalls");
        QTest::addColumn<bool>("askedAfter");
        QTest::addColumn<bool>("onAfter");

        // Leaves no "asked" mark, so the offer can still be made if support appears later.
        QTest::newRow("not supported")
            << false << false << false << true << false << QStringList{} << false << false;
        // There is nothing left to ask, so the question is marked as settled without an offer or a
        // setAutostart call.
        QTest::newRow("already on") << true << true << false << true << false << QStringList{} << true
                                    << true;
        QTest::newRow("asked before")
            << true << false << true << true << false << QStringList{} << true << false;
        // Declining is remembered but sends nothing: the system is contacted only to switch
        // autostart on.
        QTest::newRow("no, thanks") << true << false << false << false << true << QStringList{} << true
                                    << false;
        QTest::newRow("allow") << true << false << false << true << true << QStringList{"setAutostart:true"}
                               << true << true;
    }
    void askOnce() {
        QFETCH(bool, supported);
        QFETCH(bool, alreadyOn);
        QFETCH(bool, askedBefore);
        QFETCH(bool, answer);
        QFETCH(bool, offered);
        QFETCH(QStringList, setCalls);
        QFETCH(bool, askedAfter);
        QFETCH(bool, onAfter);

        if (askedBefore)
            Preferences::open()->setBool(Autostart::askedKey, true);
        MethodMessenger messenger;
        FakeSystem system;
        system.supported = supported;
        system.enabled = alreadyOn;
        system.install(messenger);
        QWidget page;
        int offers = 0;
        test::resultOf(Autostart::askOnce(&messenger, &page, [&](QObject* context) {
            ++offers;
            // Asked before the answer is stored, so a crash in the dialog does not count as asked.
            [&] { QVERIFY(!asked().value_or(false)); }();
            // Each check has a lambda of its own because a failing macro does a plain return,
            // which would not compile in a lambda that returns a future.
            [&] { QCOMPARE(context, static_cast<QObject*>(&page)); }();
            return QtFuture::makeReadyFuture(answer);
        }));
        QCOMPARE(offers, offered ? 1 : 0);
        // The filter leaves out the two queries, so the rows need to list only attempts to change
        // the setting.
        QCOMPARE(system.calls.filter(QStringLiteral("setAutostart")), setCalls);
        // For these rows a missing mark and a stored false mean the same.
        QCOMPARE(asked().value_or(false), askedAfter);
        QCOMPARE(system.enabled, onAfter);
    }

    void offeredOnlyOnce() {
        MethodMessenger messenger;
        FakeSystem system;
        system.install(messenger);
        QWidget page;
        int offers = 0;
        // Answers no, so autostart stays off. Only the stored mark, not the system's state, can
        // keep the later two calls from asking again.
        auto decline = [&](QObject*) {
            ++offers;
            return QtFuture::makeReadyFuture(false);
        };
        test::resultOf(Autostart::askOnce(&messenger, &page, decline));
        test::resultOf(Autostart::askOnce(&messenger, &page, decline));
        test::resultOf(Autostart::askOnce(&messenger, &page, decline));
        QCOMPARE(offers, 1);
        QVERIFY(!system.enabled);
    }

    void goneScreenIsNotAskedAndAskedAgainLater() {
        MethodMessenger messenger;
        FakeSystem system;
        system.install(messenger);
        // Created on the heap so that it can be deleted while the request is still on its way.
        auto* page = new QWidget;
        int offers = 0;
        auto allow = [&](QObject*) {
            ++offers;
            return QtFuture::makeReadyFuture(true);
        };
        QFuture<void> first = Autostart::askOnce(&messenger, page, allow);
        delete page; // before the channel has answered
        // The future must still finish although its page is gone. A caller waiting on it would
        // otherwise hang.
        test::resultOf(first);
        QCOMPARE(offers, 0);
        // The mark is stored only once an offer is really made, which is what lets the next page
        // ask.
        QVERIFY(!asked().value_or(false));

        QWidget next;
        test::resultOf(Autostart::askOnce(&messenger, &next, allow));
        QCOMPARE(offers, 1);
        QVERIFY(system.enabled);
    }

    void refusedRegistrationStillCountsAsAsked() {
        MethodMessenger messenger;
        FakeSystem system;
        system.refuseWith = QStringLiteral("denied");
        system.install(messenger);
        QWidget page;
        test::resultOf(
            Autostart::askOnce(&messenger, &page, [](QObject*) { return QtFuture::makeReadyFuture(true); }));
        // The user did answer, so the mark is kept although the system said no. The list below
        // shows a single attempt and no retry.
        QCOMPARE(asked(), std::optional<bool>(true));
        QCOMPARE(system.calls.filter(QStringLiteral("setAutostart")), QStringList{"setAutostart:true"});
    }

    // "Consenti" allows; "No, grazie", Escape and the header's close button decline. A click
    // outside answers nothing.
    void dialogShowsTheOfferAndItsAnswers_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("allow");
        QTest::newRow("Consenti") << QStringLiteral("Consenti") << true;
        QTest::newRow("No, grazie") << QStringLiteral("No, grazie") << false;
        QTest::newRow("Escape") << QStringLiteral("Escape") << false;
        // The header button shows no such text; it is found by its accessible name, which the
        // search in the test also compares.
        QTest::newRow("close button") << QStringLiteral("Chiudi") << false;
    }
    void dialogShowsTheOfferAndItsAnswers() {
        QFETCH(QString, answer);
        QFETCH(bool, allow);
        MethodMessenger messenger;
        FakeSystem system;
        system.install(messenger);
        QWidget page;
        page.show();
        Observable<std::shared_ptr<PeerSession>> session;
        // Stays pending until the dialog is answered. The session is empty, so nothing delays the
        // offer.
        QFuture<void> done = askAutostartOnce(&messenger, &page, session);
        // The dialog opens only after the channel has answered, so the check is repeated while
        // events are processed.
        QTRY_VERIFY(openDialog());
        AutostartDialog* dialog = openDialog();

        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("Avviare Corvane all'accensione?")));
        QVERIFY(texts.contains(QStringLiteral(
            "Se lo consenti, Corvane si avvierà automaticamente ogni volta che accendi il computer, così "
            "l'assistenza potrà raggiungerti senza che tu debba aprirlo.\n\nNessuno potrà collegarsi senza "
            "il tuo "
            "consenso o la password di accesso non presidiato. Puoi cambiare questa scelta in qualsiasi "
            "momento "
            "dalle Impostazioni.")));
        QCOMPARE(dialog->declineButton()->text(), QStringLiteral("No, grazie"));
        QCOMPARE(dialog->allowButton()->text(), QStringLiteral("Consenti"));
        QVERIFY(dialog->isModal());

        // The dialog is modal and must swallow this click. Both it and the pending future have to
        // be unchanged afterwards.
        QTest::mouseClick(&page, Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY(dialog->isVisible());
        QVERIFY(!done.isFinished());

        if (answer == u"Escape") {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            QAbstractButton* button = nullptr;
            // Compares the accessible name as well as the text, since a button may carry only one
            // of them.
            for (auto* b : dialog->findChildren<QAbstractButton*>())
                if (b->accessibleName() == answer || b->text() == answer)
                    button = b;
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        test::resultOf(done);
        // All four answers count as asked, closing the dialog included. They differ only in
        // whether autostart ends up on.
        QCOMPARE(asked(), std::optional<bool>(true));
        QCOMPARE(system.enabled, allow);
        // The future may finish before the dialog has disappeared, so this waits instead of
        // checking once.
        QTRY_VERIFY(!openDialog());
    }

    // A hosted session that starts while the offer is open takes it off the shared screen; the
    // offer comes back, unanswered, once the session has ended, and is asked only once.
    void offerStepsAsideDuringAHostedSession() {
        MethodMessenger messenger;
        FakeSystem system;
        system.install(messenger);
        QWidget page;
        page.show();
        // Declared before the session, so it is destroyed after it. The PeerSession is built on a
        // reference to it.
        Signaling signaling;
        Observable<std::shared_ptr<PeerSession>> session;
        QFuture<void> done = askAutostartOnce(&messenger, &page, session);
        QTRY_VERIFY(openDialog());

        // Publishing a session with the host role is what takes the open dialog away. The future
        // stays pending, and nothing is recorded as an answer.
        session.set(std::make_shared<PeerSession>(PeerRole::host, QStringLiteral("123456789"), signaling));
        QTRY_VERIFY(!openDialog());
        // Waits longer than the delay, so a timer that ran on in spite of the session would have
        // reopened the dialog by now.
        QTest::qWait(reofferDelayMs + 500); // not while the session runs
        QVERIFY(!openDialog());
        QVERIFY(!done.isFinished());
        QVERIFY(!asked().has_value());

        // An empty pointer marks the end of the session, and the delay before the new offer counts
        // from here.
        session.set(nullptr);
        QTest::qWait(reofferDelayMs / 2); // the window is still returning from the panel
        QVERIFY(!openDialog());
        // Half the delay has already passed, so a limit of three times the delay leaves room for a
        // slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(openDialog(), reofferDelayMs * 3);
        QTest::mouseClick(openDialog()->declineButton(), Qt::LeftButton);
        test::resultOf(done);
        QCOMPARE(asked(), std::optional<bool>(true));
        // The withdrawn dialog must not have been taken for consent, and the refusal afterwards
        // sends nothing either.
        QCOMPARE(system.calls.filter(QStringLiteral("setAutostart")), QStringList());
        QTRY_VERIFY(!openDialog());
    }
};

// Needs a full QApplication, because these tests show widgets and send them clicks and keys.
QTEST_MAIN(TestAutostart)
#include "test_autostart.moc"
