// The address book and the session history against the real corvane-server on loopback.
#include "../signaling/scripted_server.h"
#include "book/address_book.h"
#include "book/session_history.h"
#include "core/platform.h"
#include "signaling/signaling.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QTest>

#include <functional>
#include <memory>

using namespace corvane;
using namespace corvane::test;

namespace {

constexpr int waitMs = 20000;

QString uniqueEmail(const QString& name) {
    static int serial = 0;
    return QStringLiteral("%1.%2.%3@example.com")
        .arg(name)
        .arg(QDateTime::currentMSecsSinceEpoch())
        .arg(++serial);
}

const QString password = QStringLiteral("segreto-lungo-1");

// One installation: its signaling client and, when asked for, its address book.
struct Installation {
    std::unique_ptr<Signaling> signaling;
    std::unique_ptr<AddressBook> book;
    QList<bool> notifications; // `loading` at each notification of the book
    Subscription listener;

    // Starts a client of a new (or, with keep, the current) profile, with a book that reloads
    // in the background only when the test says so.
    explicit Installation(const QString& profile, bool withBook = true) {
        if (!profile.isEmpty())
            freshProfile(profile);
        signaling = std::make_unique<Signaling>();
        signaling->setRequestTimeout(std::chrono::milliseconds(waitMs));
        if (withBook) {
            book = std::make_unique<AddressBook>(*signaling);
            book->setReloadInterval(std::chrono::hours(1));
            listener = book->addListener([this] { notifications.append(book->loading()); });
        }
        signaling->start();
    }

    bool registered() {
        return QTest::qWaitFor([&] { return signaling->id().has_value(); }, waitMs);
    }
    QString id() const { return signaling->id().value_or(QString()); }
};

} // namespace

class TestAddressBook : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProcess> server;

    // A registered installation logged in to a new account (or to `email`).
    std::unique_ptr<Installation> technician(const QString& profile, const QString& email = {}) {
        auto t = std::make_unique<Installation>(profile);
        if (!t->registered())
            return nullptr;
        const QString failure =
            email.isEmpty()
                ? outcome<SignalingError>(t->signaling->registerAccount(uniqueEmail(profile), password))
                : outcome<SignalingError>(t->signaling->login(email, password));
        if (!failure.isEmpty()) {
            qWarning("account: %s", qPrintable(failure));
            return nullptr;
        }
        // Logging in while registered loads the book.
        if (!QTest::qWaitFor([&] { return !t->notifications.isEmpty() && !t->book->loading(); }, waitMs))
            return nullptr;
        return t;
    }

    static QStringList ids(const AddressBook& book) {
        QStringList list;
        for (const BookDevice& d : book.devices())
            list.append(d.id);
        list.sort();
        return list;
    }

private slots:
    void init() {
        server = std::make_unique<ServerProcess>();
        QVERIFY2(server->start(), qPrintable(server->output()));
        server->exportToEnvironment();
    }
    void cleanup() { server.reset(); }

    void everyChangeReachesTheServerAndComesBack() {
        auto t = technician("changes");
        QVERIFY(t);
        AddressBook& book = *t->book;
        QVERIFY(book.loggedIn());
        QVERIFY(book.devices().isEmpty());

        QCOMPARE(outcome<SignalingError>(book.createGroup("Clienti")), QString());
        // The change waited for the reload: the group is on the list when the future finishes.
        QCOMPARE(book.groups().size(), 1);
        QCOMPARE(book.groups()[0].name, QStringLiteral("Clienti"));
        const qint64 group = book.groups()[0].id;

        QCOMPARE(outcome<SignalingError>(book.add("111111111")), QString());
        QCOMPARE(outcome<SignalingError>(book.add("222222222", group)), QString());
        QCOMPARE(ids(book), QStringList({"111111111", "222222222"}));
        QCOMPARE(book.byId("111111111")->groupId, std::nullopt);
        QCOMPARE(book.byId("111111111")->displayName(), QStringLiteral("111 111 111"));
        QCOMPARE(book.byId("222222222")->groupId, std::optional<qint64>(group));
        QVERIFY(!book.byId("333333333"));

        QCOMPARE(outcome<SignalingError>(book.rename("111111111", "Ufficio")), QString());
        QCOMPARE(book.byId("111111111")->displayName(), QStringLiteral("Ufficio"));

        // Into a group and back out: no group travels as JSON null, so the server clears it.
        QCOMPARE(outcome<SignalingError>(book.moveToGroup("111111111", group)), QString());
        QCOMPARE(book.byId("111111111")->groupId, std::optional<qint64>(group));
        QCOMPARE(outcome<SignalingError>(book.moveToGroup("111111111", std::nullopt)), QString());
        QCOMPARE(book.byId("111111111")->groupId, std::nullopt);
        QCOMPARE(book.byId("111111111")->alias, std::optional<QString>("Ufficio")); // untouched

        const StoredCredential credential{"c2FsZS1kaS1wcm92YQ==", "Y2hpYXZlLWRlcml2YXRh"};
        QCOMPARE(outcome<SignalingError>(book.saveCredential("111111111", credential)), QString());
        QCOMPARE(book.byId("111111111")->credential, std::optional<StoredCredential>(credential));
        QCOMPARE(outcome<SignalingError>(book.saveCredential("111111111", std::nullopt)), QString());
        QCOMPARE(book.byId("111111111")->credential, std::nullopt);

        QCOMPARE(outcome<SignalingError>(book.renameGroup(group, "Clienti VIP")), QString());
        QCOMPARE(book.groups()[0].name, QStringLiteral("Clienti VIP"));
        // Deleting the group keeps its devices, now without a group.
        QCOMPARE(outcome<SignalingError>(book.deleteGroup(group)), QString());
        QVERIFY(book.groups().isEmpty());
        QCOMPARE(book.byId("222222222")->groupId, std::nullopt);

        QCOMPARE(outcome<SignalingError>(book.remove("222222222")), QString());
        QCOMPARE(ids(book), QStringList({"111111111"}));
    }

    void aFailedChangeLeavesTheListsAndDoesNotReload() {
        auto t = technician("failures");
        QVERIFY(t);
        AddressBook& book = *t->book;
        QCOMPARE(outcome<SignalingError>(book.add("111111111")), QString());
        QCOMPARE(outcome<SignalingError>(book.createGroup("Casa")), QString());
        const qint64 group = book.groups()[0].id;

        const std::vector<std::pair<const char*, std::function<QFuture<void>()>>> failing{
            {"move into a missing group", [&] { return book.moveToGroup("111111111", group + 1000); }},
            {"remove a device not in the book", [&] { return book.remove("999999999"); }},
            {"add a malformed ID", [&] { return book.add("12345"); }},
            {"rename a missing group", [&] { return book.renameGroup(group + 1000, "X"); }},
            {"delete a missing group", [&] { return book.deleteGroup(group + 1000); }},
            {"create a group without a name", [&] { return book.createGroup("   "); }},
        };
        for (const auto& [what, operation] : failing) {
            t->notifications.clear();
            const QString failure = outcome<SignalingError>(operation());
            QVERIFY2(!failure.isEmpty() && !failure.startsWith('<'), what);
            QVERIFY2(t->notifications.isEmpty(), what); // no reload started
            QCOMPARE(ids(book), QStringList({"111111111"}));
            QCOMPARE(book.groups().size(), 1);
            QCOMPARE(book.byId("111111111")->groupId, std::nullopt);
        }

        // Logged out, a change is refused by the server and the (empty) lists stay empty.
        QCOMPARE(outcome<SignalingError>(t->signaling->logout()), QString());
        QVERIFY(book.devices().isEmpty() && book.groups().isEmpty());
        QVERIFY(!outcome<SignalingError>(book.add("111111111")).isEmpty());
        QVERIFY(book.devices().isEmpty());
    }

    void oneReloadOnRegistrationAndLoadingOnlyWhileEmpty() {
        QString email;
        {
            auto t = technician("start-with-token");
            QVERIFY(t);
            email = *t->signaling->email();
            QCOMPARE(outcome<SignalingError>(t->book->add("111111111")), QString());
        }
        // The same installation starts again with its token: e-mail and ID arrive in one message.
        Installation again(QString{});
        QVERIFY(again.registered());
        QCOMPARE(again.signaling->email(), std::optional<QString>(email));
        QVERIFY(QTest::qWaitFor([&] { return again.notifications.size() >= 2; }, waitMs));
        QCOMPARE(again.notifications, QList<bool>({true, false})); // exactly one reload, shown as loading
        QCOMPARE(ids(*again.book), QStringList({"111111111"}));

        // Later reloads keep the list on screen without the loading state.
        again.notifications.clear();
        QCOMPARE(outcome<SignalingError>(again.book->refresh()), QString());
        QCOMPARE(again.notifications, QList<bool>({false, false}));
    }

    void reloadsAfterReRegistrationAndKeepsTheListMeanwhile() {
        auto t = technician("reconnect");
        QVERIFY(t);
        QCOMPARE(outcome<SignalingError>(t->book->add("111111111")), QString());
        // Another installation of the same account changes the book behind this one's back.
        auto other = technician("reconnect-other", *t->signaling->email());
        QVERIFY(other);
        QCOMPARE(outcome<SignalingError>(other->book->add("222222222")), QString());
        QCOMPARE(ids(*t->book), QStringList({"111111111"}));

        server->kill();
        QVERIFY(QTest::qWaitFor([&] { return !t->signaling->id().has_value(); }, waitMs));
        QVERIFY(t->book->loggedIn());
        QCOMPARE(ids(*t->book), QStringList({"111111111"})); // still shown while reconnecting

        QVERIFY(server->start());
        QVERIFY(t->registered());
        QTRY_COMPARE_WITH_TIMEOUT(ids(*t->book), QStringList({"111111111", "222222222"}), waitMs);

        // Logging out empties the book at once.
        t->notifications.clear();
        QCOMPARE(outcome<SignalingError>(t->signaling->logout()), QString());
        QVERIFY(t->book->devices().isEmpty());
        QVERIFY(!t->notifications.isEmpty());
    }

    void reloadsPeriodicallyWhileLoggedIn() {
        auto t = technician("periodic");
        QVERIFY(t);
        auto other = technician("periodic-other", *t->signaling->email());
        QVERIFY(other);
        QCOMPARE(outcome<SignalingError>(other->book->add("333333333")), QString());
        QVERIFY(t->book->devices().isEmpty());
        t->book->setReloadInterval(std::chrono::milliseconds(300));
        QTRY_COMPARE_WITH_TIMEOUT(ids(*t->book), QStringList({"333333333"}), waitMs);
    }

    // Replies the real server never sends: a refusal of the reload and a malformed book.
    void aRefusedOrMalformedReloadKeepsTheLists() {
        ScriptedServer scripted;
        scripted.registered = QJsonObject{{"type", "registered"},
                                          {"id", "123456789"},
                                          {"iceServers", QJsonArray{}},
                                          {"account", QJsonObject{{"email", "tecnico@example.com"}}}};
        qputenv("CORVANE_SERVER_URL", scripted.url().toUtf8());
        Installation t(QStringLiteral("scripted"));
        // Answers the n-th "book.list" with `fields`.
        auto answer = [&](int n, QJsonObject fields) {
            if (!QTest::qWaitFor([&] { return scripted.receivedOfType("book.list").size() >= n; }, waitMs))
                return false;
            fields.insert("type", "reply");
            fields.insert("rid", scripted.receivedOfType("book.list").at(n - 1).value("rid"));
            scripted.sendJson(fields);
            return true;
        };
        QVERIFY(t.registered());
        // Registration with the account loads the book once.
        QVERIFY(
            answer(1, {{"ok", true},
                       {"devices", QJsonArray{QJsonObject{{"id", "111111111"}, {"lastConnected", "ieri"}}}},
                       {"groups", QJsonArray{QJsonObject{{"id", 4}, {"name", "Casa"}}}}}));
        QTRY_COMPARE_WITH_TIMEOUT(ids(*t.book), QStringList({"111111111"}), waitMs);
        QVERIFY(!t.book->devices()[0].lastConnected);

        t.notifications.clear();
        QFuture<void> refused = t.book->refresh();
        QVERIFY(answer(2, {{"ok", false}, {"error", "Accesso non effettuato"}}));
        QCOMPARE(outcome<SignalingError>(refused), QString()); // not reported
        QCOMPARE(t.notifications, QList<bool>({false, false}));
        QCOMPARE(ids(*t.book), QStringList({"111111111"}));

        t.notifications.clear();
        QFuture<void> malformed = t.book->refresh();
        QVERIFY(answer(
            3, {{"ok", true},
                {"devices", QJsonArray{QJsonObject{{"id", "222222222"}}, QJsonObject{{"name", "senza id"}}}},
                {"groups", QJsonArray{}}}));
        QVERIFY(settle(malformed));
        QVERIFY_THROWS_EXCEPTION(MalformedReplyError, malformed.waitForFinished());
        QCOMPARE(t.notifications, QList<bool>({false, false})); // told, and no longer loading
        QCOMPARE(ids(*t.book), QStringList({"111111111"}));
        QCOMPARE(t.book->groups().size(), 1);
    }

    // A session the host accepts is recorded for the technician's account from "accept" to
    // "hangup", and the host joins the book.
    void anAcceptedSessionShowsUpInTheBookAndTheHistory() {
        auto t = technician("technician");
        QVERIFY(t);
        Installation host(QStringLiteral("host"), false);
        QVERIFY(host.registered());
        const QString hostId = host.id();
        const QString technicianId = t->id();

        // The host accepts each request, the first one by the unattended password.
        int accepted = 0;
        int hangups = 0;
        Subscription hostListener = host.signaling->messages.listen([&](const QJsonObject& m) {
            if (m.value("type") == "request" && m.value("from") == technicianId) {
                QJsonObject accept{{"type", "accept"}, {"to", technicianId}};
                if (accepted == 0)
                    accept.insert("via", "password");
                host.signaling->send(accept);
            } else if (m.value("type") == "hangup") {
                ++hangups;
            }
        });
        Subscription technicianListener = t->signaling->messages.listen([&](const QJsonObject& m) {
            if (m.value("type") == "accept" && m.value("from") == hostId)
                ++accepted;
        });

        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        for (int session = 0; session < 2; ++session) {
            t->signaling->send({{"type", "connect"}, {"to", hostId}});
            QTRY_COMPARE_WITH_TIMEOUT(accepted, session + 1, waitMs);
            QTest::qWait(2100); // the length of the session being recorded
            t->signaling->send({{"type", "hangup"}, {"to", hostId}});
            QTRY_COMPARE_WITH_TIMEOUT(hangups, session + 1, waitMs);
        }
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);

        // The host joined the book, online, with its name, platform and last connection.
        // The server records the contact on its storage thread: reload until it shows.
        QTRY_VERIFY_WITH_TIMEOUT(outcome<SignalingError>(t->book->refresh()).isEmpty() &&
                                     t->book->byId(hostId) && t->book->byId(hostId)->lastConnected,
                                 waitMs);
        const auto device = t->book->byId(hostId);
        QVERIFY(device);
        QVERIFY(device->online);
        QCOMPARE(device->name, std::optional<QString>(corvane::deviceName()));
        QCOMPARE(device->platform, std::optional<QString>(platformName()));
        QVERIFY(device->lastConnected);
        QVERIFY2(*device->lastConnected >= before && *device->lastConnected <= after,
                 qPrintable(device->lastConnected->toString(Qt::ISODateWithMs)));

        // Both sessions, ended, with their lengths and access modes.
        QList<SessionRecord> records;
        QTRY_VERIFY_WITH_TIMEOUT((records = resultOf(t->book->sessions())).size() == 2 &&
                                     records[0].endedAt && records[1].endedAt,
                                 waitMs);
        int viaPassword = 0;
        for (const SessionRecord& r : records) {
            QCOMPARE(r.deviceId, hostId);
            QVERIFY2(r.duration >= 2 && r.duration <= 60, qPrintable(QString::number(r.duration)));
            QVERIFY(r.startedAt >= before && *r.endedAt <= after);
            QCOMPARE(r.startedAt.secsTo(*r.endedAt), r.duration);
            QCOMPARE(recordName(r, t->book->devices()), device->displayName());
            viaPassword += r.viaPassword;
        }
        QCOMPARE(viaPassword, 1);
        QCOMPARE(deviceTotals(records, t->book->devices()).size(), 1);

        // The query's filters reach the server.
        QCOMPARE(resultOf(t->book->sessions(hostId)).size(), 2);
        QCOMPARE(resultOf(t->book->sessions(QStringLiteral("999999999"))).size(), 0);
        QCOMPARE(resultOf(t->book->sessions(std::nullopt, before)).size(), 2);
        QCOMPARE(resultOf(t->book->sessions(std::nullopt, after)).size(), 0);
        QCOMPARE(resultOf(t->book->sessions(std::nullopt, std::nullopt, before)).size(), 0);
        const PeriodRange all = range(Period::all);
        QCOMPARE(resultOf(t->book->sessions(hostId, all.from, all.to)).size(), 2);

        // Another account sees none of it.
        auto stranger = technician("stranger");
        QVERIFY(stranger);
        QCOMPARE(resultOf(stranger->book->sessions()).size(), 0);
        QVERIFY(!stranger->book->byId(hostId));
    }
};

QTEST_GUILESS_MAIN(TestAddressBook)
#include "test_address_book.moc"
