/*
 * Drives the input injector with the JSON messages a viewer sends and checks the method calls that
 * come out on the input channel. A recording handler stores what reaches the channel and replies
 * with a preset answer, while a hand-set clock replaces real time, so click timing is tested
 * without waiting. The cases cover argument clean-up, click counting, release of held input and
 * the permission query. In each, messages go in first, then the queued calls must be drained
 * before anything is compared. A fresh messenger and injector per case keep click and held-input
 * state from leaking across.
 */
#include "core/channel_names.h"
#include "core/method_channel.h"
#include "hosting/input_injector.h"
#include "hosting/key_tables.h"

#include "support/futures.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <memory>

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// One method call as the channel handler received it, kept in arrival order so that tests can
// check sequence as well as content.
struct Call {
    QString method;
    QVariantMap arguments;
};

// Text that fails to parse gives an empty object rather than an error. A typo in a row that
// expects no call would therefore go unnoticed, so check the literal when adding one.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// The injector talks to a real messenger whose `corvane/input` handler records every call, as the
// host program's handler would receive it.
class TestInputInjector : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MethodMessenger> m_messenger;
    // Declared after the messenger it points to, so on destruction of the test object the injector
    // goes first.
    std::unique_ptr<InputInjector> m_injector;
    QList<Call> m_calls;
    // The time the injector sees. init() does not reset it, so a case that depends on timing has
    // to set it itself, as click() does.
    std::chrono::milliseconds m_now{100000};
    // The reply the handler gives to whatever method is called. It is read at the moment of the
    // call, so a test can change it after init() has installed the handler.
    MethodResult m_answer = MethodResult::success();

    // Returns the calls delivered since the last drain and leaves the list empty, so each check
    // sees only its own calls. Calling it and ignoring the result is the way to discard setup
    // traffic.
    QList<Call> takeCalls() {
        // Calls are queued on the messenger; let them reach the handler.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return std::exchange(m_calls, {});
    }

    // Sends a press and its release at a time and returns the "clicks" of both.
    QPair<int, int> click(std::chrono::milliseconds at, int button, double x, double y) {
        // Press and release share this one instant, so the gap between two clicks is simply the
        // difference of their times.
        m_now = at;
        const QJsonObject press{{"t", "mb"}, {"x", x}, {"y", y}, {"b", button}, {"d", true}};
        QJsonObject release = press;
        release.insert("d", false);
        m_injector->handle(press);
        m_injector->handle(release);
        const QList<Call> calls = takeCalls();
        // Guards the indexing below. No real click count is -1, so a lost or extra call shows up
        // as a failed comparison in the caller instead of an out-of-range access.
        if (calls.size() != 2)
            return {-1, -1};
        return {calls[0].arguments.value("clicks").toInt(), calls[1].arguments.value("clicks").toInt()};
    }

private slots:
    // Qt Test runs this before each test function and also before each data row, so a row never
    // inherits a click count or a held key from the one before it.
    void init() {
        m_calls.clear();
        m_answer = MethodResult::success();
        m_messenger = std::make_unique<MethodMessenger>();
        MethodChannel(inputChannel, m_messenger.get())
            .setMethodCallHandler([this](const QString& method, const QVariantMap& arguments) {
                m_calls.append({method, arguments});
                return m_answer;
            });
        // The clock is a lambda that reads the field on each call, which lets a test move time
        // forward just by assigning to it.
        m_injector = std::make_unique<InputInjector>(m_messenger.get(), [this] { return m_now; });
    }

    // Each row is one message and the single call it must become. A missing or null number counts
    // as 0, while a value of the wrong type drops the whole message instead of being converted.
    void normalisesArguments_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("method"); // empty: nothing may be sent
        QTest::addColumn<QVariantMap>("arguments");

        const int xOffset = xKeyCodeOffset;
        QTest::newRow("mm inside") << json(R"({"t":"mm","x":0.25,"y":0.75})") << "mouseMove"
                                   << QVariantMap{{"x", 0.25}, {"y", 0.75}};
        QTest::newRow("mm x 1.5 clamps to 1")
            << json(R"({"t":"mm","x":1.5,"y":0.5})") << "mouseMove" << QVariantMap{{"x", 1.0}, {"y", 0.5}};
        QTest::newRow("mm x -0.2 clamps to 0")
            << json(R"({"t":"mm","x":-0.2,"y":0.5})") << "mouseMove" << QVariantMap{{"x", 0.0}, {"y", 0.5}};
        QTest::newRow("mm without x")
            << json(R"({"t":"mm","y":0.5})") << "mouseMove" << QVariantMap{{"x", 0.0}, {"y", 0.5}};
        QTest::newRow("mm null y") << json(R"({"t":"mm","x":0.5,"y":null})") << "mouseMove"
                                   << QVariantMap{{"x", 0.5}, {"y", 0.0}};
        QTest::newRow("mm x string") << json(R"({"t":"mm","x":"0.5","y":0.5})") << "" << QVariantMap{};

        // Clicks is 1 throughout, even for the releases: each row has a new injector with no
        // earlier press, and such a release is still forwarded with a count of 1.
        const auto button = [](int b, bool down) {
            return QVariantMap{{"x", 0.5}, {"y", 0.5}, {"button", b}, {"down", down}, {"clicks", 1}};
        };
        // Button numbers are limited to 0 to 2 and fractions are cut off, so 7 becomes 2, -1
        // becomes 0 and 1.9 becomes 1.
        QTest::newRow("mb b 7") << json(R"({"t":"mb","x":0.5,"y":0.5,"b":7,"d":true})") << "mouseButton"
                                << button(2, true);
        QTest::newRow("mb b -1") << json(R"({"t":"mb","x":0.5,"y":0.5,"b":-1,"d":true})") << "mouseButton"
                                 << button(0, true);
        QTest::newRow("mb b 1.9") << json(R"({"t":"mb","x":0.5,"y":0.5,"b":1.9,"d":true})") << "mouseButton"
                                  << button(1, true);
        QTest::newRow("mb without b")
            << json(R"({"t":"mb","x":0.5,"y":0.5,"d":true})") << "mouseButton" << button(0, true);
        // Converting 1e300 straight to int is undefined behaviour in C++, so this row pins that an
        // enormous value ends up at the upper limit of 2.
        QTest::newRow("mb b huge") << json(R"({"t":"mb","x":0.5,"y":0.5,"b":1e300,"d":true})")
                                   << "mouseButton" << button(2, true);
        // Only a JSON true means down. The string "true", the number 1 and a missing field each
        // produce a release, so a malformed flag cannot leave a button pressed.
        QTest::newRow("mb d string true")
            << json(R"({"t":"mb","x":0.5,"y":0.5,"b":0,"d":"true"})") << "mouseButton" << button(0, false);
        QTest::newRow("mb d 1") << json(R"({"t":"mb","x":0.5,"y":0.5,"b":0,"d":1})") << "mouseButton"
                                << button(0, false);
        QTest::newRow("mb without d")
            << json(R"({"t":"mb","x":0.5,"y":0.5,"b":1})") << "mouseButton" << button(1, false);
        QTest::newRow("mb b string") << json(R"({"t":"mb","x":0.5,"y":0.5,"b":"1","d":true})") << ""
                                     << QVariantMap{};
        QTest::newRow("mb y bool") << json(R"({"t":"mb","x":0.5,"y":true,"b":1,"d":true})") << ""
                                   << QVariantMap{};

        // Scroll distances are passed on without the 0 to 1 limit that applies to positions, and
        // keep their sign.
        QTest::newRow("ms") << json(R"({"t":"ms","dx":-3.5,"dy":120})") << "scroll"
                            << QVariantMap{{"dx", -3.5}, {"dy", 120.0}};
        QTest::newRow("ms without dx")
            << json(R"({"t":"ms","dy":2})") << "scroll" << QVariantMap{{"dx", 0.0}, {"dy", 2.0}};
        QTest::newRow("ms dy array") << json(R"({"t":"ms","dx":1,"dy":[1]})") << "" << QVariantMap{};

        // The expected code comes from the same table lookup the program provides, which keeps
        // these rows valid on other platforms. The lookup is dereferenced unchecked, so only use
        // keys that have an entry.
        QTest::newRow("k 4 (A) down") << json(R"({"t":"k","h":4,"d":true})") << "key"
                                      << QVariantMap{{"code", *platformKey(4)}, {"down", true}};
        QTest::newRow("k 225 (left Shift) up") << json(R"({"t":"k","h":225,"d":false})") << "key"
                                               << QVariantMap{{"code", *platformKey(225)}, {"down", false}};
        QTest::newRow("k 4.7 truncates") << json(R"({"t":"k","h":4.7,"d":true})") << "key"
                                         << QVariantMap{{"code", *platformKey(4)}, {"down", true}};
        QTest::newRow("k d string true") << json(R"({"t":"k","h":4,"d":"true"})") << "key"
                                         << QVariantMap{{"code", *platformKey(4)}, {"down", false}};
        // A key that cannot be injected yields no call at all. A missing h is treated the same
        // way, unlike a missing coordinate, which still produces a call with 0.
        QTest::newRow("k 102 (Power)") << json(R"({"t":"k","h":102,"d":true})") << "" << QVariantMap{};
        QTest::newRow("k 104 (F13)") << json(R"({"t":"k","h":104,"d":true})") << "" << QVariantMap{};
        QTest::newRow("k without h") << json(R"({"t":"k","d":true})") << "" << QVariantMap{};
        QTest::newRow("k h -1e300") << json(R"({"t":"k","h":-1e300,"d":true})") << "" << QVariantMap{};
        QTest::newRow("k h string") << json(R"({"t":"k","h":"4","d":true})") << "" << QVariantMap{};
#if defined(__linux__)
        // On Linux the code is the X key code: KEY_A (30) + 8.
        QTest::newRow("k 4 is X key code 38") << json(R"({"t":"k","h":4,"d":true})") << "key"
                                              << QVariantMap{{"code", 30 + xOffset}, {"down", true}};
        // Fixed numbers check the table itself, which the rows above cannot do because they take
        // their expectation from it: 42 + 8 = 50.
        QTest::newRow("k 225 is X key code 50") << json(R"({"t":"k","h":225,"d":true})") << "key"
                                                << QVariantMap{{"code", 42 + xOffset}, {"down", true}};
#endif

        // QString counts UTF-16 units, and the limit is on those: 4096 pass whole, while one more
        // drops the message rather than shortening it.
        const QString longest(4096, QChar('a'));
        QTest::newRow("tx 4096 units")
            << QJsonObject{{"t", "tx"}, {"s", longest}} << "text" << QVariantMap{{"text", longest}};
        QTest::newRow("tx 4097 units")
            << QJsonObject{{"t", "tx"}, {"s", longest + "b"}} << "" << QVariantMap{};
        // 4095 units of 'a' and one surrogate pair: 4097 units although 4096 characters.
        QTest::newRow("tx surrogate pair past the limit")
            << QJsonObject{{"t", "tx"}, {"s", QString(4095, QChar('a')) + QString::fromUtf8("😀")}} << ""
            << QVariantMap{};
        QTest::newRow("tx empty") << json(R"({"t":"tx","s":""})") << "" << QVariantMap{};
        QTest::newRow("tx without s") << json(R"({"t":"tx"})") << "" << QVariantMap{};
        QTest::newRow("tx s number") << json(R"({"t":"tx","s":5})") << "" << QVariantMap{};
        QTest::newRow("tx non-ASCII")
            << json(R"({"t":"tx","s":"àé€😀"})") << "text" << QVariantMap{{"text", QString::fromUtf8("àé€😀")}};

        QTest::newRow("unknown t") << json(R"({"t":"chat","s":"x"})") << "" << QVariantMap{};
        QTest::newRow("t not a string") << json(R"({"t":1})") << "" << QVariantMap{};
    }

    void normalisesArguments() {
        QFETCH(QJsonObject, message);
        QFETCH(QString, method);
        QFETCH(QVariantMap, arguments);

        m_injector->handle(message);
        const QList<Call> calls = takeCalls();
        // An empty method name marks a row where silence is the expected result, so its arguments
        // column is not looked at.
        if (method.isEmpty()) {
            QCOMPARE(calls.size(), 0);
            return;
        }
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].method, method);
        // QVariant equality converts between number types, so an integer 120 would equal the
        // expected 120.0 here. That is why the types are compared separately afterwards.
        QCOMPARE(calls[0].arguments, arguments);
        // The channel's encoding distinguishes doubles from integers.
        for (auto it = arguments.cbegin(); it != arguments.cend(); ++it)
            QCOMPARE(calls[0].arguments.value(it.key()).typeId(), it.value().typeId());
    }

    // Times are milliseconds after the start, positions are fractions of the screen, and the four
    // lists run in parallel with one entry per click.
    void countsClicks_data() {
        QTest::addColumn<QList<int>>("times");
        QTest::addColumn<QList<int>>("buttons");
        QTest::addColumn<QList<QPointF>>("positions");
        QTest::addColumn<QList<int>>("counts");

        const QPointF p(0.5, 0.5);
        // The count goes no higher than 3: the fourth quick press starts again at 1 and the fifth
        // is already a 2.
        QTest::newRow("1, 2, 3, then 1 again")
            << QList<int>{0, 200, 400, 600, 800} << QList<int>{0, 0, 0, 0, 0} << QList<QPointF>{p, p, p, p, p}
            << QList<int>{1, 2, 3, 1, 2};
        QTest::newRow("449 ms continues")
            << QList<int>{0, 449} << QList<int>{0, 0} << QList<QPointF>{p, p} << QList<int>{1, 2};
        // The limit is exclusive: a gap of 449 ms still continues the series, 450 ms does not. The
        // distance limit of 0.01 works the same way.
        QTest::newRow("450 ms starts over")
            << QList<int>{0, 450} << QList<int>{0, 0} << QList<QPointF>{p, p} << QList<int>{1, 1};
        QTest::newRow("distance exactly 0.01") << QList<int>{0, 100} << QList<int>{0, 0}
                                               << QList<QPointF>{{0, 0}, {0.01, 0}} << QList<int>{1, 1};
        // Straight-line distance is what counts: the root of 0.006² + 0.0079² is about 0.00992,
        // below 0.01, although the two offsets add up to 0.0139.
        QTest::newRow("distance just under 0.01")
            << QList<int>{0, 100} << QList<int>{0, 0} << QList<QPointF>{{0, 0}, {0.006, 0.0079}}
            << QList<int>{1, 2};
        QTest::newRow("left then right")
            << QList<int>{0, 100} << QList<int>{0, 1} << QList<QPointF>{p, p} << QList<int>{1, 1};
        QTest::newRow("right double click")
            << QList<int>{0, 100} << QList<int>{1, 1} << QList<QPointF>{p, p} << QList<int>{1, 2};
        // The third press comes 800 ms after the first but only 400 ms after the second, so it
        // still counts as 3.
        QTest::newRow("the gap counts from the last press")
            << QList<int>{0, 400, 800, 1300} << QList<int>{0, 0, 0, 0} << QList<QPointF>{p, p, p, p}
            << QList<int>{1, 2, 3, 1};
    }

    void countsClicks() {
        QFETCH(QList<int>, times);
        QFETCH(QList<int>, buttons);
        QFETCH(QList<QPointF>, positions);
        QFETCH(QList<int>, counts);

        for (qsizetype i = 0; i < times.size(); ++i) {
            const auto [press, release] = click(std::chrono::milliseconds(100000 + times[i]), buttons[i],
                                                positions[i].x(), positions[i].y());
            QCOMPARE(press, counts[i]);
            // A release carries the count of its press.
            QCOMPARE(release, counts[i]);
        }
    }

    void firstPressEverIsASingleClick() {
        // A fresh injector whose clock starts at 0 has seen no press yet, whatever the time says.
        m_now = 0ms;
        // Time, position and button are all 0 here, so an injector that compared against a zeroed
        // "last press" would find no gap and no distance and report 2.
        m_injector = std::make_unique<InputInjector>(m_messenger.get(), [this] { return m_now; });
        QCOMPARE(click(0ms, 0, 0, 0).first, 1);
    }

    // A press with a string for the button or a coordinate must be rejected before the click state
    // changes. The valid presses are 200 ms apart, so the second is a double click.
    void malformedPressLeavesClickStateAlone() {
        QCOMPARE(click(100000ms, 0, 0.5, 0.5).first, 1);
        m_now = 100100ms;
        m_injector->handle(json(R"({"t":"mb","x":0.5,"y":0.5,"b":"0","d":true})"));
        m_injector->handle(json(R"({"t":"mb","x":"0.5","y":0.5,"b":0,"d":true})"));
        QCOMPARE(takeCalls().size(), 0);
        // Had either malformed press counted, this one would be the third.
        QCOMPARE(click(100200ms, 0, 0.5, 0.5).first, 2);
    }

    void burstKeepsOrderAndSwallowsFailures() {
        // Each call is answered with an error, yet the later messages must still go out, in the
        // order they came in.
        m_answer = MethodResult::error("platform", "no");
        m_injector->handle(json(R"({"t":"mm","x":0.1,"y":0.1})"));
        m_injector->handle(json(R"({"t":"k","h":4,"d":true})"));
        m_injector->handle(json(R"({"t":"ms","dx":0,"dy":3})"));
        m_injector->handle(json(R"({"t":"tx","s":"ok"})"));
        const QList<Call> calls = takeCalls();
        QCOMPARE(calls.size(), 4);
        QCOMPARE(calls[0].method, "mouseMove");
        QCOMPARE(calls[1].method, "key");
        QCOMPARE(calls[2].method, "scroll");
        QCOMPARE(calls[3].method, "text");

        // Without any handler for the channel nothing is sent and nothing fails.
        MethodChannel(inputChannel, m_messenger.get()).setMethodCallHandler({});
        m_injector->handle(json(R"({"t":"mm","x":0.1,"y":0.1})"));
        QCOMPARE(takeCalls().size(), 0);
    }

    // What a session left held down is let go: a drag cut off mid-way and a modifier still down.
    void releaseAllLetsGoOfWhatIsHeld() {
        m_injector->handle(json(R"({"t":"mb","x":0.2,"y":0.3,"b":0,"d":true})"));
        m_injector->handle(json(R"({"t":"mb","x":0.2,"y":0.3,"b":2,"d":true})"));
        m_injector->handle(json(R"({"t":"mb","x":0.2,"y":0.3,"b":2,"d":false})"));
        m_injector->handle(json(R"({"t":"mm","x":0.6,"y":0.7})"));
        m_injector->handle(json(R"({"t":"k","h":225,"d":true})"));
        m_injector->handle(json(R"({"t":"k","h":4,"d":true})"));
        m_injector->handle(json(R"({"t":"k","h":4,"d":false})"));
        // Drops the seven calls of the setup. At this point key 225 and button 0 are still down,
        // while button 2 and key 4 have been released.
        takeCalls();

        m_injector->releaseAll();
        QList<Call> calls = takeCalls();
        QCOMPARE(calls.size(), 2);
        // Keys are let go before buttons, and only what is still held produces a call.
        QCOMPARE(calls[0].method, "key");
        QCOMPARE(calls[0].arguments, (QVariantMap{{"code", *platformKey(225)}, {"down", false}}));
        QCOMPARE(calls[1].method, "mouseButton");
        QCOMPARE(calls[1].arguments.value("button").toInt(), 0);
        QCOMPARE(calls[1].arguments.value("down").toBool(), false);
        QCOMPARE(calls[1].arguments.value("x").toDouble(), 0.6); // where the pointer is now
        QCOMPARE(calls[1].arguments.value("y").toDouble(), 0.7);

        // Released once: nothing is held any more.
        m_injector->releaseAll();
        QCOMPARE(takeCalls().size(), 0);
    }

    void hasPermission_data() {
        QTest::addColumn<int>("answerKind"); // 0 value, 1 platform error
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << 0 << QVariant(true) << true;
        QTest::newRow("false") << 0 << QVariant(false) << false;
        QTest::newRow("null") << 0 << QVariant() << false;
        QTest::newRow("platform error") << 1 << QVariant() << false;
    }

    void hasPermission() {
        QFETCH(int, answerKind);
        QFETCH(QVariant, value);
        QFETCH(bool, expected);
        // A platform error must come out as a plain false, just like a null answer, and not as an
        // exception from the future.
        m_answer = answerKind == 0 ? MethodResult::success(value) : MethodResult::error("platform", "denied");

        // Both prompt modes must give the same result. Only the prompt argument differs, being
        // true for ask alone.
        for (const PermissionPrompt prompt : {PermissionPrompt::silent, PermissionPrompt::ask}) {
            QFuture<bool> answer = InputInjector::hasPermission(m_messenger.get(), prompt);
            QVERIFY(test::settle(answer));
            QCOMPARE(answer.result(), expected);
            const QList<Call> calls = takeCalls();
            QCOMPARE(calls.size(), 1);
            QCOMPARE(calls[0].method, "isTrusted");
            QCOMPARE(calls[0].arguments, (QVariantMap{{"prompt", prompt == PermissionPrompt::ask}}));
        }
    }

    // Unlike a platform error, a missing implementation is not folded into false: it stays in the
    // future as an exception, so callers have to handle it.
    void hasPermissionPropagatesNotImplemented() {
        // The handler does not know the method.
        m_answer = MethodResult::notImplemented();
        QFuture<bool> unknownMethod =
            InputInjector::hasPermission(m_messenger.get(), PermissionPrompt::silent);
        QVERIFY(test::settle(unknownMethod));
        // The future counts as finished although it failed. QFuture rethrows the stored exception
        // when result() is called, which is where it has to be caught.
        QVERIFY_THROWS_EXCEPTION(MethodNotImplemented, unknownMethod.result());

        // No handler on the channel at all.
        MethodChannel(inputChannel, m_messenger.get()).setMethodCallHandler({});
        QFuture<bool> noHandler = InputInjector::hasPermission(m_messenger.get(), PermissionPrompt::ask);
        QVERIFY(test::settle(noHandler));
        QVERIFY_THROWS_EXCEPTION(MethodNotImplemented, noHandler.result());
    }
};

// A QCoreApplication is enough here: the messenger needs an event loop to deliver queued calls,
// but no display.
QTEST_GUILESS_MAIN(TestInputInjector)
#include "test_input_injector.moc"
