/*
 * Starts the signaling server, runs it until SIGINT or SIGTERM, and shuts it down in order.
 * runServer first settles options, configuration, data folder, TLS, storage and key, and a failure
 * in any of these ends it with exit code 2 before a port is opened. It then builds the shared
 * ServerContext, the service and the listener around one io_context, which also drives the timers
 * that prune the rate limiters and expire unused devices. The signal handler stops that
 * io_context, and once its threads have been joined, shutDown stops the worker queues and closes
 * the sessions in the store.
 */
#include "server_app.h"

#include "config.h"
#include "crypto.h"
#include "dev_certificate.h"
#include "listener.h"
#include "log.h"
#include "pg_storage.h"
#include "server_context.h"
#include "signaling_service.h"
#include "sqlite_storage.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <thread>
#include <vector>

namespace corvane::server {

namespace net = boost::asio;

namespace {

// Returns the exit code as well, so that a failed step in runServer can print and leave in one
// statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "corvane-server: %s\n", message.c_str());
    return 2;
}

// Falls back to the path as given when it cannot be resolved.
std::string absolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The data folder, created for the owner only. An existing one that others may read or enter is
// tightened; when that is not possible the server does not start.
bool makeFolder(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    struct stat info {};
    // errno still holds the reason mkdir failed and is tested before stat can overwrite it. An
    // existing path is accepted only if it is a folder; stat follows links, so a link to a folder
    // will do.
    if (errno != EEXIST || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "cannot create the data folder " + path;
        return false;
    }
    // 077 selects the bits of group and others: 0700 gives 0 and is left as it is, 0755 gives 055
    // and is tightened below.
    if ((info.st_mode & 077) == 0)
        return true;
    // Masking only takes rights away and adds none for the owner: 0755 becomes 0700, and 0550
    // becomes 0500.
    if (::chmod(path.c_str(), info.st_mode & 0700) != 0) {
        error = "the data folder " + path +
                " is open to other users and cannot be restricted: " + std::strerror(errno);
        return false;
    }
    logLine("the data folder was open to other users; it is now for its owner only");
    return true;
}

// Many connections need many descriptors: take what the hard limit allows.
void raiseDescriptorLimit() {
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the server goes
    // on with the limit it has.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// make_address takes numeric addresses only and does no name lookup, so "localhost" is translated
// by hand, to IPv4. Other host names give nullopt.
std::optional<net::ip::address> listenAddress(const std::string& text) {
    if (text == "localhost")
        return net::ip::make_address("127.0.0.1");
    boost::system::error_code ec;
    const auto address = net::ip::make_address(text, ec);
    if (ec)
        return std::nullopt;
    return address;
}

std::shared_ptr<net::ssl::context> tlsContext(const std::string& certFile, const std::string& keyFile,
                                              std::string& error) {
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                         net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    // TLS 1.2 with forward secrecy and authenticated encryption only (no CBC, no SHA-1 MACs); TLS 1.3
    // has nothing else.
    if (SSL_CTX_set_cipher_list(context->native_handle(),
                                "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL") != 1) {
        error = "no TLS cipher suite available";
        return nullptr;
    }
    boost::system::error_code ec;
    // The file may hold the server's certificate followed by the intermediate ones, which are then
    // sent to clients along with it.
    context->use_certificate_chain_file(certFile, ec);
    if (ec) {
        error = "cannot load the certificate " + certFile + ": " + ec.message();
        return nullptr;
    }
    // Loaded after the certificate, so that OpenSSL can compare the two: a key that does not
    // belong to it is reported here at startup and not at the first handshake.
    context->use_private_key_file(keyFile, net::ssl::context::pem, ec);
    if (ec) {
        error = "cannot load the private key " + keyFile + ": " + ec.message();
        return nullptr;
    }
    return context;
}

// TLS for wss://, or nullptr with --plain. Fails (false) on a bad combination or unreadable files.
bool setUpTls(const CommandLine& options, const ServerConfig& config, const net::ip::address& address,
              const std::string& dataDir, std::shared_ptr<net::ssl::context>& tls, std::string& error) {
    // The command line wins for each file separately, so --cert can be combined with a key file
    // named in the configuration.
    std::string certFile = !options.certFile.empty() ? options.certFile : config.certFile;
    std::string keyFile = !options.keyFile.empty() ? options.keyFile : config.keyFile;
    if (options.plain) {
        // Looks at the command line only. Certificate files named in the configuration do not
        // conflict with --plain and are ignored.
        if (options.dev || !options.certFile.empty() || !options.keyFile.empty()) {
            error = "--plain cannot be combined with --dev, --cert or --key";
            return false;
        }
        if (!address.is_loopback()) {
            error =
                "refusing --plain on " + options.listenAddress +
                ": unencrypted ws:// is allowed only on a loopback address (127.0.0.1 or ::1); use --cert "
                "and --key, or --dev";
            return false;
        }
        tls.reset();
        return true;
    }
    // --dev creates a certificate only when neither file is named. With both named they are used,
    // and with just one the check below refuses to start.
    if (certFile.empty() && keyFile.empty() && options.dev) {
        const auto dev = ensureDevCertificate(dataDir + "/dev-tls", error);
        if (!dev)
            return false;
        certFile = dev->certFile;
        keyFile = dev->keyFile;
        logLine("development CA: " + dev->caFile);
    }
    if (certFile.empty() || keyFile.empty()) {
        error = "TLS needs --cert FILE and --key FILE (or --dev for a development certificate, or --plain on "
                "a loopback address)";
        return false;
    }
    tls = tlsContext(certFile, keyFile, error);
    return tls != nullptr;
}

// The store (PostgreSQL with a database URL, else SQLite in the data folder), with the sessions a
// crash left open closed; nullptr and `error` on failure.
std::unique_ptr<Storage> openStorage(const std::string& dataDir, const ServerConfig& config,
                                     std::string& error) {
    try {
        std::unique_ptr<Storage> storage;
        if (config.database.empty()) {
            storage = std::make_unique<SqliteStorage>(dataDir + "/corvane.db");
        } else if (PgStorage::isUrl(config.database)) {
            // One connection per storage worker.
            storage = std::make_unique<PgStorage>(config.database, config.limits.storageThreads);
        } else {
            error = "database: only postgresql:// URLs are supported";
            return nullptr;
        }
        // Runs before the server accepts connections, so this process has no session of its own
        // that could be closed by mistake.
        if (const int closed = storage->endOpenSessions(nowMs()))
            logLine("closed " + std::to_string(closed) + " session(s) left open by the previous run");
        return storage;
    } catch (const StorageError& e) {
        error = e.what();
        return nullptr;
    }
}

// Forgets per-address counters once their window has passed, every minute until cancelled.
void schedulePrune(net::steady_timer& timer, ServerContext& context) {
    // The timer fires once, and its handler arms it again after the pruning. It holds references
    // to both arguments, so they must outlive the io_context's run.
    timer.expires_after(std::chrono::seconds(60));
    timer.async_wait([&timer, &context](boost::system::error_code ec) {
        // cancel() completes the wait with an error; returning without arming the timer again ends
        // the cycle.
        if (ec)
            return;
        const auto now = std::chrono::steady_clock::now();
        context.connectLimiter.prune(now);
        context.accountAddLimiter.prune(now);
        context.loginLimiter.prune(now);
        context.newDeviceLimiter.prune(now);
        schedulePrune(timer, context);
    });
}

// Forgets devices that registered once and were never used, in batches on the store's workers: now,
// and every hour until cancelled.
void scheduleExpiry(net::steady_timer& timer, ServerContext& context, std::chrono::seconds delay) {
    timer.expires_after(delay);
    timer.async_wait([&timer, &context](boost::system::error_code ec) {
        if (ec)
            return;
        // The timer thread only hands the work over. The next round is armed at once, without
        // waiting for this one to finish.
        context.onStorage([&context] {
            constexpr std::size_t batch = 1000;
            const auto lifetimeMs =
                static_cast<std::int64_t>(context.config.limits.deviceExpiryDays * 86400000.0);
            const std::int64_t createdBefore = nowMs() - lifetimeMs;
            const auto online = [&context](const std::string& id) { return context.hub.isOnline(id); };
            std::size_t total = 0;
            try {
                // A bounded number of short batches: requests get their turn between them.
                for (int i = 0; i < 100; ++i) {
                    // 2300 matching devices go in batches of 1000, 1000 and 300, and the short
                    // batch ends the loop. At most 100 batches, or 100000 devices, go in one
                    // round; the rest wait for the next hour.
                    const std::size_t removed = context.storage->expireDevices(createdBefore, online, batch);
                    total += removed;
                    if (removed < batch)
                        break;
                }
            } catch (const std::exception& e) {
                logLine(std::string("device expiry failed: ") + e.what());
            }
            // Outside the try, so devices removed before a failure are still reported.
            if (total)
                logLine("forgot " + std::to_string(total) + " device(s) never used since they registered");
        });
        scheduleExpiry(timer, context, std::chrono::hours(1));
    });
}

// On SIGTERM or SIGINT: no new connections, the open ones closed with 1001, and the network stopped
// a moment later so that the close frames go out.
void stopOnSignal(net::signal_set& signals, net::steady_timer& stopTimer, net::io_context& io,
                  const std::shared_ptr<Listener>& listener, net::steady_timer& pruneTimer,
                  net::steady_timer& expiryTimer, ServerContext& context) {
    // Waits for one signal and is not armed again. The listener is captured as a shared pointer,
    // the rest as references to locals of runServer, which stay valid because it joins all network
    // threads before returning.
    signals.async_wait([&, listener](boost::system::error_code ec, int signal) {
        if (ec)
            return;
        logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        // Stopped before the open connections are collected, so that new ones do not keep arriving
        // while those are closed.
        listener->stop();
        pruneTimer.cancel();
        expiryTimer.cancel();
        for (const auto& connection : context.hub.onlineConnections())
            connection->close(1001, "server stopping");
        stopTimer.expires_after(std::chrono::milliseconds(300));
        stopTimer.async_wait([&io](boost::system::error_code) { io.stop(); });
    });
}

// After the network has stopped: queued requests are dropped (their clients are gone), the work that
// runs finishes, session records are written, and the running sessions get their end time.
void shutDown(ServerContext& context) {
    // Both queues are stopped before the sessions are collected, so no worker is still writing
    // while their end times are set.
    context.authQueue.stop();
    context.storageQueue.stop();
    const std::int64_t end = nowMs();
    int ended = 0;
    for (const auto& record : context.hub.endAllSessions()) {
        // Each record has its own try: one failed write must not keep the remaining sessions from
        // getting their end time.
        try {
            // A record that yields no row has nothing to close in the store and is not counted.
            if (const auto row = record->ended(end)) {
                context.storage->endSession(*row, end);
                ++ended;
            }
        } catch (const std::exception& e) {
            logLine(std::string("session end not recorded: ") + e.what());
        }
    }
    logLine("stopped" +
            (ended ? " (" + std::to_string(ended) + " running session(s) ended)" : std::string()));
}

} // namespace

// Returns 0 after --help or a normal stop and 2 when startup fails.
int runServer(int argc, char** argv) {
    std::string error;
    const auto options = parseCommandLine(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "corvane-server: %s\n%s", error.c_str(), usageText());
        return 2;
    }
    if (options->help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process.
    // Ignored, it leaves just a failed write on that one connection.
    std::signal(SIGPIPE, SIG_IGN);
    // The store holds password hashes and sealed credentials: nothing we create is for others.
    ::umask(077);
    raiseDescriptorLimit();
    // libsodium has to be initialized before its other functions are used, so this comes ahead of
    // the key file and any password hashing.
    if (!initCrypto())
        return fail("libsodium could not start");

    ServerConfig config;
    if (!options->configFile.empty()) {
        auto loaded = loadConfig(options->configFile, error);
        if (!loaded)
            return fail(error);
        config = std::move(*loaded);
    }
    // Applied after the file is loaded, so the command line overrides it.
    if (!options->webDir.empty())
        config.webDir = options->webDir;
    if (!options->database.empty())
        config.database = options->database;

    const auto address = listenAddress(options->listenAddress);
    if (!address)
        return fail("--listen: " + options->listenAddress + " is not an IP address");
    if (!makeFolder(options->dataDir, error))
        return fail(error);
    // Only now, since realpath needs an existing path.
    const std::string dataDir = absolutePath(options->dataDir);

    std::shared_ptr<net::ssl::context> tls;
    if (!setUpTls(*options, config, *address, dataDir, tls, error))
        return fail(error);
    auto storage = openStorage(dataDir, config, error);
    if (!storage)
        return fail(error);
    // This key seals the credentials in the address book. With a different one the stored
    // credentials no longer open, and book.list leaves them out.
    auto key = loadOrCreateKeyFile(dataDir + "/server.key", error);
    if (!key)
        return fail(error);

    // `config`, `storage` and `key` are moved from here on; later code has to go through the
    // context. It is declared before the io_context, listener and timers so that it is destroyed
    // after them, as their handlers refer to it.
    ServerContext context(std::move(config), std::move(storage), SecretBox(std::move(*key)));
    SignalingService service(context);
    // Each connection's work stays ordered on its strand whatever the number of threads.
    const int ioThreads = options->threads;
    net::io_context io(ioThreads);

    service.setScheduler([&io](std::chrono::milliseconds delay, std::function<void()> work) {
        // The handler owns the timer through the shared pointer. Without that copy the timer would
        // be destroyed on return, which cancels the wait, and `work` would not run.
        auto timer = std::make_shared<net::steady_timer>(io, delay);
        timer->async_wait([timer, work = std::move(work)](boost::system::error_code ec) {
            if (!ec)
                work();
        });
    });
    auto listener = std::make_shared<Listener>(io, tls, context, service);
    if (!listener->open(net::ip::tcp::endpoint(*address, options->listenPort), error))
        return fail(error);
    // Read back from the listener because with port 0 the system picks a free one, and the log
    // should show the real number.
    const auto local = listener->localEndpoint();
    // An IPv6 address needs brackets in a URL, as in [::1], to keep its colons apart from the
    // port.
    const std::string host =
        local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    logLine(std::string("listening on ") + (tls ? "wss://" : "ws://") + host + ":" +
            std::to_string(local.port()));
    listener->run();

    net::steady_timer pruneTimer(io);
    schedulePrune(pruneTimer, context);
    net::steady_timer expiryTimer(io);
    scheduleExpiry(expiryTimer, context, std::chrono::seconds(1));
    net::steady_timer stopTimer(io);
    net::signal_set signals(io, SIGINT, SIGTERM);
    // Timers and signals are armed before any thread runs the io_context, so their setup needs no
    // locking.
    stopOnSignal(signals, stopTimer, io, listener, pruneTimer, expiryTimer, context);

    std::vector<std::thread> threads;
    // Starts at 1 because this thread runs the io_context too: with 4 threads configured, 3 are
    // created.
    for (int i = 1; i < ioThreads; ++i)
        threads.emplace_back([&io] { io.run(); });
    // Returns once the signal handler's timer has called io.stop().
    io.run();
    for (auto& thread : threads)
        thread.join();
    // Only after the join, when no connection handler can still start or end a session.
    shutDown(context);
    return 0;
}

} // namespace corvane::server
