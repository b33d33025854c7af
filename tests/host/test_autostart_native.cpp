// Autostart against the program's own `corvane/system` handler: a desktop entry in a private
// XDG configuration folder.
#include "core/channel_names.h"
#include "core/method_channel.h"
#include "core/preferences.h"
#include "desktop/autostart.h"
#include "native/system_integration.h"

#include "support/futures.h"
#include "support/test_env.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;

class TestAutostartNative : public QObject {
    Q_OBJECT
private slots:
    // The variable is set before any call that resolves the configuration folder, so the desktop
    // entry is written below the temporary folder and not into the configuration of whoever runs
    // the test.
    void initTestCase() {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        test::freshProfile(QStringLiteral("autostart-native"));
        m_messenger.setHandler(systemChannel, &native::SystemIntegration::handle);
    }

    void switchesTheDesktopEntry() {
        const QString entry = native::SystemIntegration::autostartFile();
        // Checked before anything is switched: if the path lay elsewhere, the calls below would
        // change a real autostart entry.
        QVERIFY2(entry.startsWith(m_config.path()), qPrintable(entry));
        QVERIFY(test::resultOf(Autostart::supported(&m_messenger)));
        QVERIFY(!test::resultOf(Autostart::enabled(&m_messenger)));

        QVERIFY(test::resultOf(Autostart::set(&m_messenger, true)));
        QVERIFY(QFileInfo::exists(entry));
        QVERIFY(test::resultOf(Autostart::enabled(&m_messenger)));

        // Already on at the first start: nothing is offered and the offer counts as made.
        int offers = 0;
        QObject page;
        // The callback would accept the offer, and it counts its calls, so a zero afterwards shows
        // that it never ran.
        test::resultOf(Autostart::askOnce(&m_messenger, &page, [&](QObject*) {
            ++offers;
            return QtFuture::makeReadyFuture(true);
        }));
        QCOMPARE(offers, 0);
        QCOMPARE(Preferences::open()->getBool(Autostart::askedKey), std::optional<bool>(true));

        // The future carries the state after the switch, not success: true after switching on
        // above, false here.
        QVERIFY(!test::resultOf(Autostart::set(&m_messenger, false)));
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(!test::resultOf(Autostart::enabled(&m_messenger)));
    }

private:
    // Removed from disk together with the test object.
    QTemporaryDir m_config;
    MethodMessenger m_messenger;
};

QTEST_MAIN(TestAutostartNative)
#include "test_autostart_native.moc"
