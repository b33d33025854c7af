// The update strip of the home page against the real server offering a newer signed version:
// the offer with its notes, "Installa" and "Più tardi", the download in a developer's build, and
// the settings switch that turns the automatic check off. The rules are checked as a table.
#include "ui_fixture.h"

#include "core/method_channel.h"
#include "desktop/updater.h"
#include "main.h"
#include "services.h"
#include "ui/common/theme.h"
#include "ui/home/home_page.h"
#include "ui/home/settings_dialog.h"
#include "ui/home/update_banner.h"

#include "support/accessibility.h"
#include "support/test_env.h"
#include "support/update_release.h"

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

using namespace corvane;
using namespace corvane::test;
using Phase = UpdateStatus::Phase;
using Action = UpdateBannerContent::Action;

Q_DECLARE_METATYPE(UpdateStatus)
Q_DECLARE_METATYPE(UpdateBannerContent)

namespace {

// Gives version and displayVersion different values, 2.1.0 and 2.1, so the titles in the table
// prove that the display form is the one shown. The default total of -1 stands for a size that is
// not known.
UpdateStatus statusAt(Phase phase, qint64 received = 0, qint64 total = -1, const QString& message = {}) {
    UpdateStatus status;
    status.phase = phase;
    status.item.version = QStringLiteral("2.1.0");
    status.item.displayVersion = QStringLiteral("2.1");
    status.item.releaseNotes = QStringLiteral("Note");
    status.received = received;
    status.total = total;
    status.message = message;
    return status;
}

// Sets visible to true for all rows built with it; the hidden banner is expected only through a
// default-constructed UpdateBannerContent.
UpdateBannerContent content(const QString& title, const QString& text, int progress, QList<Action> actions) {
    return UpdateBannerContent{true, title, text, progress, std::move(actions)};
}

} // namespace

// Tests the banner at two levels: rules() feeds made-up statuses to the pure function
// updateBannerContent(), while the other test lets a real updater move through its phases and
// reads the widgets.
class TestUpdateBanner : public QObject {
    Q_OBJECT
private slots:
    void rules_data() {
        QTest::addColumn<UpdateStatus>("status");
        QTest::addColumn<UpdateBannerContent>("expected");
        // A status with no phase set must give the default content, which is what keeps the banner
        // hidden before any check has found something.
        QTest::newRow("nothing") << UpdateStatus{} << UpdateBannerContent{};
        QTest::newRow("offered") << statusAt(Phase::available)
                                 << content("È disponibile Corvane 2.1", "Note", -1,
                                            {Action::install, Action::later});
        // Progress is a whole percentage, 1,500,000 of 3,000,000 giving 50, and the text counts a
        // megabyte as 1,000,000 bytes.
        QTest::newRow("half downloaded")
            << statusAt(Phase::downloading, 1500000, 3000000)
            << content("Download di Corvane 2.1…", "1.5 di 3.0 MB", 50, {Action::later});
        // Without a total there is no percentage and no size text; progress is then 101, outside
        // the 0 to 100 range, as it is while installing.
        QTest::newRow("download of unknown size")
            << statusAt(Phase::downloading, 10, -1)
            << content("Download di Corvane 2.1…", "", 101, {Action::later});
        // The empty action list matters: once installation runs, the banner can be neither put off
        // nor started again.
        QTest::newRow("installing") << statusAt(Phase::installing)
                                    << content("Installazione di Corvane 2.1…",
                                               "Conferma con la password di amministratore, se richiesta.",
                                               101, {});
        QTest::newRow("installed") << statusAt(Phase::installed, 0, -1, "Riavvia")
                                   << content("Corvane 2.1 è installato", "Riavvia", -1,
                                              {Action::restart, Action::later});
        // The downloaded phase offers no restart, because nothing has been installed; the status
        // message is passed on as the text.
        QTest::newRow("developer build")
            << statusAt(Phase::downloaded, 0, -1, "scaricato in /x")
            << content("Corvane 2.1 è stato scaricato", "scaricato in /x", -1, {Action::later});
        QTest::newRow("refused") << statusAt(Phase::failed, 0, -1, "La firma…")
                                 << content("Aggiornamento a Corvane 2.1 non riuscito", "La firma…", -1,
                                            {Action::retry, Action::later});
    }
    void rules() {
        QFETCH(UpdateStatus, status);
        QFETCH(UpdateBannerContent, expected);
        const UpdateBannerContent got = updateBannerContent(status);
        // Comparing field by field makes a failing row name the part that differs.
        QCOMPARE(got.visible, expected.visible);
        QCOMPARE(got.title, expected.title);
        QCOMPARE(got.text, expected.text);
        QCOMPARE(got.progress, expected.progress);
        QCOMPARE(got.actions, expected.actions);
    }

    void homePageOffersTheNewerVersion() {
        theme::buildTheme(*qApp);
        UpdateRelease release;
        QVERIFY(release.start());
        QVERIFY(release.publish(QStringLiteral("99.0")));
        freshProfile(QStringLiteral("update-banner"));
        // Declared before the window so that it is destroyed after it: the services are given a
        // pointer to this messenger.
        MethodMessenger messenger;
        QMainWindow window;
        window.resize(1100, 720);
        auto* app = new CorvaneApp(std::make_unique<Services>(&messenger), &window);
        window.setCentralWidget(app);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* home = qobject_cast<HomePage*>(app->homePage());
        QVERIFY(home);
        UpdateBanner* banner = home->updateBanner();
        QVERIFY(!banner->isVisible());

        // The key, the folder and the package test are all set before start(), since the update
        // check that follows already relies on them.
        AppUpdater& updater = app->services().updater();
        updater.setPublicKey(release.publicKey());
        updater.setDownloadFolder(release.downloadsDir());
        // Answering false leads the updater down the developer's path, where the flow ends at
        // downloaded instead of going on to install the package.
        updater.isInstalledFromPackage = [] { return false; };
        app->services().start();
        // The offer arrives asynchronously from the server, so the banner is polled for up to 20
        // seconds; the checks after it can then read the widgets directly.
        QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), 20000);
        QCOMPARE(banner->title()->text(), QStringLiteral("È disponibile Corvane 99.0"));
        QCOMPARE(banner->text()->text(), UpdateRelease::notes);
        QVERIFY(banner->installButton()->isVisible());
        QVERIFY(banner->laterButton()->isVisible());
        QVERIFY(!banner->restartButton()->isVisible());
        QCOMPARE(banner->installButton()->accessibleName(), QStringLiteral("Installa"));
        QCOMPARE(banner->laterButton()->accessibleName(), QStringLiteral("Più tardi"));
        shoot(window, QStringLiteral("home-update.png"));

        // A developer's build: downloaded, verified, and the banner says where the file is.
        banner->installButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(updater.status().phase, Phase::downloaded, 20000);
        // The file name carries the version published above, so the two have to change together.
        const QString file = release.downloadsDir() + QStringLiteral("/corvane_99.0.deb");
        QVERIFY2(banner->text()->text().contains(file), qPrintable(banner->text()->text()));
        QVERIFY(!banner->installButton()->isVisible());
        QVERIFY(!banner->progressBar()->isVisible());

        // Putting the update off takes effect at once: the banner hides and the phase returns to
        // none within the click, hence no waiting here.
        banner->laterButton()->click();
        QVERIFY(!banner->isVisible());
        QCOMPARE(updater.status().phase, Phase::none);

        // The settings dialog switches the automatic check off, and the choice is kept.
        QVERIFY(updater.automaticChecks());
        showSettingsDialog(home, app->services().access(), &messenger, &updater);
        QDialog* dialog = nullptr;
        // The assignment sits inside the polled condition, so each try looks again and dialog ends
        // up pointing at the one that appeared.
        QTRY_VERIFY((dialog = visibleTopLevel<QDialog>()) != nullptr);
        auto* section = dialog->findChild<UpdatesSection*>();
        QVERIFY(section);
        QCOMPARE(section->toggleSwitch()->accessibleName(), QStringLiteral("Aggiornamenti automatici"));
        QVERIFY(section->toggleSwitch()->isChecked());
        section->toggleSwitch()->click();
        QVERIFY(!updater.automaticChecks());
        // The updater and its checker are both asked, so a switch that changed only one of them
        // would be noticed.
        QVERIFY(!updater.checker().automaticChecks());
        // A screen reader's toggle action switches it as the click does.
        QVERIFY(toggleAccessibly(section->toggleSwitch()));
        QVERIFY(updater.automaticChecks());
        // The dialog was given the messenger, the updater and the app's access object, so it is
        // closed before the app is deleted.
        dialog->reject();
        // takeCentralWidget() hands ownership to the caller, so the app must be deleted here; this
        // also ends it while the window, the messenger and the release are still alive.
        delete window.takeCentralWidget();
    }

private:
    // With CORVANE_SHOTS set (an absolute folder), keeps what the user sees.
    static void shoot(QWidget& widget, const QString& name) {
        const QString folder = qEnvironmentVariable("CORVANE_SHOTS");
        if (folder.isEmpty())
            return;
        // Runs the event loop for 200 ms so that pending layout and painting are done before the
        // widget is grabbed.
        QTest::qWait(200);
        widget.grab().save(folder + u'/' + name);
    }
};

// Widgets need a QApplication, which this macro creates, and theme::buildTheme() is handed it
// through qApp.
QTEST_MAIN(TestUpdateBanner)
#include "test_update_banner.moc"
