// Which candidates a session may use: the relay-only choice of the user (preference) and the
// CORVANE_ICE_TRANSPORT override.

#include "core/preferences.h"
#include "webrtc/ice_config.h"

#include <QTest>

using namespace corvane;
using namespace corvane::webrtc;

class TestIceConfig : public QObject {
    Q_OBJECT

private slots:
    void policy_data();
    void policy();
};

void TestIceConfig::policy_data() {
    QTest::addColumn<QString>("environment"); // empty: unset
    QTest::addColumn<int>("preference");      // -1: absent, 0 false, 1 true
    QTest::addColumn<bool>("relayOnly");
    QTest::newRow("nothing set: every candidate") << QString() << -1 << false;
    QTest::newRow("preference on") << QString() << 1 << true;
    QTest::newRow("preference off") << QString() << 0 << false;
    QTest::newRow("variable relay") << QStringLiteral("relay") << -1 << true;
    QTest::newRow("variable, any case") << QStringLiteral(" Relay ") << 0 << true;
    QTest::newRow("variable all overrides the preference") << QStringLiteral("all") << 1 << false;
    QTest::newRow("unknown value: the preference decides") << QStringLiteral("tcp") << 1 << true;
}

void TestIceConfig::policy() {
    QFETCH(QString, environment);
    QFETCH(int, preference);
    QFETCH(bool, relayOnly);
    const auto prefs = Preferences::open();
    QVERIFY(prefs);
    const QString key = QString::fromLatin1(relayOnlyPreference);
    if (preference < 0)
        prefs->remove(key);
    else
        prefs->setBool(key, preference == 1);
    if (environment.isNull())
        qunsetenv("CORVANE_ICE_TRANSPORT");
    else
        qputenv("CORVANE_ICE_TRANSPORT", environment.toUtf8());
    QCOMPARE(iceTransportPolicy() == IceTransportPolicy::relay, relayOnly);
    qunsetenv("CORVANE_ICE_TRANSPORT");
}

QTEST_GUILESS_MAIN(TestIceConfig)

#include "test_ice_config.moc"
