/*
 * Builds a throwaway network, starts programs inside it and lets a test follow them through their
 * output. A Case goes into a World, whose start() brings up the network, makes certificates, and
 * then starts server, relay, X display and host, each waited for before the next. startViewer()
 * comes after that, because it needs the id the host reported on registering. Programs run as
 * NsProcess objects, which turn output into a log and a list of JSON events. Those grow only while
 * Qt handles process events, so the waiting methods poll with the event loop running instead of
 * sleeping.
 */
#pragma once

// The simulated internet of one test case or benchmark run: network namespaces from netsim.sh, the
// real server and coturn on the internet side, netsim_peer host and viewer in the two homes.

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <memory>
#include <optional>

namespace corvane::netsim {

// The server and turnserver bind to this address inside the "inet" namespace, so netsim.sh has to
// assign it there. The certificate and the URLs given to the peers use it too.
inline const QString internetAddress = QStringLiteral("172.31.0.1");
constexpr int serverPort = 8443;
constexpr int turnPort = 3478;
// Goes both into server.json and onto turnserver's command line. The two must agree, since
// turnserver checks credentials against this secret.
inline const QString turnSecret = QStringLiteral("netsim-turn-secret");

inline QString sourceDir() {
#ifdef NETSIM_SOURCE_DIR
    // The macro has to expand to a quoted string, because QStringLiteral accepts only a literal.
    return QStringLiteral(NETSIM_SOURCE_DIR);
#else
    return qEnvironmentVariable("CORVANE_TEST_SOURCE_DIR");
#endif
}

// Runs a command to its end; the output when it failed.
inline bool run(const QString& program, const QStringList& arguments, QString* failure = nullptr,
                int timeoutMs = 60000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // waitForFinished() is also false when the program could not start or ran out of time. The
    // exit status is checked as well because an exit code means nothing after a crash.
    const bool ok = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    // On success the caller's string stays untouched, so one string can serve a chain of calls
    // joined with &&.
    if (!ok && failure)
        *failure = program + u' ' + arguments.join(u' ') + QStringLiteral(": ") +
                   QString::fromUtf8(process.readAll());
    return ok;
}

// A program in one of the namespaces. Its standard output is read as JSON lines (the peers'
// reports); everything it writes is kept for the failure message.
class NsProcess {
public:
    NsProcess(const QString& ns, const QString& program, const QStringList& arguments,
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // The handlers capture this, so the object must stay where it was built; World holds it
        // through a unique_ptr.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_log += QString::fromUtf8(m_process.readAllStandardError()); });
        // "ip netns exec" replaces itself with the program, so the process id and the signals sent
        // by stop() belong to the program and not to a wrapper.
        m_process.start(QStringLiteral("ip"),
                        QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, program} +
                            arguments);
    }
    ~NsProcess() {
        // Must happen while the log and buffer still exist: m_process is declared first, so it is
        // destroyed last, and its handlers write to both.
        stop();
        // For a closer look at a failure: every program's output in a folder of one's choice.
        if (const QString keep = qEnvironmentVariable("NETSIM_LOG_DIR"); !keep.isEmpty()) {
            // Shared by the whole test process and counted in order of destruction, so two peers
            // running the same binary get separate files. Argument 3 is the program after "netns",
            // "exec" and the namespace; "/x/netsim_peer" ending second gives "2-netsim_peer.log".
            static int serial = 0;
            QFile file(QStringLiteral("%1/%2-%3.log")
                           .arg(keep)
                           .arg(++serial)
                           .arg(m_process.arguments().value(3).section(u'/', -1)));
            if (file.open(QIODevice::WriteOnly))
                file.write(m_log.toUtf8());
        }
    }

    // Asks politely first and kills after 5 s, so it can block for about 10 s at worst. Calling it
    // again on an ended program does nothing.
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void write(const QByteArray& line) { m_process.write(line + '\n'); }
    qint64 processId() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // True only when the end is seen during this call: QProcess reports false for a program that
    // had already finished, as well as on a timeout.
    bool waitForExit(int ms) { return m_process.waitForFinished(ms); }

    // The first report of that kind, waiting for it.
    std::optional<QJsonObject> waitForEvent(const QString& event, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            for (const QJsonObject& e : m_events) {
                if (e.value(QStringLiteral("event")).toString() == event)
                    return e;
            }
            if (timer.elapsed() > timeoutMs)
                return std::nullopt;
            QTest::qWait(20);
        }
    }
    // Searches standard output and standard error together, from the program's start. Standard
    // output counts only once its line is complete.
    bool waitForText(const QString& text, int timeoutMs) {
        return QTest::qWaitFor([&] { return m_log.contains(text); }, timeoutMs);
    }
    QString log() const { return m_log; }

private:
    // A read may end in the middle of a line. The remainder stays in m_buffer until its newline
    // arrives, so a JSON report split over two reads is still parsed whole. Lines that are not
    // JSON objects only reach the log.
    void readLines() {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            m_log += QString::fromUtf8(line) + u'\n';
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                m_events.append(doc.object());
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QString m_log;
    QList<QJsonObject> m_events;
};

// The simulated internet of one case, removed again when this goes away.
class Netsim {
public:
    Netsim() {
        static int serial = 0;
        // Process id plus a counter keeps runs side by side and cases within one run apart. The
        // first case of process 4711 gets "cvnet4711-1", and ns("ha") then gives "cvnet4711-1-ha".
        m_prefix = QStringLiteral("cvnet%1-%2").arg(::getpid()).arg(++serial);
    }
    // Runs even when up() failed, so that whatever a half-finished setup left under this prefix is
    // taken down too.
    ~Netsim() { run(script(), {QStringLiteral("down"), m_prefix}); }
    bool up(const QString& kind, QString* failure) {
        return run(script(), {QStringLiteral("up"), m_prefix, kind}, failure);
    }
    bool shape(int lossPercent, int rateKbit, QString* failure) {
        return run(
            script(),
            {QStringLiteral("shape"), m_prefix, QString::number(lossPercent), QString::number(rateKbit)},
            failure);
    }
    QString ns(const char* name) const { return m_prefix + u'-' + QLatin1String(name); }

private:
    static QString script() { return sourceDir() + QStringLiteral("/netsim.sh"); }
    QString m_prefix;
};

// A certificate for the server's internet address, signed by a CA of this run.
inline bool makeCertificates(const QString& dir, QString* failure) {
    const QString ca = dir + QStringLiteral("/ca");
    const QString server = dir + QStringLiteral("/server");
    QFile ext(dir + QStringLiteral("/ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // Clients compare an IP address with the subjectAltName, not with the common name. It is
    // passed through a file at signing time because "openssl x509 -req" does not by default take
    // extensions over from the request.
    ext.write("subjectAltName=IP:" + internetAddress.toLatin1() + "\n");
    // Closing flushes the text to disk before openssl reads it.
    ext.close();
    const QString openssl = QStringLiteral("openssl");
    // Three steps that build on each other: a self-signed CA, a server key with its request, and
    // the request signed by the CA. The && stops at the first failure. "-nodes" leaves the keys
    // without a passphrase, so nothing waits for input. World refers to ca.pem, server.pem and
    // server.key by these names.
    return run(openssl,
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=netsim CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"},
               failure) &&
           run(openssl,
               {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                server + ".key", "-out", server + ".csr", "-subj", "/CN=" + internetAddress},
               failure) &&
           run(openssl,
               {"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile", ext.fileName()},
               failure);
}

// The tests fill this by position, as in Case{"cone", false, true, 2, 4000} for 2 % loss at 4000
// kbit/s, so new fields belong at the end.
struct Case {
    QString nat; // cone | symmetric
    bool relayOnly = false;
    // When false, only turnserver is left out; server.json still names its address.
    bool relayRunning = true;
    int lossPercent = 0;
    int rateKbit = 0;
};

// Everything of one case: the network, the server, the relay and the two peers.
class World {
public:
    explicit World(const Case& c) : m_case(c) {}

    bool start(QString* failure) {
        if (!m_dir.isValid() || !m_net.up(m_case.nat, failure) || !makeCertificates(m_dir.path(), failure))
            return false;
        // With both at 0 the link is left as up() made it. If just one is set, the script receives
        // 0 for the other.
        if ((m_case.lossPercent || m_case.rateKbit) &&
            !m_net.shape(m_case.lossPercent, m_case.rateKbit, failure))
            return false;
        // STUN and TURN share one address and port because turnserver answers both.
        QFile config(m_dir.filePath(QStringLiteral("server.json")));
        config.open(QIODevice::WriteOnly);
        config.write(
            QJsonDocument(
                QJsonObject{
                    {"iceServers",
                     QJsonArray{QJsonObject{
                         {"urls", QStringLiteral("stun:%1:%2").arg(internetAddress).arg(turnPort)}}}},
                    {"turn", QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:%1:%2?transport=udp")
                                                                 .arg(internetAddress)
                                                                 .arg(turnPort)}},
                                         {"secret", turnSecret}}}})
                .toJson());
        config.close();
        QDir(m_dir.path()).mkpath(QStringLiteral("server-data"));
        server = std::make_unique<NsProcess>(
            m_net.ns("inet"), qEnvironmentVariable("CORVANE_SERVER_BIN"),
            QStringList{"--listen", QStringLiteral("%1:%2").arg(internetAddress).arg(serverPort), "--data",
                        m_dir.filePath("server-data"), "--cert", m_dir.filePath("server.pem"), "--key",
                        m_dir.filePath("server.key"), "--config", config.fileName()});
        if (!server->waitForText(QStringLiteral("listening on"), 30000)) {
            *failure = QStringLiteral("server: ") + server->log();
            return false;
        }
        if (m_case.relayRunning) {
            // The pid file and user database go into the case's temporary directory, so parallel
            // relays don't share them. The relay refuses to forward to 192.168.x.x peers.
            relay = std::make_unique<NsProcess>(
                m_net.ns("inet"), QStringLiteral("turnserver"),
                QStringList{"-n", "--listening-ip=" + internetAddress, "--relay-ip=" + internetAddress,
                            QStringLiteral("--listening-port=%1").arg(turnPort), "--min-port=49152",
                            "--max-port=65535", "--use-auth-secret", "--static-auth-secret=" + turnSecret,
                            "--realm=corvane.test", "--denied-peer-ip=192.168.0.0-192.168.255.255",
                            "--no-tls", "--no-dtls", "--no-cli", "--fingerprint", "--log-file=stdout",
                            "--simple-log", "--pidfile=" + m_dir.filePath("turn.pid"),
                            "--userdb=" + m_dir.filePath("turn.db")});
            // Its log is buffered: watch for its socket instead.
            const auto listening = [&] {
                QProcess ss;
                // "-H" drops the header line, so any output at all means a UDP socket is bound to
                // the port. The query runs inside "inet" because sockets are listed per namespace.
                ss.start(QStringLiteral("ip"), {"netns", "exec", m_net.ns("inet"), "ss", "-Huln",
                                                QStringLiteral("sport = :%1").arg(turnPort)});
                return ss.waitForFinished(10000) && !ss.readAllStandardOutput().trimmed().isEmpty();
            };
            if (!QTest::qWaitFor(listening, 30000)) {
                *failure = QStringLiteral("turnserver: ") + relay->log();
                return false;
            }
        }
        // "-displayfd 1" lets Xvfb choose a free display number and print it on standard output
        // once it is ready, which avoids clashes between parallel runs.
        display = std::make_unique<NsProcess>(
            m_net.ns("ha"), QStringLiteral("Xvfb"),
            QStringList{"-displayfd", "1", "-screen", "0", "1280x720x24", "-noreset", "-nolisten", "tcp"});
        QString number;
        if (!QTest::qWaitFor(
                [&] {
                    // The number is no JSON object, so it is read from the log. "99\n" becomes
                    // "99" and the host gets DISPLAY ":99".
                    number = display->log().trimmed();
                    return !number.isEmpty();
                },
                30000)) {
            *failure = QStringLiteral("Xvfb did not start");
            return false;
        }
        host = std::make_unique<NsProcess>(m_net.ns("ha"), peerProgram(), QStringList{"host"},
                                           peerEnvironment("host", QStringLiteral(":") + number));
        const auto registered = host->waitForEvent("registered", 30000);
        if (!registered) {
            *failure = QStringLiteral("host did not register: ") + host->log();
            return false;
        }
        m_hostId = registered->value("id").toString();
        return true;
    }

    // The viewer in the other home, or (sameHome) beside the host on its network.
    void startViewer(int measureSeconds, bool sameHome = false) {
        viewer = std::make_unique<NsProcess>(m_net.ns(sameHome ? "ha" : "hb"), peerProgram(),
                                             QStringList{"viewer", m_hostId, QString::number(measureSeconds)},
                                             peerEnvironment("viewer", {}));
    }

    QString home(const char* role) const { return m_dir.filePath(QLatin1String(role)); }
    QString dir() const { return m_dir.path(); }
    QString logs() const {
        // The three texts go into one arg() call, so a "%1" inside a log is not taken for a
        // placeholder. Programs that were not started give empty text, which makes this usable at
        // any stage.
        return QStringLiteral("--- host\n%1--- viewer\n%2--- relay\n%3")
            .arg(host ? host->log() : QString(), viewer ? viewer->log() : QString(),
                 relay ? relay->log().right(3000) : QString());
    }

    std::unique_ptr<NsProcess> server, relay, display, host, viewer;

private:
    static QString peerProgram() {
#ifdef NETSIM_PEER_PATH
        return QStringLiteral(NETSIM_PEER_PATH);
#endif
        return QCoreApplication::applicationDirPath() + QStringLiteral("/netsim_peer");
    }

    // Starts from the test's own environment, so variables that would change a case are set or
    // removed explicitly. Host and viewer get separate home and profile directories and so don't
    // share settings.
    QProcessEnvironment peerEnvironment(const char* role, const QString& display) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The peers gather the addresses of their home network, as a user's machine does.
        env.remove(QStringLiteral("CORVANE_ICE_ADDRESSES"));
        env.remove(QStringLiteral("DISPLAY"));
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        const QString homeDir = home(role);
        QDir().mkpath(homeDir + QStringLiteral("/profile"));
        env.insert(QStringLiteral("HOME"), homeDir);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), homeDir + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), homeDir + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("CORVANE_PROFILE"), homeDir + QStringLiteral("/profile"));
        env.insert(QStringLiteral("CORVANE_SERVER_URL"),
                   QStringLiteral("wss://%1:%2").arg(internetAddress).arg(serverPort));
        // The CA that signed server.pem; without it a peer has no ground to accept the certificate
        // behind the wss URL.
        env.insert(QStringLiteral("CORVANE_SERVER_CA"), m_dir.filePath(QStringLiteral("ca.pem")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (m_case.relayOnly)
            env.insert(QStringLiteral("CORVANE_ICE_TRANSPORT"), QStringLiteral("relay"));
        else
            env.remove(QStringLiteral("CORVANE_ICE_TRANSPORT"));
        return env;
    }

    Case m_case;
    QTemporaryDir m_dir;
    Netsim m_net;
    QString m_hostId;
};

// A file of random bytes; its SHA-256.
inline QString makeRandomFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += chunk.size()) {
        // The count is in 32-bit words: 65536 / 4 = 16384 fill the chunk completely, which is why
        // it may start uninitialized.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        file.write(chunk);
        hash.addData(chunk);
    }
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace corvane::netsim
