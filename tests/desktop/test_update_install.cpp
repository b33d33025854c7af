// The updater carries a newer version from the real server's feed to the user: shown with its
// notes, downloaded with progress, its length and Ed25519 signature checked, and installed through
// the system's installer (whose command is recorded here, not run). The packages are real .deb
// files signed and published by scripts/publish-update with a key pair the test makes.
#include "core/build_settings.h"
#include "desktop/updater.h"

#include "support/server_process.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;
using corvane::test::ServerProcess;
using Phase = UpdateStatus::Phase;

namespace {

const QString newer = QStringLiteral("99.0");
const QString notes = QStringLiteral("Novità: trasferimenti più veloci.\nCorrezioni varie.");

QString repoRoot() {
    return QDir(test::sourceDir() + QStringLiteral("/../..")).canonicalPath();
}

// Runs a command and returns its standard output; an empty result and a warning when it fails.
QByteArray run(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput();
}

// A real Debian package of the program at `version` (a tiny one: a control file and a text).
QString buildPackage(const QString& folder, const QString& version) {
    const QString root = folder + QStringLiteral("/pkg-") + version;
    QDir().mkpath(root + QStringLiteral("/DEBIAN"));
    QDir().mkpath(root + QStringLiteral("/usr/share/doc/corvane"));
    QFile control(root + QStringLiteral("/DEBIAN/control"));
    control.open(QIODevice::WriteOnly);
    control.write(QStringLiteral("Package: corvane\nVersion: %1\nArchitecture: amd64\nMaintainer: Corvane "
                                 "developers <dev@corvane.app>\nDescription: remote support\n test package\n")
                      .arg(version)
                      .toUtf8());
    control.close();
    QFile text(root + QStringLiteral("/usr/share/doc/corvane/release.txt"));
    text.open(QIODevice::WriteOnly);
    text.write(QByteArray(40000, 'x')); // several reads on the way down
    text.close();
    const QString deb = folder + QStringLiteral("/corvane-") + version + QStringLiteral(".deb");
    run(QStringLiteral("dpkg-deb"), {QStringLiteral("--build"), root, deb});
    return deb;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A release key of the test's own, the server's updates folder, and a running server.
struct Release {
    QTemporaryDir work;
    QString key = work.filePath(QStringLiteral("release.pem"));
    QString publicKey;
    QString updates = work.filePath(QStringLiteral("updates"));
    QString downloads = work.filePath(QStringLiteral("downloads"));
    std::unique_ptr<ServerProcess> server;

    bool start() {
        QDir().mkpath(updates);
        publicKey = QString::fromUtf8(
                        run(repoRoot() + QStringLiteral("/scripts/publish-update"), {QStringLiteral("--new-key"), key}))
                        .trimmed();
        server = std::make_unique<ServerProcess>(
            ServerProcess::Options{false, QJsonObject{{QStringLiteral("updatesDir"), updates}}, {}});
        if (publicKey.isEmpty() || !server->start())
            return false;
        server->exportToEnvironment();
        return true;
    }

    bool publish(const QString& version) {
        const QString deb = buildPackage(work.path(), version);
        const QByteArray out = run(repoRoot() + QStringLiteral("/scripts/publish-update"),
                                   {QStringLiteral("--key"), key, QStringLiteral("--updates-dir"), updates,
                                    QStringLiteral("--notes"), QStringLiteral("-"), deb},
                                   notes.toUtf8());
        return out.contains("publish-update: Corvane");
    }

    QString packagePath(const QString& version) const {
        return updates + QStringLiteral("/corvane_%1_amd64.deb").arg(version);
    }
    QString feed() const { return updates + QStringLiteral("/appcast-linux.xml"); }
    QStringList downloaded() const {
        return QDir(downloads).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

// The updater as the program makes it, with the test's key, a download folder of the test's and
// the installer recorded instead of run.
struct Updater {
    AppUpdater updater;
    QList<QStringList> commands;
    QList<Phase> phases;
    qint64 maxReceived = 0;
    Subscription watch;

    Updater(const Release& release, bool fromPackage) {
        updater.setPublicKey(release.publicKey);
        updater.setDownloadFolder(release.downloads);
        updater.isInstalledFromPackage = [fromPackage] { return fromPackage; };
        updater.runInstaller = [this](const QStringList& command) {
            commands << command;
            return QtFuture::makeReadyFuture();
        };
        watch = updater.status.listen([this](const UpdateStatus& status) {
            if (phases.isEmpty() || phases.last() != status.phase)
                phases << status.phase;
            maxReceived = std::max(maxReceived, status.received);
        });
    }

    // Starts and waits for the first check to be over.
    bool startAndCheck() {
        QSignalSpy finished(&updater.checker(), &UpdateChecker::checkFinished);
        updater.start().waitForFinished();
        return finished.wait(15000);
    }
    bool checkAgain() {
        QSignalSpy finished(&updater.checker(), &UpdateChecker::checkFinished);
        updater.checker().checkForUpdates();
        return finished.wait(15000);
    }
};

} // namespace

class TestUpdateInstall : public QObject {
    Q_OBJECT
private slots:
    void init() { test::freshProfile(QStringLiteral("update-install")); }

    void newerVersionIsShownDownloadedVerifiedAndInstalled() {
        Release release;
        QVERIFY(release.start());
        QVERIFY(release.publish(QStringLiteral("1.0")));
        QVERIFY(release.publish(newer));
        Updater u(release, true);
        QVERIFY(u.startAndCheck());

        const UpdateStatus offered = u.updater.status();
        QCOMPARE(offered.phase, Phase::available);
        QCOMPARE(offered.item.version, newer);
        QCOMPARE(offered.item.releaseNotes, notes);
        QCOMPARE(offered.item.downloadUrl,
                 QUrl(QStringLiteral("http://127.0.0.1:%1/updates/corvane_99.0_amd64.deb").arg(release.server->port())));

        u.updater.install();
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::installed, 20000);
        QCOMPARE(u.phases, (QList<Phase>{Phase::available, Phase::downloading, Phase::installing, Phase::installed}));
        QCOMPARE(u.maxReceived, QFileInfo(release.packagePath(newer)).size());

        const QString file = release.downloads + QStringLiteral("/corvane_99.0.deb");
        QCOMPARE(u.updater.status().file, file);
        QCOMPARE(readFile(file), readFile(release.packagePath(newer)));
        QCOMPARE(u.commands,
                 (QList<QStringList>{{"pkexec", "/usr/bin/apt-get", "install", "-y", file}}));
        QVERIFY(u.updater.status().message.contains(QStringLiteral("Riavvia")));
        QCOMPARE(release.downloaded(), QStringList{QStringLiteral("corvane_99.0.deb")});

        bool restarted = false;
        u.updater.restartProgram = [&restarted] { restarted = true; };
        u.updater.restart();
        QVERIFY(restarted);
    }

    // A developer's build keeps the verified file and says where it is; nothing is installed.
    void developerBuildOnlyDownloads() {
        Release release;
        QVERIFY(release.start());
        QVERIFY(release.publish(newer));
        Updater u(release, false);
        QVERIFY(u.startAndCheck());
        QCOMPARE(u.updater.status().phase, Phase::available);
        u.updater.install();
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::downloaded, 20000);
        const QString file = release.downloads + QStringLiteral("/corvane_99.0.deb");
        QCOMPARE(readFile(file), readFile(release.packagePath(newer)));
        QVERIFY2(u.updater.status().message.contains(file), qPrintable(u.updater.status().message));
        QVERIFY(u.commands.isEmpty());
        u.updater.restart(); // nothing was installed: nothing to restart into
    }

    // Whatever is wrong with the file, it is deleted, the reason is shown and nothing installed.
    void badPackagesAreRefusedAndDeleted_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        QTest::newRow("tampered") << "tamper" << "firma dell'aggiornamento non corrisponde";
        QTest::newRow("signed by another key") << "other key" << "firma dell'aggiornamento non corrisponde";
        QTest::newRow("feed promises more bytes") << "longer" << "dimensione diversa";
        QTest::newRow("feed promises fewer bytes") << "shorter" << "supera la dimensione attesa";
        QTest::newRow("no signature") << "unsigned" << "non ha una firma valida";
        QTest::newRow("no key built in") << "no key" << "non ha una chiave valida";
    }
    void badPackagesAreRefusedAndDeleted() {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        Release release;
        QVERIFY(release.start());
        QVERIFY(release.publish(newer));
        const QString package = release.packagePath(newer);
        const qint64 length = QFileInfo(package).size();
        QByteArray feed = readFile(release.feed());
        if (damage == u"tamper") {
            QByteArray bytes = readFile(package);
            bytes[bytes.size() - 100] = char(bytes[bytes.size() - 100] ^ 0x01);
            writeFile(package, bytes);
        } else if (damage == u"longer" || damage == u"shorter") {
            const qint64 promised = damage == u"longer" ? length + 1 : length - 1;
            feed.replace(QStringLiteral("length=\"%1\"").arg(length).toUtf8(),
                         QStringLiteral("length=\"%1\"").arg(promised).toUtf8());
        } else if (damage == u"unsigned") {
            feed.replace(QRegularExpression(QStringLiteral(" sparkle:edSignature=\"[^\"]*\"")), "");
        }
        writeFile(release.feed(), feed);
        Updater u(release, true);
        if (damage == u"other key") {
            QTemporaryDir other;
            const QString key = other.filePath(QStringLiteral("other.pem"));
            u.updater.setPublicKey(QString::fromUtf8(
                run(repoRoot() + QStringLiteral("/scripts/publish-update"), {QStringLiteral("--new-key"), key}).trimmed()));
        } else if (damage == u"no key") {
            u.updater.setPublicKey(QString());
        }
        QVERIFY(u.startAndCheck());
        QCOMPARE(u.updater.status().phase, Phase::available);

        test::StderrCapture capture;
        u.updater.install();
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::failed, 20000);
        const QString message = u.updater.status().message;
        QVERIFY2(message.contains(reason), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("eliminato")), qPrintable(message));
        QVERIFY(u.commands.isEmpty());
        QCOMPARE(release.downloaded(), QStringList());
        QVERIFY2(capture.text().contains(QStringLiteral("Corvane: aggiornamento 99.0 non installato: ")),
                 qPrintable(capture.text()));

        // The offer stays: trying again repeats the check.
        u.updater.install();
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::failed, 20000);
        QVERIFY(u.phases.count(Phase::downloading) == 2);
    }

    void nothingNewShowsNothing_data() {
        QTest::addColumn<QString>("offered");
        QTest::newRow("equal") << QString::fromUtf8(build::version);
        QTest::newRow("older") << QStringLiteral("0.0.9");
    }
    void nothingNewShowsNothing() {
        QFETCH(QString, offered);
        Release release;
        QVERIFY(release.start());
        QVERIFY(release.publish(offered));
        Updater u(release, true);
        QVERIFY(u.startAndCheck());
        QCOMPARE(u.updater.status().phase, Phase::none);
        QVERIFY(u.phases.isEmpty());
    }

    void unreadableFeedShowsNothingAndIsLogged() {
        Release release;
        QVERIFY(release.start());
        QVERIFY(release.publish(newer));
        QByteArray feed = readFile(release.feed());
        writeFile(release.feed(), feed.left(feed.size() / 2));
        test::StderrCapture capture;
        Updater u(release, true);
        QVERIFY(u.startAndCheck());
        QCOMPARE(u.updater.status().phase, Phase::none);
        QVERIFY2(capture.text().contains(QStringLiteral("Corvane: errore aggiornamento: feed non valido")),
                 qPrintable(capture.text()));
    }

    // "Più tardi" hides that version for the rest of the run; the next start offers it again,
    // and a still newer one is offered at once.
    void laterHidesTheVersionUntilTheNextStart() {
        Release release;
        QVERIFY(release.start());
        QVERIFY(release.publish(newer));
        {
            Updater u(release, true);
            QVERIFY(u.startAndCheck());
            QCOMPARE(u.updater.status().phase, Phase::available);
            u.updater.later();
            QCOMPARE(u.updater.status().phase, Phase::none);
            QVERIFY(u.checkAgain());
            QCOMPARE(u.updater.status().phase, Phase::none);

            QVERIFY(release.publish(QStringLiteral("99.1")));
            QVERIFY(u.checkAgain());
            QCOMPARE(u.updater.status().phase, Phase::available);
            QCOMPARE(u.updater.status().item.version, QStringLiteral("99.1"));
        }
        Updater next(release, true);
        QVERIFY(next.startAndCheck());
        QCOMPARE(next.updater.status().phase, Phase::available);
    }

    // With automatic checks off nothing is read at start; switched on, the check runs at once.
    void automaticCheckCanBeSwitchedOff() {
        Release release;
        QVERIFY(release.start());
        QVERIFY(release.publish(newer));
        {
            Updater u(release, true);
            QVERIFY(u.updater.automaticChecks());
            u.updater.setAutomaticChecks(false);
        }
        Updater u(release, true);
        QVERIFY(!u.updater.automaticChecks());
        QVERIFY(!u.updater.checker().automaticChecks());
        QSignalSpy finished(&u.updater.checker(), &UpdateChecker::checkFinished);
        u.updater.start().waitForFinished();
        QVERIFY(!finished.wait(1500));
        QCOMPARE(u.updater.status().phase, Phase::none);

        u.updater.setAutomaticChecks(true);
        QVERIFY(finished.wait(15000));
        QCOMPARE(u.updater.status().phase, Phase::available);
    }
};

QTEST_GUILESS_MAIN(TestUpdateInstall)
#include "test_update_install.moc"
