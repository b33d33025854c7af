#include "main_window.h"
#include "native/system_integration.h"

#include "support/futures.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;
using namespace corvane::native;

// `corvane/system` answered by the real main window, with the autostart folder in a temporary
// configuration home.
class TestSystemChannel : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<QTemporaryDir> m_config;

    QFuture<QVariant> call(const QString& method, const QVariantMap& arguments = {},
                           const QString& channel = QStringLiteral("corvane/system")) {
        QFuture<QVariant> future = m_window->messenger().send(channel, method, arguments);
        test::settle(future);
        return future;
    }

    QString entryPath() const { return m_config->path() + QStringLiteral("/autostart/corvane.desktop"); }

private slots:
    void init() {
        m_config = std::make_unique<QTemporaryDir>();
        QVERIFY(m_config->isValid());
        qputenv("XDG_CONFIG_HOME", m_config->path().toUtf8());
        m_window = std::make_unique<MainWindow>();
    }

    void cleanup() { m_window.reset(); }

    void supported() { QCOMPARE(call("autostartSupported").result(), QVariant(true)); }

    void enableAndDisable() {
        QCOMPARE(call("autostartEnabled").result(), QVariant(false));

        QCOMPARE(call("setAutostart", {{"enabled", true}}).result(), QVariant(true));
        QCOMPARE(SystemIntegration::autostartFile(), entryPath());
        QFile entry(entryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = entry.readAll().split('\n');
        QCOMPARE(lines.value(0), QByteArray("[Desktop Entry]"));
        QVERIFY(lines.contains("Type=Application"));
        const QByteArray exec = "Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"";
        QVERIFY2(lines.contains(exec), exec.constData());
        QVERIFY(QDir::isAbsolutePath(QCoreApplication::applicationFilePath()));
        QCOMPARE(call("autostartEnabled").result(), QVariant(true));

        // Enabling twice keeps one entry and stays on.
        QCOMPARE(call("setAutostart", {{"enabled", true}}).result(), QVariant(true));

        QCOMPARE(call("setAutostart", {{"enabled", false}}).result(), QVariant(false));
        QVERIFY(!QFile::exists(entryPath()));
        QCOMPARE(call("autostartEnabled").result(), QVariant(false));
        // Disabling what is off is no error.
        QCOMPARE(call("setAutostart", {{"enabled", false}}).result(), QVariant(false));
    }

    void enabledMissingOrMistypedCountsAsFalse_data() {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::newRow("no arguments") << QVariantMap{};
        QTest::newRow("string") << QVariantMap{{"enabled", "true"}};
        QTest::newRow("integer") << QVariantMap{{"enabled", 1}};
    }

    void enabledMissingOrMistypedCountsAsFalse() {
        QFETCH(QVariantMap, arguments);
        QCOMPARE(call("setAutostart", {{"enabled", true}}).result(), QVariant(true));
        QCOMPARE(call("setAutostart", arguments).result(), QVariant(false));
        QVERIFY(!QFile::exists(entryPath()));
    }

    void hiddenEntryIsOff() {
        QVERIFY(QDir().mkpath(m_config->path() + "/autostart"));
        QFile entry(entryPath());
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nExec=corvane\nHidden=true\n");
        entry.close();
        QCOMPARE(call("autostartEnabled").result(), QVariant(false));
        // Switching it on writes our own entry over it.
        QCOMPARE(call("setAutostart", {{"enabled", true}}).result(), QVariant(true));
    }

    void unwritableFolderIsAnAutostartError() {
        // A file where the folder should be: no user, not even root, can create the folder.
        QFile blocker(m_config->path() + "/autostart");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QFuture<QVariant> answer = call("setAutostart", {{"enabled", true}});
        try {
            answer.result();
            QFAIL("setAutostart succeeded without its folder");
        } catch (const MethodCallError& error) {
            QCOMPARE(error.code(), QStringLiteral("autostart"));
            QVERIFY2(error.message().contains(m_config->path() + "/autostart"), qPrintable(error.message()));
        }
        QCOMPARE(call("autostartEnabled").result(), QVariant(false));
    }

    void relativeConfigHomeFallsBackToHome() {
        qputenv("XDG_CONFIG_HOME", "relative/config");
        QCOMPARE(SystemIntegration::autostartFile(), QDir::homePath() + "/.config/autostart/corvane.desktop");
    }

    void execArgument_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/corvane"
                               << "\"/usr/bin/corvane\"";
        QTest::newRow("space") << "/opt/my apps/corvane"
                               << "\"/opt/my apps/corvane\"";
        QTest::newRow("quote, dollar, backtick") << "/a\"b$c`d"
                                                 << "\"/a\\\\\"b\\\\$c\\\\`d\"";
        // A literal backslash takes four: one quoting level, then the string escape.
        QTest::newRow("backslash") << "/a\\b"
                                   << "\"/a\\\\\\\\b\"";
        QTest::newRow("percent") << "/50%/corvane"
                                 << "\"/50%%/corvane\"";
        QTest::newRow("newline") << "/a\nb"
                                 << "\"/a\\nb\"";
    }

    void execArgument() {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        QCOMPARE(SystemIntegration::execArgument(program), exec);
    }

    void unknownMethodsAreNotImplemented_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("method");
        QTest::newRow("system") << "corvane/system"
                                << "openLoginItems";
        QTest::newRow("input") << "corvane/input"
                               << "mouseWarp";
    }

    void unknownMethodsAreNotImplemented() {
        QFETCH(QString, channel);
        QFETCH(QString, method);
        QFuture<QVariant> answer = call(method, {}, channel);
        QVERIFY_THROWS_EXCEPTION(MethodNotImplemented, answer.result());
    }
};

QTEST_MAIN(TestSystemChannel)
#include "test_system_channel.moc"
