// Accounts, the address book, groups and the session history of corvane-server: every request
// type with its success and its refusal, what an accepted session leaves behind, and what the
// store keeps of secrets.
#include "support/server_process.h"
#include "ws_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTest>

using corvane::test::newDeviceKey;
using corvane::test::ServerProcess;
using corvane::test::WsClient;

namespace {

// Expected text of a refusal for want of an account, shared by several tests. It is compared whole
// with the reply's "error" field, so a change of wording in the server must be mirrored here.
const QString notLoggedIn = QStringLiteral("Accesso non effettuato");

// Everything the server wrote into its data folder, to look for secrets in the clear.
QByteArray storedBytes(const QString& folder) {
    // Files directly in the folder are joined, without going into subfolders, and one that cannot
    // be opened is skipped. An empty result is therefore possible, and it would satisfy any "does
    // not contain" check; loginLogoutAndTokens tests for that first.
    QByteArray all;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        QFile file(QDir(folder).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

} // namespace

// Drives a real server process through WebSocket clients. Qt Test runs init() and cleanup() around
// each test function and each data row, so accounts, books and rate limits start fresh every time.
// A test that needs other limits replaces m_server with one built from its own options before it
// creates clients.
class TestServerAccounts : public QObject {
    Q_OBJECT

private:
    // Owns the running server. The helpers ask it for url() at the time of the call, so they
    // follow a replacement made inside a test.
    std::unique_ptr<ServerProcess> m_server;

    // Connects a device that has no account. Each call makes a new device key, so two clients
    // count as two devices; a test that wants the same device to come back keeps the key and
    // connects by itself.
    std::unique_ptr<WsClient> registered() {
        auto client = std::make_unique<WsClient>();
        client->connectAndRegister(m_server->url(), newDeviceKey());
        return client;
    }
    // A session between the two: the host joins the technician's book as a contacted device.
    static bool holdSession(WsClient& tech, WsClient& host) {
        // The order matters: the host answers a request it has seen, and the technician sees the
        // accept before the hangup is sent. Each wait yields an empty object when the message does
        // not come, which ends the helper with false.
        tech.sendJson({{"type", "connect"}, {"to", host.id()}});
        if (host.waitFor("request").isEmpty())
            return false;
        host.sendJson({{"type", "accept"}, {"to", tech.id()}});
        if (tech.waitFor("accept").isEmpty())
            return false;
        // The host ends the session, and the wait shows that the hangup has reached the
        // technician. Callers that then look at the stored record still poll for it, since the
        // message alone does not show that the record is written.
        host.sendJson({{"type", "hangup"}, {"to", tech.id()}});
        return !tech.waitFor("hangup").isEmpty();
    }
    // Creates the account on a new connection, and registration also logs that connection in, so
    // callers go straight on to book and group requests. The e-mail must be unused on this server.
    // The password is fixed because several tests log in again with it.
    std::unique_ptr<WsClient> loggedIn(const QString& email) {
        auto client = registered();
        const QJsonObject reply =
            client->request("account.register", {{"email", email}, {"password", "una password lunga"}});
        // A failure is just a warning here, because a helper that returns a value cannot use
        // QVERIFY; the caller's next account request then fails its own check.
        if (!reply.value("ok").toBool())
            qWarning("registration of %s failed", qPrintable(email));
        return client;
    }

private slots:
    // When this check fails, Qt Test does not run the test function that follows, so tests can
    // rely on a started server.
    void init() {
        m_server = std::make_unique<ServerProcess>();
        QVERIFY(m_server->start());
    }
    // Destroys whichever server is current, including one a test put in place of the one from
    // init().
    void cleanup() { m_server.reset(); }

    // The first two columns are QJsonValue rather than QString so that a row can carry a value of
    // the wrong type or none at all. An empty error means that registration must succeed.
    void registerChecksItsInput_data() {
        QTest::addColumn<QJsonValue>("email");
        QTest::addColumn<QJsonValue>("password");
        QTest::addColumn<QString>("error");
        QTest::newRow("ok") << QJsonValue(" Mario.Rossi@Example.IT ") << QJsonValue("12345678") << QString();
        QTest::newRow("no at") << QJsonValue("mario.example.it") << QJsonValue("12345678")
                               << "Indirizzo e-mail non valido";
        QTest::newRow("no domain dot")
            << QJsonValue("mario@example") << QJsonValue("12345678") << "Indirizzo e-mail non valido";
        QTest::newRow("spaces inside")
            << QJsonValue("ma rio@example.it") << QJsonValue("12345678") << "Indirizzo e-mail non valido";
        // Seven characters, one below the minimum; the eight of "12345678" in the first row are
        // just enough.
        QTest::newRow("short password") << QJsonValue("mario@example.it") << QJsonValue("1234567")
                                        << "La password deve avere almeno 8 caratteri";
        // Exactly at the upper limit, so accepted; the next row goes far beyond it and must be
        // refused with an error rather than cut short.
        QTest::newRow("256 characters")
            << QJsonValue("mario@example.it") << QJsonValue(QString(256, 'p')) << QString();
        QTest::newRow("2000 characters") << QJsonValue("mario@example.it") << QJsonValue(QString(2000, 'p'))
                                         << "La password può avere al massimo 256 caratteri";
        // Eight letters that take sixteen bytes in UTF-8, to show that text outside ASCII is
        // accepted as a password.
        QTest::newRow("eight accented letters")
            << QJsonValue("mario@example.it") << QJsonValue("àèìòùàèì") << QString();
        QTest::newRow("email not a string")
            << QJsonValue(42) << QJsonValue("12345678") << "Richiesta non valida";
        // A default QJsonValue is null. The test function leaves such a field out of the request,
        // so the server sees no password rather than a null one.
        QTest::newRow("password missing")
            << QJsonValue("mario@example.it") << QJsonValue() << "Richiesta non valida";
    }
    void registerChecksItsInput() {
        QFETCH(QJsonValue, email);
        QFETCH(QJsonValue, password);
        QFETCH(QString, error);
        auto client = registered();
        QJsonObject fields{{"email", email}};
        if (!password.isUndefined() && !password.isNull())
            fields.insert("password", password);
        const QJsonObject reply = client->request("account.register", fields);
        // A missing "ok" reads as false, so a malformed reply fails the rows that expect success,
        // while the rows that expect a refusal go on to compare the exact error text.
        QCOMPARE(reply.value("ok").toBool(), error.isEmpty());
        if (error.isEmpty()) {
            QCOMPARE(reply.value("email").toString(), email.toString().trimmed().toLower());
            // Just a lower bound on the length, which leaves the token's format free to change.
            QVERIFY(reply.value("token").toString().size() >= 32);
        } else {
            QCOMPARE(reply.value("error").toString(), error);
        }
    }

    void loginLogoutAndTokens() {
        auto first = loggedIn("tecnico@example.com");
        // The same address in other capitals must collide with the first account, so uniqueness is
        // judged on the normalised e-mail and not on the text as typed.
        auto duplicate = registered();
        QCOMPARE(duplicate
                     ->request("account.register",
                               {{"email", "TECNICO@example.com"}, {"password", "altra password"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("Esiste già un account con questa e-mail"));

        auto client = registered();
        // A wrong password and, in the next check, an unknown e-mail get the same answer, so a
        // reply does not reveal which addresses have an account. Keep the two texts identical.
        QCOMPARE(
            client->request("account.login", {{"email", "tecnico@example.com"}, {"password", "sbagliata!"}})
                .value("error")
                .toString(),
            QStringLiteral("Credenziali non valide"));
        QCOMPARE(client
                     ->request("account.login",
                               {{"email", "nessuno@example.com"}, {"password", "una password lunga"}})
                     .value("error")
                     .toString(),
                 QStringLiteral("Credenziali non valide"));
        // Capitals in the address do not matter at login either, and the reply gives the stored
        // lower-case form.
        const QJsonObject login = client->request(
            "account.login", {{"email", "Tecnico@Example.com"}, {"password", "una password lunga"}});
        QVERIFY(login.value("ok").toBool());
        QCOMPARE(login.value("email").toString(), QStringLiteral("tecnico@example.com"));
        const QString token = login.value("token").toString();

        // The token logs a new connection in, across a restart too.
        QVERIFY(m_server->restart());
        WsClient restored;
        // The URL is read again after the restart, and the token goes along with the device
        // registration. An "account" object in the reply means that the token was accepted without
        // a password.
        const QJsonObject registered = restored.connectAndRegister(m_server->url(), newDeviceKey(), token);
        QCOMPARE(registered.value("account").toObject().value("email").toString(),
                 QStringLiteral("tecnico@example.com"));
        QVERIFY(restored.request("book.list").value("ok").toBool());

        QVERIFY(restored.request("account.logout").value("ok").toBool());
        // Logging out leaves the connection and its device registration in place: the requests are
        // still answered, but with the refusal for a missing account. A second logout is refused
        // the same way instead of counting as a success.
        QCOMPARE(restored.request("book.list").value("error").toString(), notLoggedIn);
        QCOMPARE(restored.request("account.logout").value("error").toString(), notLoggedIn);
        WsClient afterLogout;
        // The token was valid a moment ago, so this shows that logout ends the token itself and
        // not just the login of the connection that asked.
        QVERIFY(!afterLogout.connectAndRegister(m_server->url(), newDeviceKey(), token).contains("account"));
        WsClient bogus;
        QVERIFY(
            !bogus.connectAndRegister(m_server->url(), newDeviceKey(), "not-a-token").contains("account"));

        // Neither the password nor a token is kept or logged in the clear.
        const QByteArray stored = storedBytes(m_server->dataDir());
        // Without this, an empty read would make the two checks on the stored bytes pass without
        // having looked at anything.
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.contains("una password lunga"));
        QVERIFY(!stored.contains(token.toUtf8()));
        QVERIFY(!m_server->output().contains(token));
        QVERIFY(!m_server->output().contains("una password lunga"));
    }

    void requestsNeedAnAccount_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QJsonObject>("fields");
        // Each row sends fields of the right shape, so the missing account is what gets refused.
        // Group 1 does not exist on a fresh server, yet the expected error is the login one: the
        // account check has to come before the lookup.
        QTest::newRow("book.list") << "book.list" << QJsonObject{};
        QTest::newRow("book.update") << "book.update" << QJsonObject{{"deviceId", "123456789"}};
        QTest::newRow("book.remove") << "book.remove" << QJsonObject{{"deviceId", "123456789"}};
        QTest::newRow("group.create") << "group.create" << QJsonObject{{"name", "Clienti"}};
        QTest::newRow("group.rename") << "group.rename" << QJsonObject{{"id", 1}, {"name", "Clienti"}};
        QTest::newRow("group.delete") << "group.delete" << QJsonObject{{"id", 1}};
        QTest::newRow("sessions.list") << "sessions.list" << QJsonObject{};
        QTest::newRow("account.logout") << "account.logout" << QJsonObject{};
    }
    void requestsNeedAnAccount() {
        QFETCH(QString, type);
        QFETCH(QJsonObject, fields);
        auto client = registered();
        const QJsonObject reply = client->request(type, fields);
        QCOMPARE(reply.value("ok").toBool(), false);
        QCOMPARE(reply.value("error").toString(), notLoggedIn);
    }

    void requestBeforeHelloAndUnknownRequest() {
        WsClient client;
        // Opens the socket without sending the hello, so the server has no device for this
        // connection. That refusal differs from the one for a missing account.
        QVERIFY(client.open(m_server->url()));
        QCOMPARE(client.request("book.list").value("error").toString(),
                 QStringLiteral("Dispositivo non registrato"));
        client.hello(newDeviceKey());
        // The client has a device but no account, and still gets "unsupported" rather than "not
        // logged in": an unknown type is recognised before the account is looked at.
        QCOMPARE(client.request("book.frobnicate").value("error").toString(),
                 QStringLiteral("Richiesta non supportata"));
    }

    void addressBookAndGroups() {
        auto tech = loggedIn("tech@example.com");
        auto other = loggedIn("other@example.com");
        auto device = registered();
        // Held first so that the device's entry is a contacted one; otherwise the name, platform
        // and online state checked below would be withheld.
        QVERIFY(holdSession(*tech, *device));

        // A name made of spaces counts as empty.
        QCOMPARE(tech->request("group.create", {{"name", "  "}}).value("error").toString(),
                 QStringLiteral("Nome del gruppo non valido"));
        const QJsonObject created = tech->request("group.create", {{"name", "Clienti"}});
        QVERIFY(created.value("ok").toBool());
        const int groupId = created.value("id").toInt();
        QVERIFY(
            tech->request("group.rename", {{"id", groupId}, {"name", "Clienti VIP"}}).value("ok").toBool());
        // A group of another account is answered exactly like one that does not exist, so group
        // ids cannot be used to find out what others have. An id of the wrong type, in the next
        // check, gets a different error.
        QCOMPARE(other->request("group.rename", {{"id", groupId}, {"name", "mio"}}).value("error").toString(),
                 QStringLiteral("Gruppo non trovato"));
        QCOMPARE(tech->request("group.rename", {{"id", "x"}, {"name", "mio"}}).value("error").toString(),
                 QStringLiteral("Gruppo non valido"));

        // This update and the next two each carry one field. The list below shows group, alias and
        // credential together, so a field left out of an update keeps its value.
        QVERIFY(tech->request("book.update", {{"deviceId", device->id()}, {"groupId", groupId}})
                    .value("ok")
                    .toBool());
        QVERIFY(tech->request("book.update", {{"deviceId", device->id()}, {"alias", "Ufficio"}})
                    .value("ok")
                    .toBool());
        // The same strings must come back unchanged in book.list and must not be found in the
        // server's files.
        const QJsonObject credential{{"salt", "c2JsnDOngXMyZKg1d5YikY=="},
                                     {"key", "S0VZLWNoZS1ub24tZGV2ZS1lc3NlcmUtaW4tY2hpYXJv"}};
        QVERIFY(tech->request("book.update", {{"deviceId", device->id()}, {"credential", credential}})
                    .value("ok")
                    .toBool());
        // No device with this ID has connected, yet the entry is accepted: the ID has the right
        // form, and whether it exists is not reported. The two-digit ID in the next check is
        // refused for its form.
        QVERIFY(tech->request("book.update", {{"deviceId", "555000111"}}).value("ok").toBool());
        QCOMPARE(tech->request("book.update", {{"deviceId", "12"}}).value("error").toString(),
                 QStringLiteral("ID dispositivo non valido"));
        QCOMPARE(tech->request("book.update", {{"deviceId", device->id()}, {"groupId", 99999}})
                     .value("error")
                     .toString(),
                 QStringLiteral("Gruppo non trovato"));
        // The salt is a number and the key is missing. The refusal must leave the stored
        // credential alone, which the comparison with `credential` further down confirms.
        QCOMPARE(tech->request("book.update",
                               {{"deviceId", device->id()}, {"credential", QJsonObject{{"salt", 1}}}})
                     .value("error")
                     .toString(),
                 QStringLiteral("Credenziale non valida"));

        QJsonObject list = tech->request("book.list");
        QVERIFY(list.value("ok").toBool());
        QJsonArray devices = list.value("devices").toArray();
        // The contacted device and 555000111. The refused updates have added nothing.
        QCOMPARE(devices.size(), 2);
        QJsonObject first = devices[0].toObject();
        // The order is part of what is tested: the device from the session comes first and the
        // bare ID second.
        QCOMPARE(first.value("id").toString(), device->id());
        QCOMPARE(first.value("alias").toString(), QStringLiteral("Ufficio"));
        QCOMPARE(first.value("name").toString(), QStringLiteral("PC di prova"));
        QCOMPARE(first.value("platform").toString(), QStringLiteral("linux"));
        QCOMPARE(first.value("groupId").toInt(), groupId);
        QCOMPARE(first.value("online").toBool(), true);
        QCOMPARE(first.value("credential").toObject(), credential);
        QCOMPARE(devices[1].toObject().value("online").toBool(), false);
        // The whole array is compared, so an extra group or an extra field in the group fails the
        // test as well as a wrong name.
        QCOMPARE(list.value("groups").toArray(),
                 (QJsonArray{QJsonObject{{"id", groupId}, {"name", "Clienti VIP"}}}));

        // Credentials are sealed at rest and belong to their account only.
        QVERIFY(!storedBytes(m_server->dataDir()).contains("S0VZLWNoZS1ub24tZGV2ZS1lc3NlcmUtaW4tY2hpYXJv"));
        // The other account has its own empty book, and removing a device that is present in
        // someone else's book is refused as not present.
        QCOMPARE(other->request("book.list").value("devices").toArray().size(), 0);
        QCOMPARE(other->request("book.remove", {{"deviceId", device->id()}}).value("error").toString(),
                 QStringLiteral("Dispositivo non presente nella rubrica"));

        // Offline once it leaves; no group once the group goes; forgotten credential and alias.
        device->close();
        // Deleting a group that still has a member is allowed; the entry stays in the book and
        // loses its group. The second delete finds nothing.
        QVERIFY(tech->request("group.delete", {{"id", groupId}}).value("ok").toBool());
        QCOMPARE(tech->request("group.delete", {{"id", groupId}}).value("error").toString(),
                 QStringLiteral("Gruppo non trovato"));
        // An explicit null erases a field, unlike a field left out, which is kept.
        QVERIFY(tech->request("book.update", {{"deviceId", device->id()},
                                              {"credential", QJsonValue::Null},
                                              {"alias", QJsonValue::Null}})
                    .value("ok")
                    .toBool());
        list = tech->request("book.list");
        first = list.value("devices").toArray()[0].toObject();
        QCOMPARE(first.value("online").toBool(), false);
        // isNull() is false for an absent field, so "groupId" must be present with the value null.
        // The credential and the alias, in contrast, must be gone from the entry.
        QVERIFY(first.value("groupId").isNull());
        QVERIFY(!first.contains("credential"));
        QVERIFY(!first.contains("alias"));
        QVERIFY(first.value("lastSeen").isDouble());
        QCOMPARE(list.value("groups").toArray().size(), 0);

        QVERIFY(tech->request("book.remove", {{"deviceId", device->id()}}).value("ok").toBool());
        // What remains is 555000111, so removing one entry leaves the others in place.
        QCOMPARE(tech->request("book.list").value("devices").toArray().size(), 1);
    }

    // An account learns about a device (name, platform, online, last seen) only once it has had a
    // session with it; adding an ID to the book tells nothing.
    void uncontactedDevicesAreWithheld() {
        auto tech = loggedIn("curioso@example.com");
        auto device = registered();
        // The device is connected at this moment, which makes the expected "offline" below
        // meaningful: it is withheld, not a true state.
        QVERIFY(tech->request("book.update", {{"deviceId", device->id()}, {"alias", "Chi sarà?"}})
                    .value("ok")
                    .toBool());
        QJsonObject entry = tech->request("book.list").value("devices").toArray()[0].toObject();
        QCOMPARE(entry.value("id").toString(), device->id());
        QCOMPARE(entry.value("alias").toString(), QStringLiteral("Chi sarà?"));
        // The default of true makes an absent field fail, so the server has to send an explicit
        // false.
        QCOMPARE(entry.value("online").toBool(true), false);
        for (const char* hidden : {"name", "platform", "lastSeen", "lastConnected"})
            QVERIFY2(!entry.contains(hidden), hidden);

        QVERIFY(holdSession(*tech, *device));
        // Polls until the session shows up in the book. The assignment inside the condition leaves
        // the last fetched entry in `entry`, so the checks that follow read the same reply that
        // ended the wait.
        QTRY_VERIFY((entry = tech->request("book.list").value("devices").toArray()[0].toObject())
                        .contains("lastConnected"));
        QCOMPARE(entry.value("name").toString(), QStringLiteral("PC di prova"));
        QCOMPARE(entry.value("platform").toString(), QStringLiteral("linux"));
        QCOMPARE(entry.value("online").toBool(), true);
    }

    // Adding new IDs counts against the connect limit (so a book is no way to scan IDs), and a book
    // has a size limit; changing an entry already there is neither.
    void bookAddsAreLimited_data() {
        QTest::addColumn<QJsonObject>("limits");
        QTest::addColumn<QString>("error");
        // Both rows set the limit to three, so one test body serves both: three adds pass, the
        // fourth fails, and the error text tells which limit stopped it.
        QTest::newRow("connect limit") << QJsonObject{{"connectsPerMinute", 3}}
                                       << "Troppi tentativi di connessione, riprova tra un minuto";
        QTest::newRow("book size") << QJsonObject{{"maxBookEntries", 3}}
                                   << "La rubrica può contenere al massimo 3 dispositivi";
    }
    void bookAddsAreLimited() {
        QFETCH(QJsonObject, limits);
        QFETCH(QString, error);
        ServerProcess::Options options;
        options.config.insert("limits", limits);
        // The options are read from this object, so they are filled in first. The assignment also
        // destroys the server that init() started.
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
        auto tech = loggedIn("scanner@example.com");
        for (const char* id : {"100000001", "100000002", "100000003"})
            QVERIFY(tech->request("book.update", {{"deviceId", id}}).value("ok").toBool());
        QCOMPARE(tech->request("book.update", {{"deviceId", "100000004"}}).value("error").toString(), error);
        // The limit is used up at this point, three of three in either row, and changing an entry
        // that exists must still work.
        QVERIFY(tech->request("book.update", {{"deviceId", "100000002"}, {"alias", "Ufficio"}})
                    .value("ok")
                    .toBool());
        // The refused fourth ID must not have been stored.
        QCOMPARE(tech->request("book.list").value("devices").toArray().size(), 3);
    }

    void sessionsListKeepsTheNewest() {
        ServerProcess::Options options;
        options.config.insert("limits", QJsonObject{{"maxSessionsListed", 2}});
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
        auto tech = loggedIn("storico@example.com");
        // Keeps the three hosts connected and their IDs at hand for the comparison at the end.
        std::vector<std::unique_ptr<WsClient>> hosts;
        for (int i = 0; i < 3; ++i) {
            hosts.push_back(registered());
            QVERIFY(holdSession(*tech, *hosts.back()));
        }
        QJsonArray sessions;
        // Waits until the newest session is closed as well, since its record may end slightly
        // after the hangup arrives. Of the three sessions held, two are listed.
        QTRY_VERIFY((sessions = tech->request("sessions.list").value("sessions").toArray()).size() == 2 &&
                    !sessions[0].toObject().value("endedAt").isNull());
        // Newest first: the third host, then the second. The first host's session is the one left
        // out.
        QCOMPARE(sessions[0].toObject().value("deviceId").toString(), hosts[2]->id());
        QCOMPARE(sessions[1].toObject().value("deviceId").toString(), hosts[1]->id());
    }

    // Whatever queue cap is set, a book as large as the limits allow still reaches the client.
    void repliesAlwaysFitTheQueue() {
        ServerProcess::Options options;
        // The two connect limits are raised because each new book entry counts against them, and
        // 150 are added in quick succession.
        options.config.insert("limits", QJsonObject{{"maxQueuedBytes", 16384},
                                                    {"connectsPerMinute", 100000},
                                                    {"connectsPerMinutePerAddress", 100000}});
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
        auto tech = loggedIn("grande@example.com");
        // This letter takes two bytes in UTF-8, so an alias is 200 bytes and 150 of them come to
        // 30000, well over the 16384 set as the queue cap. The list is thus certain to exceed the
        // configured value.
        const QString alias = QString(100, QChar(0x00E8));
        for (int i = 0; i < 150; ++i)
            QVERIFY(
                tech->request("book.update", {{"deviceId", QString::number(200000000 + i)}, {"alias", alias}})
                    .value("ok")
                    .toBool());
        const QJsonObject list = tech->request("book.list");
        QCOMPARE(list.value("devices").toArray().size(), 150);
        // An overfull queue must not have cost the client its connection either.
        QVERIFY(tech->isConnected());
    }

    // Password work waits in a short queue: a flood of logins is refused at once instead of making
    // real logins wait, and stopping the server drops what still waits.
    void passwordQueueIsBoundedAndShutdownQuick() {
        ServerProcess::Options options;
        // The login and message limits are set far above 300, so that the queue of two is the one
        // thing left to refuse a request.
        options.config.insert("limits", QJsonObject{{"hashQueue", 2},
                                                    {"loginsPerMinute", 100000},
                                                    {"loginsPerMinutePerAddress", 100000},
                                                    {"messagesPerSecond", 10000},
                                                    {"messageBurst", 10000}});
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
        auto client = registered();
        const int count = 300;
        // The requests are sent without waiting for replies, which request() would do, so the
        // numbers are counted up from here by hand.
        const int firstRid = client->nextRid();
        for (int i = 0; i < count; ++i)
            client->sendJson({{"type", "account.login"},
                              {"rid", firstRid + i},
                              {"email", "nessuno@example.com"},
                              {"password", "una password qualsiasi"}});
        int busy = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The condition runs again at each poll over all messages received so far, so the
                // count starts from zero each time; otherwise the same refusals would be added up
                // repeatedly.
                busy = 0;
                for (const QJsonObject& message : std::as_const(client->received))
                    busy += message.value("error").toString() ==
                            QStringLiteral("Troppe richieste, riprova tra poco");
                // At least 280 of the 300 must be refused. The margin of 20 leaves room for logins
                // that found a place in the queue while others were being worked off.
                return busy >= count - 20;
            }(),
            10000);
        QElapsedTimer stopping;
        stopping.start();
        // Stopped right after the flood, while password work may still be waiting. The elapsed
        // time shows that the server does not work through a backlog first, and the "stopped" line
        // that it left by its regular path.
        m_server->stop();
        QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
        QVERIFY(m_server->output().contains("stopped"));
    }

    // Logging out ends the token for every connection that uses it: none of them keeps sending the
    // account's e-mail or recording sessions to it.
    void logoutEndsTheTokenEverywhere() {
        auto first = loggedIn("ovunque@example.com");
        // Registration already logged this connection in, but the helper drops that token. Logging
        // in again on the same connection yields one the test can hand to a second client.
        const QString token = first
                                  ->request("account.login", {{"email", "ovunque@example.com"},
                                                              {"password", "una password lunga"}})
                                  .value("token")
                                  .toString();
        WsClient second;
        QVERIFY(second.connectAndRegister(m_server->url(), newDeviceKey(), token).contains("account"));
        // The logout comes from the other connection, so whatever changes for `first` below
        // happens without any request of its own.
        QVERIFY(second.request("account.logout").value("ok").toBool());

        auto host = registered();
        // `first` is still a registered device and may start a session; what it has lost is the
        // account behind it. The request must arrive, but without an e-mail.
        first->sendJson({{"type", "connect"}, {"to", host->id()}});
        const QJsonObject request = host->waitFor("request");
        QCOMPARE(request.value("from").toString(), first->id());
        QVERIFY(!request.contains("email"));
        host->sendJson({{"type", "accept"}, {"to", first->id()}});
        QVERIFY(!first->waitFor("accept").isEmpty());
        QCOMPARE(first->request("book.list").value("error").toString(), notLoggedIn);
        // Nothing was recorded for the account: a fresh login sees no session.
        auto again = registered();
        QVERIFY(again
                    ->request("account.login",
                              {{"email", "ovunque@example.com"}, {"password", "una password lunga"}})
                    .value("ok")
                    .toBool());
        // The session was accepted after the logout, so it must not have been credited to the
        // account.
        QCOMPARE(again->request("sessions.list").value("sessions").toArray().size(), 0);
    }

    void unusedTokensExpire() {
        ServerProcess::Options options;
        // The lifetime is given in days, and 2.0 / 86400 of a day is two seconds; the wait of
        // three seconds below goes past it.
        options.config.insert("limits", QJsonObject{{"tokenLifetimeDays", 2.0 / 86400}});
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
        auto client = registered();
        const QString token = client
                                  ->request("account.register", {{"email", "breve@example.com"},
                                                                 {"password", "una password lunga"}})
                                  .value("token")
                                  .toString();
        QVERIFY(!token.isEmpty());
        client->close();
        // Every use renews the token, so it is left alone for longer than its lifetime, then tried.
        QTest::qWait(3000);
        WsClient later;
        const QJsonObject registered = later.connectAndRegister(m_server->url(), newDeviceKey(), token);
        // Shows that the device did register, so the missing account in the next check is due to
        // the token and not to a failed connection.
        QVERIFY(!registered.isEmpty());
        QVERIFY(!registered.contains("account"));
    }

    // A session whose host loses its link for a moment stays one running record; when the host does
    // not come back within the grace, the record ends.
    void sessionOutlivesAShortDisconnection() {
        ServerProcess::Options options;
        options.config.insert("limits", QJsonObject{{"sessionGraceMs", 2000}});
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
        auto tech = loggedIn("breve.assenza@example.com");
        // Kept in a variable because the host must come back with the same key to be recognised as
        // the same device.
        const QString hostKey = newDeviceKey();
        auto host = std::make_unique<WsClient>();
        host->connectAndRegister(m_server->url(), hostKey);
        tech->sendJson({{"type", "connect"}, {"to", host->id()}});
        QVERIFY(!host->waitFor("request").isEmpty());
        host->sendJson({{"type", "accept"}, {"to", tech->id()}});
        QVERIFY(!tech->waitFor("accept").isEmpty());
        // True when there is exactly one record and its end is null. A reconnection that opened a
        // second record would fail this too.
        auto running = [&] {
            const QJsonArray sessions = tech->request("sessions.list").value("sessions").toArray();
            return sessions.size() == 1 && sessions[0].toObject().value("endedAt").isNull();
        };
        QTRY_VERIFY(running());

        host->close();
        host = std::make_unique<WsClient>();
        host->connectAndRegister(m_server->url(), hostKey);
        // Listens for 2500 ms, longer than the grace of 2000 ms, so an expiry left running from
        // the first disconnection would show up as a hangup.
        QVERIFY(tech->silentFor("hangup", 2500));
        QVERIFY(running());

        host->close();
        // Asked at once, within the grace: losing the link does not end the record by itself.
        QVERIFY(running());
        // This time nobody returns. The server sends the hangup in the host's name once the grace
        // is over, and 5000 ms leaves ample room for it.
        QCOMPARE(tech->waitFor("hangup", 5000).value("from").toString(), host->id());
        QJsonArray sessions;
        QTRY_VERIFY((sessions = tech->request("sessions.list").value("sessions").toArray()).size() == 1 &&
                    !sessions[0].toObject().value("endedAt").isNull());
    }

    void acceptedSessionIsRecorded_data() {
        QTest::addColumn<bool>("viaPassword");
        QTest::addColumn<bool>("hostHangsUp");
        // Two rows cover both ways of access and both sides that can hang up, paired rather than
        // fully crossed.
        QTest::newRow("consent, viewer hangs up") << false << false;
        QTest::newRow("password, host hangs up") << true << true;
    }
    void acceptedSessionIsRecorded() {
        QFETCH(bool, viaPassword);
        QFETCH(bool, hostHangsUp);
        auto tech = loggedIn("assistenza@example.com");
        auto host = registered();
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        tech->sendJson({{"type", "connect"}, {"to", host->id()}});
        QVERIFY(!host->waitFor("request").isEmpty());
        // Nothing is recorded before the host accepts.
        QCOMPARE(tech->request("sessions.list").value("sessions").toArray().size(), 0);
        // The accept message decides what is recorded as access: with "via" set to "password" it
        // is "password", and without the field it is "consent".
        QJsonObject accept{{"type", "accept"}, {"to", tech->id()}};
        if (viaPassword)
            accept.insert("via", "password");
        host->sendJson(accept);
        QVERIFY(!tech->waitFor("accept").isEmpty());

        QJsonArray sessions;
        // Polled because the technician may see the accept before the record can be listed. The
        // last reply stays in `sessions` for the checks below.
        QTRY_COMPARE((sessions = tech->request("sessions.list").value("sessions").toArray()).size(), 1);
        QJsonObject session = sessions[0].toObject();
        QCOMPARE(session.value("deviceId").toString(), host->id());
        QCOMPARE(session.value("deviceName").toString(), QStringLiteral("PC di prova"));
        QCOMPARE(session.value("access").toString(),
                 viaPassword ? QStringLiteral("password") : QStringLiteral("consent"));
        // A running session has the field with a null value, not a missing field.
        QVERIFY(session.value("endedAt").isNull());
        const qint64 started = session.value("startedAt").toInteger();
        // The start must lie between the moment noted before the connect and now, both in
        // milliseconds since the epoch.
        QVERIFY(started >= before && started <= QDateTime::currentMSecsSinceEpoch());

        // The host joined the technician's book, online, with its last connection.
        const QJsonArray devices = tech->request("book.list").value("devices").toArray();
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].toObject().value("id").toString(), host->id());
        QCOMPARE(devices[0].toObject().value("online").toBool(), true);
        // The book and the history must give the very same millisecond, not two separate readings
        // of the clock.
        QCOMPARE(devices[0].toObject().value("lastConnected").toInteger(), started);

        // Long enough for the session to last over a second, so that the duration is not zero and
        // the checks on it mean something.
        QTest::qWait(1100);
        WsClient& sender = hostHangsUp ? *host : *tech;
        sender.sendJson({{"type", "hangup"}, {"to", hostHangsUp ? tech->id() : host->id()}});
        QTRY_VERIFY(!(session = tech->request("sessions.list").value("sessions").toArray()[0].toObject())
                         .value("endedAt")
                         .isNull());
        QVERIFY(session.value("endedAt").toInteger() >= started + 1000);
        // The duration is in whole seconds, rounded down: a session of 1150 ms gives 1.
        QCOMPARE(session.value("durationSec").toInt(),
                 int((session.value("endedAt").toInteger() - started) / 1000));

        // Filters: by device and by start time.
        const auto count = [&](const QJsonObject& filter) {
            return tech->request("sessions.list", filter).value("sessions").toArray().size();
        };
        QCOMPARE(count({{"deviceId", host->id()}}), 1);
        QCOMPARE(count({{"deviceId", "000000000"}}), 0);
        // The lower bound is inclusive: a filter starting exactly at the session's start finds it,
        // and one a millisecond later does not.
        QCOMPARE(count({{"from", started}}), 1);
        QCOMPARE(count({{"from", started + 1}}), 0);
        // The upper bound is exclusive: a session that starts exactly at "to" is left out.
        // Adjoining ranges therefore never count a session twice.
        QCOMPARE(count({{"to", started}}), 0);
        QCOMPARE(count({{"from", started - 10}, {"to", started + 10}}), 1);
        // A bound that is not a number is refused instead of being ignored, which would have
        // returned the unfiltered list.
        QCOMPARE(tech->request("sessions.list", {{"from", "ieri"}}).value("error").toString(),
                 QStringLiteral("Filtro non valido"));
    }

    void sessionEndsWhenTheServerStops() {
        auto tech = loggedIn("notte@example.com");
        // A second login, because loggedIn() does not hand back its token and one is needed to
        // return to the account after the restart.
        const QString token = tech->request("account.login", {{"email", "notte@example.com"},
                                                              {"password", "una password lunga"}})
                                  .value("token")
                                  .toString();
        auto host = registered();
        tech->sendJson({{"type", "connect"}, {"to", host->id()}});
        QVERIFY(!host->waitFor("request").isEmpty());
        host->sendJson({{"type", "accept"}, {"to", tech->id()}});
        QVERIFY(!tech->waitFor("accept").isEmpty());
        // The record must exist before the restart, or there would be nothing for the server to
        // close.
        QTRY_COMPARE(tech->request("sessions.list").value("sessions").toArray().size(), 1);
        QVERIFY(m_server->restart());
        WsClient again;
        again.connectAndRegister(m_server->url(), newDeviceKey(), token);
        // Neither side has hung up, so the end of this record comes from the server's stop or
        // start. Without it the session would appear to run for ever.
        const QJsonObject session = again.request("sessions.list").value("sessions").toArray()[0].toObject();
        QVERIFY(!session.value("endedAt").isNull());
    }

    void loginAttemptsAreLimited() {
        ServerProcess::Options options;
        // Two budgets apply at once: three attempts for a connection and five for an address. The
        // numbers are chosen so that each is reached separately below.
        options.config.insert("limits",
                              QJsonObject{{"loginsPerMinute", 3}, {"loginsPerMinutePerAddress", 5}});
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
        auto client = registered();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(client->request("account.login", {{"email", "x@example.com"}, {"password", "12345678"}})
                         .value("error")
                         .toString(),
                     QStringLiteral("Credenziali non valide"));
        const QString limited = QStringLiteral("Troppi tentativi di accesso, riprova tra un minuto");
        // The fourth attempt on this connection meets its own limit of three, while the address
        // has used three of five.
        QCOMPARE(client->request("account.login", {{"email", "x@example.com"}, {"password", "12345678"}})
                     .value("error")
                     .toString(),
                 limited);
        // A new connection from the same address has only what is left of the address budget.
        auto second = registered();
        // Two attempts remain for the address, 5 - 3. Both get the ordinary refusal, so the
        // attempt turned away above did not use up any of the address budget.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(second->request("account.login", {{"email", "x@example.com"}, {"password", "12345678"}})
                         .value("error")
                         .toString(),
                     QStringLiteral("Credenziali non valide"));
        // This connection has used two of its own three, so it is the address budget that stops
        // it. Registration draws on the same budget as login and gives the same error.
        QCOMPARE(second->request("account.register", {{"email", "y@example.com"}, {"password", "12345678"}})
                     .value("error")
                     .toString(),
                 limited);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed while the event loop still
// serves sockets and timers. The include after it is needed because the class with Q_OBJECT is
// defined in this source file.
QTEST_GUILESS_MAIN(TestServerAccounts)
#include "test_server_accounts.moc"
