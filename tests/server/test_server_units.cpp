// Parts of the server that are checked best from inside: the registration race around the liveness
// probe (driven through a hook at the exact moment), the bounded work queues, and the text helpers
// that clean names and read a request's "rid" from frames that cannot be parsed.
#include "crypto.h"
#include "fake_connection.h"
#include "frame_scan.h"
#include "server_context.h"
#include "signaling_service.h"
#include "sqlite_storage.h"
#include "validation.h"
#include "work_queue.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

using namespace corvane::server;

namespace {

// The key goes into the JSON as it is, so it must not contain quotes or backslashes.
std::string helloFor(const std::string& key) {
    return "{\"type\":\"hello\",\"deviceKey\":\"" + key +
           "\",\"name\":\"PC\",\"platform\":\"linux\",\"token\":null}";
}

// The store, with two hellos of one new key made to miss its lookup together, as two storage threads
// can; with `allIdsTaken`, every drawn ID is reported taken.
class RacingStorage final : public SqliteStorage {
public:
    using SqliteStorage::SqliteStorage;
    std::optional<std::string> deviceIdForKey(const Bytes& keyHash) override {
        // The real lookup runs before the wait, so both threads have their "not found" before
        // either goes on to insert.
        auto found = SqliteStorage::deviceIdForKey(keyHash);
        if (!found && racing) {
            // Each miss counts itself and wakes the other, then waits until two have missed. The
            // five seconds keep a lone caller from hanging. The count is never reset, so later
            // misses pass straight through.
            std::unique_lock lock(m_mutex);
            ++m_misses;
            m_met.notify_all();
            m_met.wait_for(lock, std::chrono::seconds(5), [&] { return m_misses >= 2; });
        }
        return found;
    }
    DeviceInsert insertDevice(const std::string& id, const Bytes& keyHash, const std::string& name,
                              const std::string& platform, std::int64_t now) override {
        // Counted before the outcome is known, so draws that are refused count as well.
        ++inserts;
        if (allIdsTaken)
            return DeviceInsert::idTaken;
        return SqliteStorage::insertDevice(id, keyHash, name, platform, now);
    }
    // Atomic because the test sets and reads these while storage threads use them.
    std::atomic<bool> racing{false};
    std::atomic<bool> allIdsTaken{false};
    std::atomic<int> inserts{0};

private:
    // Guards m_misses, which the waiting condition reads.
    std::mutex m_mutex;
    std::condition_variable m_met;
    int m_misses = 0;
};

// The "id" of a connection's "registered", or empty.
std::string registeredId(const FakeConnection& connection) {
    // Finds the message by its compact spelling, without spaces around the colon, and parses only
    // that one. The first match wins.
    for (const auto& text : connection.sent())
        if (text.find("\"type\":\"registered\"") != std::string::npos)
            return nlohmann::json::parse(text).value("id", "");
    return {};
}

} // namespace

// The tests of the signaling service drive FakeConnection objects and wait with QTRY macros,
// because replies come from other threads; the remaining tests call one class or function
// directly. Functions ending in _data supply the rows for the test of the same name, which Qt Test
// then runs once per row.
class TestServerUnits : public QObject {
    Q_OBJECT

private:
    // Shared by all tests and not emptied between them, so each use picks its own file name or its
    // own keys.
    QTemporaryDir m_dir;

    // The context takes ownership of the store. The SecretBox gets a new random key with each
    // context.
    std::unique_ptr<ServerContext> newContext() {
        auto storage = std::make_unique<SqliteStorage>(m_dir.filePath("units.db").toStdString());
        return std::make_unique<ServerContext>(ServerConfig{}, std::move(storage),
                                               SecretBox(randomBytes(32)));
    }

private slots:
    // Runs once before all other tests, since they use randomBytes() and sha256().
    void initTestCase() { QVERIFY(initCrypto()); }

    // The holder of a registration goes away after the hub said "held" and before its probe starts:
    // the newcomer must still register, and the device must not stay locked for later hellos.
    void holderGoneBeforeItsProbe_data() {
        // Both rows end the connection and drop the test's reference inside the hook. They differ
        // in whether the service is told of the close before that.
        QTest::addColumn<bool>("closedFirst");
        QTest::newRow("closed, then released") << true;
        QTest::newRow("released before its close is handled") << false;
    }
    void holderGoneBeforeItsProbe() {
        QFETCH(bool, closedFirst);
        auto context = newContext();
        SignalingService service(*context);
        const Limits& limits = context->config.limits;
        // Both rows use the same database file, so each needs its own key, "race-1" or "race-0",
        // to start as an unknown device.
        const std::string key = "race-" + std::to_string(closedFirst);

        auto holder = std::make_shared<FakeConnection>(1, limits);
        holder->onStrand([&] { service.onText(holder, helloFor(key)); });
        // The holder must be registered first; otherwise the newcomer's hello would find no holder
        // and the hook would never run.
        QTRY_VERIFY_WITH_TIMEOUT(holder->got("registered"), 10000);

        bool hookRan = false;
        // The hook runs between the finding that the device is held and the probe of its holder,
        // which is the gap under test. Timing alone could not hit it reliably.
        service.setBeforeProbeHook([&](const std::string&) {
            hookRan = true;
            holder->end();
            if (closedFirst)
                holder->onStrand([&] { service.onClosed(holder, "gone"); });
            // Gives up the test's own reference, so that the service may find no connection left
            // to probe.
            holder.reset();
        });
        auto newcomer = std::make_shared<FakeConnection>(2, limits);
        newcomer->onStrand([&] { service.onText(newcomer, helloFor(key)); });
        QTRY_VERIFY_WITH_TIMEOUT(hookRan, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(newcomer->got("registered"), 10000);
        // The next hello leads to a probe too. With the hook still set it would run again and use
        // the holder pointer, which is null by now.
        service.setBeforeProbeHook(nullptr);

        // Later hellos with the key are answered again: the live newcomer is probed, and the third
        // connection is refused once it answers.
        auto third = std::make_shared<FakeConnection>(3, limits);
        third->onStrand([&] { service.onText(third, helloFor(key)); });
        // That the newcomer is probed shows that it is now the registered holder of the device.
        QTRY_COMPARE_WITH_TIMEOUT(newcomer->probeCount(), std::size_t(1), 10000);
        // Only a holder that answers keeps its place, so the third connection must be turned away.
        newcomer->answerProbes(true);
        QTRY_COMPARE_WITH_TIMEOUT(third->closeCode(), 4001, 10000);
        QVERIFY(!third->got("registered"));
    }

    // Two hellos of one new key on two storage threads both find the key unknown; one stores it.
    // The other must take the stored ID (and meet the one-connection rule), not draw IDs for ever.
    void sameNewKeyOnTwoStorageThreads() {
        ServerConfig config;
        // Two threads are required: with a single one, the first lookup would block it in
        // RacingStorage until the timeout, and the second could not run meanwhile.
        config.limits.storageThreads = 2;
        auto storage = std::make_unique<RacingStorage>(m_dir.filePath("race.db").toStdString());
        // Taken before the pointer is moved into the context, which then owns the store. The
        // reference stays valid as long as the context lives.
        RacingStorage& racing = *storage;
        racing.racing = true;
        ServerContext context(std::move(config), std::move(storage), SecretBox(randomBytes(32)));
        SignalingService service(context);
        // The limits come from the context because config was moved from above.
        auto first = std::make_shared<FakeConnection>(1, context.config.limits);
        auto second = std::make_shared<FakeConnection>(2, context.config.limits);
        first->onStrand([&] { service.onText(first, helloFor("same-new-key")); });
        second->onStrand([&] { service.onText(second, helloFor("same-new-key")); });

        // One registers; the other finds it holding the device, probes it and, as it is alive, is
        // refused with 4001.
        QTRY_VERIFY_WITH_TIMEOUT(first->got("registered") || second->got("registered"), 10000);
        // Which thread wins the insert is left to chance, so the roles are read from the outcome.
        auto& holder = first->got("registered") ? first : second;
        auto& other = first->got("registered") ? second : first;
        QTRY_COMPARE_WITH_TIMEOUT(holder->probeCount(), std::size_t(1), 10000);
        holder->answerProbes(true);
        QTRY_COMPARE_WITH_TIMEOUT(other->closeCode(), 4001, 10000);
        // One insert stored the key and the other was told that the key is taken. More would mean
        // that the loser went on drawing IDs.
        QCOMPARE(racing.inserts.load(), 2);
        // The key is known now, so this lookup does not wait in RacingStorage. The stored ID must
        // be the one the holder was told.
        QCOMPARE(racing.deviceIdForKey(sha256("same-new-key")).value_or(""), registeredId(*holder));
    }

    // When every drawn ID is taken the registration gives up after a bounded number of draws.
    void registrationDrawsAreBounded() {
        RacingStorage storage(m_dir.filePath("bounded.db").toStdString());
        storage.allIdsTaken = true;
        int asked = 0;
        // The callback decides whether a new key may be registered. Here it agrees and counts how
        // often it is asked.
        const auto registration = registerKey(storage, sha256("k"), "PC", "linux", 1, [&] {
            ++asked;
            return true;
        });
        // An empty ID without the refused flag means that the draws ran out, which a caller can
        // tell from a refusal.
        QVERIFY(registration.deviceId.empty());
        QVERIFY(!registration.refused);
        QCOMPARE(storage.inserts.load(), 32);
        // Permission is asked once per registration, not once per draw.
        QCOMPARE(asked, 1);
        // A refused new key is not stored at all.
        storage.allIdsTaken = false;
        // IDs are free again, so an insert would succeed now. The count staying at 32 shows that
        // none was tried.
        QVERIFY(registerKey(storage, sha256("k"), "PC", "linux", 1, [] { return false; }).refused);
        QCOMPARE(storage.inserts.load(), 32);
    }

    void workQueueRefusesWhenFullAndDropsWaitingWorkOnStop() {
        // One worker and room for two waiting jobs.
        WorkQueue queue(1, 2);
        std::promise<void> release;
        std::atomic<bool> started{false};
        std::atomic<int> ran{0};
        std::atomic<bool> keptRan{false};
        // This job blocks the only worker until the promise is set, so everything posted later has
        // to wait. The future is shared because a lambda holding a plain std::future could not be
        // copied.
        QVERIFY(queue.tryPost([&, gate = release.get_future().share()] {
            started = true;
            gate.wait();
        }));
        // The blocking job must have left the waiting line before the next posts; otherwise it
        // would take one of the two places.
        QTRY_VERIFY(started.load());
        QVERIFY(queue.tryPost([&] { ++ran; }));
        QVERIFY(queue.tryPost([&] { ++ran; }));
        QVERIFY(!queue.tryPost([&] { ++ran; }));
        // The extra argument raises the limit for this call from 2 to 3, so one more job fits and
        // the next is refused even with the reserve.
        QVERIFY(queue.tryPost([&] { ++ran; }, 1)); // the reserve of an idle caller
        QVERIFY(!queue.tryPost([&] { ++ran; }, 1));
        queue.post([&] { keptRan = true; }); // bookkeeping is never refused
        // Three jobs accepted by tryPost() and one from post().
        QCOMPARE(queue.waiting(), std::size_t(4));

        // stop() waits for the running job, which ends only when the test releases it, so it needs
        // its own thread. The waiting count falls from 4 to 1: the three requests are dropped and
        // the job from post() stays.
        std::thread stopper([&] { queue.stop(); });
        // stop() has dropped the waiting requests before the running one ends.
        QTRY_COMPARE(queue.waiting(), std::size_t(1));
        release.set_value();
        stopper.join();
        // None of the dropped requests ran, while the job from post() did run before stop()
        // returned.
        QCOMPARE(ran.load(), 0);
        QVERIFY(keptRan.load());
        QVERIFY(!queue.tryPost([] {}));
    }

    void inFlightCountsPerKey() {
        // At most two units of work per key at the same time. acquire() also reports through idle
        // whether the key had nothing running before.
        InFlight budget(2);
        bool idle = false;
        auto first = budget.acquire(7, idle);
        QVERIFY(first && idle);
        auto second = budget.acquire(7, idle);
        QVERIFY(second && !idle);
        QVERIFY(!budget.acquire(7, idle));
        QVERIFY(budget.acquire(8, idle) && idle); // another account is not affected
        // Letting go of the returned object gives the place back. Only the second is still
        // counted, so the next acquire() succeeds again.
        first.reset();
        QCOMPARE(budget.count(7), 1);
        QVERIFY(budget.acquire(7, idle));
    }

    void cleanDisplayText_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("maxChars");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("Portatile di Anna") << 100 << QByteArray("Portatile di Anna");
        // The literal is split because a hex escape takes in every hex digit that follows: "\x01B"
        // would be one escape and not a control character before a B.
        QTest::newRow("controls") << QByteArray("A\x01"
                                                "B\nC\x7F"
                                                "D\t")
                                  << 100 << QByteArray("ABCD");
        // C2 85 is U+0085 in UTF-8, a control character that a check for bytes below 0x20 would
        // miss.
        QTest::newRow("C1 control") << QByteArray("A\xC2\x85"
                                                  "B")
                                    << 100 << QByteArray("AB");
        // E2 80 AE is U+202E, which makes the text after it display in reverse, so a file name
        // could seem to end differently than it does.
        QTest::newRow("right-to-left override")
            << QByteArray("fattura\xE2\x80\xAEtxt.exe") << 100 << QByteArray("fatturatxt.exe");
        QTest::newRow("isolates and marks") << QByteArray("\xE2\x81\xA6"
                                                          "a\xE2\x81\xA9\xE2\x80\x8F"
                                                          "b")
                                            << 100 << QByteArray("ab");
        // Three characters of two bytes each, cut to two characters, leave four bytes. Cutting by
        // bytes would keep only one.
        QTest::newRow("cut by code points")
            << QByteArray("\xC3\xA8\xC3\xA8\xC3\xA8") << 2 << QByteArray("\xC3\xA8\xC3\xA8");
        // The emoji has four bytes in UTF-8 and two units in UTF-16 but counts as one, so the x
        // still fits.
        QTest::newRow("emoji is one character")
            << QByteArray("\xF0\x9F\x98\x80xy") << 2 << QByteArray("\xF0\x9F\x98\x80x");
        // C3 needs a continuation byte after it and "(" is none, so only the C3 goes and the
        // parenthesis stays. FF never occurs in UTF-8.
        QTest::newRow("invalid bytes") << QByteArray("a\xC3(b\xFF") << 100 << QByteArray("a(b");
        QTest::newRow("overlong form") << QByteArray("\xC0\xAF"
                                                     "x")
                                       << 100 << QByteArray("x");
        // ED A0 80 would encode the surrogate U+D800, which UTF-8 does not allow.
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80"
                                                 "x")
                                   << 100 << QByteArray("x");
        QTest::newRow("long") << QByteArray(300, 'n') << 100 << QByteArray(100, 'n');
    }
    void cleanDisplayText() {
        QFETCH(QByteArray, input);
        QFETCH(int, maxChars);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(corvane::server::cleanDisplayText(
                     input.toStdString(), static_cast<std::size_t>(maxChars))),
                 expected);
    }

    // The one-pass reading of relayed frames agrees with the full parser: what it accepts the parser
    // accepts, and its rewrite is the parsed message with "from" set and "to" gone. What it leaves to
    // the general path (repeated or escaped keys) is not judged by it.
    void frameScan_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("scanned");
        const QByteArray ok = "{\"type\":\"signal\",\"to\":\"123456789\",\"data\":{\"sdp\":\"v=0\"}}";
        QTest::newRow("signal") << ok << true;
        QTest::newRow("spaces") << QByteArray(" {\t\"type\" : \"hangup\" ,\r\n\"to\":\"1\"} \n") << true;
        QTest::newRow("sender's own from")
            << QByteArray("{\"from\":\"999999999\",\"type\":\"auth\",\"to\":\"1\"}") << true;
        QTest::newRow("values of every kind")
            << QByteArray("{\"a\":[1,-0.5e+3,true,false,null,{},[]],\"b\":\"\\u00e8\\n\\\"\",\"c\":-0}")
            << true;
        QTest::newRow("UTF-8 and a surrogate pair")
            << QByteArray("{\"n\":\"\xC3\xA8\xE2\x82\xAC\xF0\x9F\x98\x80\",\"e\":\"\\ud83d\\ude00\"}")
            << true;
        // The outer object is level 1 and the 15 arrays bring it to 16, exactly the limit that
        // frameScan() passes. One more array in the next row exceeds it.
        QTest::newRow("depth 16") << QByteArray("{\"a\":") + QByteArray(15, '[') + QByteArray(15, ']') + "}"
                                  << true;
        QTest::newRow("depth 17") << QByteArray("{\"a\":") + QByteArray(16, '[') + QByteArray(16, ']') + "}"
                                  << false;
        QTest::newRow("trailing garbage") << ok + "x" << false;
        QTest::newRow("two objects") << ok + ok << false;
        QTest::newRow("cut") << ok.left(ok.size() - 1) << false;
        QTest::newRow("not an object") << QByteArray("[1]") << false;
        QTest::newRow("trailing comma") << QByteArray("{\"a\":1,}") << false;
        QTest::newRow("leading zero") << QByteArray("{\"a\":01}") << false;
        QTest::newRow("bare dot") << QByteArray("{\"a\":1.}") << false;
        QTest::newRow("bare exponent") << QByteArray("{\"a\":1e}") << false;
        QTest::newRow("plus sign") << QByteArray("{\"a\":+1}") << false;
        QTest::newRow("bad literal") << QByteArray("{\"a\":tru}") << false;
        QTest::newRow("control character") << QByteArray("{\"a\":\"x\ty\"}") << false;
        QTest::newRow("bad escape") << QByteArray("{\"a\":\"\\x\"}") << false;
        QTest::newRow("short unicode escape") << QByteArray("{\"a\":\"\\u12\"}") << false;
        QTest::newRow("lone high surrogate") << QByteArray("{\"a\":\"\\ud800x\"}") << false;
        QTest::newRow("lone low surrogate") << QByteArray("{\"a\":\"\\udc00\"}") << false;
        QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xFF\"}") << false;
        QTest::newRow("overlong UTF-8") << QByteArray("{\"a\":\"\xC0\xAF\"}") << false;
        QTest::newRow("UTF-8 surrogate") << QByteArray("{\"a\":\"\xED\xA0\x80\"}") << false;
        QTest::newRow("cut UTF-8") << QByteArray("{\"a\":\"\xE2\x82\"}") << false;
        // This row and the next are valid JSON that the scanner still declines. In the next one
        // the escaped key spells "to", which a comparison of raw bytes would miss.
        QTest::newRow("repeated key") << QByteArray("{\"to\":\"1\",\"to\":\"2\"}") << false;
        QTest::newRow("escaped key") << QByteArray("{\"t\\u006f\":\"1\"}") << false;
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{}") << false;
    }
    void frameScan() {
        QFETCH(QByteArray, frame);
        QFETCH(bool, scanned);
        FrameScan scan;
        const std::string text = frame.toStdString();
        QCOMPARE(scan.scan(text, 16), scanned);
        // A declined frame ends the test here. Nothing is compared with the parser, since some of
        // these frames are valid JSON.
        if (!scanned)
            return;
        // With the last argument false, a parse error gives a discarded value instead of an
        // exception, and the is_object() check then fails.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        QVERIFY(parsed.is_object());
        std::string rewritten;
        // rewrite() is not given the frame; it works from what the last scan() found, so it must
        // follow a successful one.
        scan.rewrite("555555555", rewritten);
        // Assignment replaces a "from" that the sender put in, and erasing a missing "to" does
        // nothing, so rows with and without these keys pass through the same lines.
        parsed["from"] = "555555555";
        parsed.erase("to");
        // Both sides are written by the same library, which sorts object keys, so spacing and key
        // order in the rewrite do not matter.
        QCOMPARE(QByteArray::fromStdString(nlohmann::json::parse(rewritten).dump()),
                 QByteArray::fromStdString(parsed.dump()));
    }
    // Random bytes and mangled frames: the scanner never accepts what the parser refuses.
    void frameScanNeverAcceptsWhatTheParserRefuses() {
        // The fixed seed makes each run test the same frames, so a failure can be repeated.
        std::mt19937 random(7);
        const std::string base =
            "{\"type\":\"signal\",\"to\":\"1\",\"data\":{\"a\":[1.5,\"\\u00e8\xC3\xA8\",null]}}";
        // JSON punctuation, digits and letters of literals and escapes, plus bytes that start or
        // continue UTF-8 sequences. Such edits often stay close to valid JSON, where a scanner is
        // most likely to be wrong.
        const std::string alphabet = "{}[]\":,\\ u0123456789.eE+-tfnrl\x80\xC3\xA8\xED\xF0";
        // One scanner serves all frames, so anything left over from an earlier scan would show up
        // as well.
        FrameScan scan;
        int accepted = 0;
        for (int i = 0; i < 20000; ++i) {
            std::string text = base;
            // One to three edits, each replacing, inserting or deleting one byte. The base is far
            // longer than three bytes, so the text never becomes empty and the modulo below never
            // divides by zero.
            const int edits = 1 + static_cast<int>(random() % 3);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = random() % text.size();
                const char c = alphabet[random() % alphabet.size()];
                switch (random() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                default:
                    text.erase(at, 1);
                    break;
                }
            }
            // Only this direction is checked. The scanner may decline a frame that the parser
            // accepts.
            if (scan.scan(text, 16)) {
                ++accepted;
                QVERIFY2(nlohmann::json::accept(text), text.c_str());
            }
        }
        QVERIFY(accepted > 100); // the mangling leaves enough valid frames to mean something
    }

    void ridLiteral_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QByteArray>("rid"); // empty: none
        QTest::newRow("integer") << QByteArray("{\"type\":\"book.list\",\"rid\":5}") << QByteArray("5");
        // The number is 2^64 + 1, which no 64-bit integer holds. Returning the text of the literal
        // keeps it exact.
        QTest::newRow("beyond 2^64") << QByteArray("{\"rid\": 18446744073709551617, \"type\":\"x\"}")
                                     << QByteArray("18446744073709551617");
        QTest::newRow("fraction") << QByteArray("{\"rid\":1.5e3}") << QByteArray("1.5e3");
        // A string comes back with its quotes and escapes, exactly as it stood in the frame.
        QTest::newRow("string") << QByteArray("{\"rid\":\"a\\\"b\"}") << QByteArray("\"a\\\"b\"");
        QTest::newRow("after deep nesting")
            << QByteArray("{\"a\":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]],\"rid\":7}") << QByteArray("7");
        QTest::newRow("nested rid is not it")
            << QByteArray("{\"a\":{\"rid\":3},\"rid\":4}") << QByteArray("4");
        QTest::newRow("only nested") << QByteArray("{\"a\":{\"rid\":3}}") << QByteArray();
        // The name appears only inside a string value, behind escaped quotes, so a plain text
        // search would wrongly find 9.
        QTest::newRow("inside a string") << QByteArray("{\"pad\":\"\\\"rid\\\":9\",\"x\":1}") << QByteArray();
        // The frame breaks off later, but the rid was complete before that and is still found.
        QTest::newRow("cut after the rid")
            << QByteArray("{\"type\":\"x\",\"rid\":12,\"pad\":\"aaa") << QByteArray("12");
        // Only a number or a string counts as a rid; an object does not.
        QTest::newRow("object rid") << QByteArray("{\"rid\":{\"a\":1}}") << QByteArray();
        QTest::newRow("not a number") << QByteArray("{\"rid\":1.2.3}") << QByteArray();
        QTest::newRow("array frame") << QByteArray("[1,2]") << QByteArray();
        // The missing colon stops the reading before it reaches the rid, although that part is
        // well formed.
        QTest::newRow("broken before") << QByteArray("{\"type\" \"x\",\"rid\":1}") << QByteArray();
    }
    void ridLiteral() {
        QFETCH(QByteArray, frame);
        QFETCH(QByteArray, rid);
        const auto found = corvane::server::ridLiteral(frame.toStdString());
        // An empty expected value can stand for "none" because a found literal is never empty:
        // even an empty string would keep its two quotes.
        QCOMPARE(found.has_value(), !rid.isEmpty());
        if (found)
            QCOMPARE(QByteArray::fromStdString(*found), rid);
    }
};

QTEST_GUILESS_MAIN(TestServerUnits)
#include "test_server_units.moc"
