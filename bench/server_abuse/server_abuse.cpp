// corvane-server under attack, on loopback. One server runs; a healthy technician and host (from
// 127.0.0.1, on a thread of their own) register, keep a session, relay a "signal" every 100 ms and
// ask "book.list" every second, while one attack shape after another runs from other loopback
// addresses (127.x.y.z). For each shape it prints the healthy client's latencies (p50/p99/max), its
// refused or lost requests, and the server's resident memory (peak during the shape, and after).
//
//   bench_server_abuse [--seconds S per shape] [--server PATH] [--shape NAME]
#include <utility> // before Boost.Asio, whose awaitable header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The value of a member, found without a JSON library.
std::string member(const std::string& text, const char* name) {
    const std::string key = std::string("\"") + name + "\":";
    auto at = text.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    if (at < text.size() && text[at] == '"') {
        const auto end = text.find('"', at + 1);
        return text.substr(at + 1, end - at - 1);
    }
    auto end = at;
    while (end < text.size() && text[end] != ',' && text[end] != '}')
        ++end;
    return text.substr(at, end - at);
}

std::string randomKey(std::mt19937_64& random) {
    char key[45];
    std::snprintf(key, sizeof key, "abuse-%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return key;
}

// The i-th attacker address: 127.0.0.2 onwards, never 127.0.0.1 (the healthy client's).
std::string attackerAddress(std::size_t i) {
    const std::size_t n = i + 2;
    return "127." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
           std::to_string(n & 0xFF);
}

// What the attackers of the running shape did, to show that the attack took place.
struct AttackCounters {
    std::size_t started = 0;  // connections attempted
    std::size_t upgraded = 0; // WebSocket handshakes completed
    std::size_t sent = 0;     // frames written
    std::size_t received = 0; // frames read
    std::size_t refused = 0;  // replies or errors that refused something
} counters;

// One WebSocket client of the server, bound to a chosen loopback address.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    struct Options {
        std::string localAddress = "127.0.0.1";
        bool read = true; // a deaf peer never reads after the handshake
        bool smallReceiveBuffer = false;
    };

    Peer(net::io_context& io, Options options) : m_ws(net::make_strand(io)), m_options(std::move(options)) {}

    std::function<void()> onOpen;
    std::function<void(const std::string&)> onMessage;
    std::function<void()> onClosed;
    bool open = false;
    std::string id;

    void start(const tcp::endpoint& server) {
        if (m_options.localAddress != "127.0.0.1")
            ++counters.started;
        auto& socket = beast::get_lowest_layer(m_ws).socket();
        beast::error_code ec;
        socket.open(tcp::v4(), ec);
        if (!ec)
            socket.bind(tcp::endpoint(net::ip::make_address(m_options.localAddress), 0), ec);
        if (!ec && m_options.smallReceiveBuffer)
            socket.set_option(net::socket_base::receive_buffer_size(4096), ec);
        if (ec)
            return finish();
        beast::get_lowest_layer(m_ws).async_connect(
            server, [self = shared_from_this()](beast::error_code ec) {
                if (ec)
                    return self->finish();
                self->m_ws.async_handshake("127.0.0.1", "/", [self](beast::error_code ec) {
                    if (ec)
                        return self->finish();
                    self->open = true;
                    if (self->m_options.localAddress != "127.0.0.1")
                        ++counters.upgraded;
                    if (self->m_options.read)
                        self->read();
                    if (self->onOpen)
                        self->onOpen();
                });
            });
    }

    void send(std::string text) {
        if (!open)
            return;
        // A flooder does not queue without end either: past a few frames it skips.
        if (m_queue.size() > 64)
            return;
        m_queue.push_back(std::move(text));
        if (m_queue.size() == 1)
            write();
    }

    void close() {
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

private:
    void write() {
        m_ws.async_write(net::buffer(m_queue.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->finish();
                             if (self->m_options.localAddress != "127.0.0.1")
                                 ++counters.sent;
                             self->m_queue.pop_front();
                             if (!self->m_queue.empty())
                                 self->write();
                         });
    }

    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->finish();
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            if (self->m_options.localAddress != "127.0.0.1") {
                ++counters.received;
                if (text.find("\"ok\":false") != std::string::npos ||
                    text.find("\"type\":\"error\"") != std::string::npos)
                    ++counters.refused;
            }
            if (self->onMessage)
                self->onMessage(text);
            self->read();
        });
    }

    void finish() {
        const bool wasUsable = !m_finished;
        m_finished = true;
        open = false;
        m_queue.clear();
        if (wasUsable && onClosed)
            onClosed();
    }

    websocket::stream<beast::tcp_stream> m_ws;
    Options m_options;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_queue;
    bool m_finished = false;
};

struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    std::string dataDir;
};

ServerProcess startServer(const std::string& binary) {
    ServerProcess server;
    char folder[] = "/tmp/corvane-abuse-XXXXXX";
    server.dataDir = ::mkdtemp(folder);
    const std::string config = server.dataDir + "/config.json";
    // Default limits: the point is how the server holds up as shipped.
    std::ofstream(config) << R"({"iceServers": []})";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return server;
    server.pid = ::fork();
    if (server.pid == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--data", server.dataDir.c_str(),
                "--plain", "--config", config.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    char chunk[4096];
    while (server.port == 0) {
        const ssize_t got = ::read(pipeFds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(got));
        if (const auto at = output.find("listening on ws://127.0.0.1:");
            at != std::string::npos && output.find('\n', at) != std::string::npos)
            server.port = std::atoi(output.c_str() + at + std::strlen("listening on ws://127.0.0.1:"));
    }
    // Count the log lines the attacks cause (the log must stay bounded too).
    std::thread([fd = pipeFds[0]] {
        char sink[65536];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
    return server;
}

long vmRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The healthy technician and host, on their own thread so that the attackers' work in this process
// does not show up in their latencies.
class Healthy {
public:
    explicit Healthy(tcp::endpoint server) : m_server(server) {}

    bool start() {
        m_thread = std::thread([this] { run(); });
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!m_ready && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return m_ready;
    }
    void stop() {
        m_io.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    struct Figures {
        std::vector<double> relayMs;
        std::vector<double> listMs;
        int listRefused = 0;
        int lost = 0;
    };
    Figures take() {
        std::lock_guard lock(m_mutex);
        Figures out = std::move(m_figures);
        m_figures = {};
        // Requests still unanswered when the shape ends count as lost.
        out.lost += static_cast<int>(m_pendingLists.size());
        m_pendingLists.clear();
        return out;
    }

private:
    void run() {
        m_viewer = std::make_shared<Peer>(m_io, Peer::Options{});
        m_host = std::make_shared<Peer>(m_io, Peer::Options{});
        std::mt19937_64 random(std::random_device{}());
        const std::string viewerKey = randomKey(random);
        const std::string hostKey = randomKey(random);
        m_viewer->onOpen = [this, viewerKey] {
            m_viewer->send(R"({"type":"hello","deviceKey":")" + viewerKey +
                           R"(","name":"Tecnico","platform":"linux"})");
        };
        m_host->onOpen = [this, hostKey] {
            m_host->send(R"({"type":"hello","deviceKey":")" + hostKey +
                         R"(","name":"Cliente","platform":"linux"})");
        };
        m_viewer->onMessage = [this](const std::string& text) { onViewer(text); };
        m_host->onMessage = [this](const std::string& text) { onHost(text); };
        m_viewer->onClosed = m_host->onClosed = [this] {
            std::lock_guard lock(m_mutex);
            ++m_figures.lost;
        };
        m_viewer->start(m_server);
        m_host->start(m_server);
        net::executor_work_guard<net::io_context::executor_type> work(m_io.get_executor());
        m_io.run();
    }

    void onViewer(const std::string& text) {
        const std::string type = member(text, "type");
        if (type == "registered") {
            m_viewer->id = member(text, "id");
            m_viewer->send(
                R"({"type":"account.register","rid":1,"email":"sano@example.com","password":"una password lunga"})");
        } else if (type == "reply" && member(text, "rid") == "1") {
            maybeConnect();
        } else if (type == "accept") {
            m_ready = true;
            tick();
        } else if (type == "reply") {
            const auto rid = std::stoll(member(text, "rid"));
            std::lock_guard lock(m_mutex);
            const auto it = std::find_if(m_pendingLists.begin(), m_pendingLists.end(),
                                         [rid](const auto& pending) { return pending.first == rid; });
            if (it == m_pendingLists.end())
                return;
            if (member(text, "ok") == "true")
                m_figures.listMs.push_back(static_cast<double>(nowUs() - it->second) / 1000.0);
            else
                ++m_figures.listRefused;
            m_pendingLists.erase(it);
        }
    }

    void onHost(const std::string& text) {
        const std::string type = member(text, "type");
        if (type == "registered") {
            m_host->id = member(text, "id");
            maybeConnect();
        } else if (type == "request") {
            m_host->send(R"({"type":"accept","to":")" + member(text, "from") + R"("})");
        } else if (type == "signal") {
            const auto sent = std::stoll(member(text, "t"));
            std::lock_guard lock(m_mutex);
            m_figures.relayMs.push_back(static_cast<double>(nowUs() - sent) / 1000.0);
        }
    }

    void maybeConnect() {
        if (++m_setupSteps == 2)
            m_viewer->send(R"({"type":"connect","to":")" + m_host->id + R"("})");
    }

    void tick() {
        m_viewer->send(R"({"type":"signal","to":")" + m_host->id +
                       R"(","data":{"candidate":{"candidate":"x","sdpMid":"0","sdpMLineIndex":0}},"t":)" +
                       std::to_string(nowUs()) + "}");
        if (++m_ticks % 10 == 0) {
            const long long rid = ++m_rid;
            {
                std::lock_guard lock(m_mutex);
                m_pendingLists.emplace_back(rid, nowUs());
            }
            m_viewer->send(R"({"type":"book.list","rid":)" + std::to_string(rid) + "}");
        }
        m_timer.expires_after(std::chrono::milliseconds(100));
        m_timer.async_wait([this](beast::error_code ec) {
            if (!ec)
                tick();
        });
    }

    tcp::endpoint m_server;
    net::io_context m_io{1};
    net::steady_timer m_timer{m_io};
    std::thread m_thread;
    std::shared_ptr<Peer> m_viewer;
    std::shared_ptr<Peer> m_host;
    std::atomic<bool> m_ready{false};
    int m_setupSteps = 0;
    long long m_ticks = 0;
    long long m_rid = 100;
    std::mutex m_mutex;
    Figures m_figures;
    std::vector<std::pair<long long, std::int64_t>> m_pendingLists;
};

// The attackers of one shape: peers that keep attacking until the shape ends.
struct Attack {
    net::io_context& io;
    tcp::endpoint server;
    std::mt19937_64& random;
    std::vector<std::shared_ptr<Peer>> peers;
    std::vector<std::shared_ptr<net::steady_timer>> timers;
    bool running = true;
    std::size_t opened = 0;

    std::shared_ptr<Peer> peer(std::size_t addressIndex, Peer::Options options = {}) {
        options.localAddress = attackerAddress(addressIndex);
        auto p = std::make_shared<Peer>(io, options);
        peers.push_back(p);
        ++opened;
        return p;
    }
    // Runs `step` every `period` until the shape ends.
    void every(std::chrono::milliseconds period, std::function<void()> step) {
        auto timer = std::make_shared<net::steady_timer>(io);
        timers.push_back(timer);
        auto loop = std::make_shared<std::function<void()>>();
        *loop = [this, timer, period, step, loop] {
            if (!running)
                return;
            step();
            timer->expires_after(period);
            timer->async_wait([loop](beast::error_code ec) {
                if (!ec)
                    (*loop)();
            });
        };
        net::post(io, *loop);
    }
    void stop() {
        running = false;
        for (auto& timer : timers)
            timer->cancel();
        for (auto& p : peers) {
            p->onClosed = nullptr;
            p->onOpen = nullptr;
            p->onMessage = nullptr;
            p->close();
        }
        peers.clear();
        timers.clear();
    }
};

std::string helloText(std::mt19937_64& random, const std::string& token = {}) {
    return R"({"type":"hello","deviceKey":")" + randomKey(random) +
           R"(","name":"x","platform":"linux","token":)" +
           (token.empty() ? std::string("null") : "\"" + token + "\"") + "}";
}

// Sockets that complete the upgrade and never say hello; reopened as soon as they are closed.
void idleSockets(Attack& a) {
    for (std::size_t i = 0; i < 3000; ++i) {
        auto again = std::make_shared<std::function<void()>>();
        *again = [&a, i, again] {
            if (!a.running)
                return;
            auto p = a.peer(i % 150);
            p->onClosed = [&a, again] { net::post(a.io, *again); };
            p->start(a.server);
        };
        (*again)();
    }
}

// Connect, register, hang up, at once again: a churn of registrations.
void churn(Attack& a) {
    for (std::size_t i = 0; i < 200; ++i) {
        auto again = std::make_shared<std::function<void()>>();
        *again = [&a, i, again] {
            if (!a.running)
                return;
            auto p = a.peer(i % 100);
            std::weak_ptr<Peer> weak = p;
            p->onOpen = [&a, weak] {
                if (auto self = weak.lock())
                    self->send(helloText(a.random));
            };
            p->onMessage = [weak](const std::string& text) {
                if (member(text, "type") == "registered")
                    if (auto self = weak.lock())
                        self->close();
            };
            p->onClosed = [&a, again] { net::post(a.io, *again); };
            p->start(a.server);
        };
        (*again)();
    }
}

// Logged-in connections asking for their book as fast as the per-connection rate allows.
void requestFlood(Attack& a, const std::vector<std::string>& tokens) {
    for (std::size_t i = 0; i < 100; ++i) {
        auto p = a.peer(i);
        std::weak_ptr<Peer> weak = p;
        const std::string token = tokens[i % tokens.size()];
        p->onOpen = [&a, weak, token] {
            if (auto self = weak.lock())
                self->send(helloText(a.random, token));
        };
        p->start(a.server);
        a.every(std::chrono::milliseconds(50), [weak] {
            if (auto self = weak.lock())
                for (int k = 0; k < 5; ++k)
                    self->send(R"({"type":"book.list","rid":1})");
        });
    }
}

// Logins with wrong passwords from many addresses, as fast as they are allowed.
void loginFlood(Attack& a) {
    for (std::size_t i = 0; i < 200; ++i) {
        auto p = a.peer(i);
        std::weak_ptr<Peer> weak = p;
        p->onOpen = [&a, weak] {
            if (auto self = weak.lock())
                self->send(helloText(a.random));
        };
        p->start(a.server);
        a.every(std::chrono::milliseconds(20), [weak] {
            if (auto self = weak.lock())
                self->send(
                    R"({"type":"account.login","rid":1,"email":"vittima@example.com","password":"tentativo"})");
        });
    }
}

// Frames of 200 KB, past the message limit and under the hard one, from many connections.
void largeFrames(Attack& a) {
    static const std::string frame =
        R"({"type":"signal","to":"123456789","pad":")" + std::string(200 * 1024, 'x') + "\"}";
    for (std::size_t i = 0; i < 2000; ++i) {
        auto p = a.peer(i % 200);
        std::weak_ptr<Peer> weak = p;
        p->onOpen = [&a, weak] {
            if (auto self = weak.lock()) {
                self->send(helloText(a.random));
                self->send(frame);
            }
        };
        p->start(a.server);
    }
}

// Devices that never read, each sent 60 KB "signal"s by its own requester.
void slowReaders(Attack& a) {
    const std::string pad(60 * 1024, 'y');
    for (std::size_t i = 0; i < 100; ++i) {
        Peer::Options deafOptions;
        deafOptions.read = false;
        deafOptions.smallReceiveBuffer = true;
        auto deaf = a.peer(2 * i, deafOptions);
        auto sender = a.peer(2 * i + 1);
        const std::string deafKey = randomKey(a.random);
        std::weak_ptr<Peer> weakDeaf = deaf;
        std::weak_ptr<Peer> weakSender = sender;
        auto deafId = std::make_shared<std::string>();
        // The deaf peer cannot read its ID: its requester learns it by registering the same key
        // first, then leaving, so that the deaf one gets the same ID.
        sender->onOpen = [weakSender, deafKey] {
            if (auto self = weakSender.lock())
                self->send(R"({"type":"hello","deviceKey":")" + deafKey + R"("})");
        };
        sender->onMessage = [&a, weakSender, weakDeaf, deafId, deafKey, pad](const std::string& text) {
            if (member(text, "type") != "registered" || !deafId->empty())
                return;
            *deafId = member(text, "id");
            auto self = weakSender.lock();
            auto deafPeer = weakDeaf.lock();
            if (!self || !deafPeer)
                return;
            // Hand the key over to the deaf peer, then come back as a requester of its own.
            self->close();
            deafPeer->onOpen = [weakDeaf, deafKey] {
                if (auto d = weakDeaf.lock())
                    d->send(R"({"type":"hello","deviceKey":")" + deafKey + R"("})");
            };
            deafPeer->start(a.server);
            auto requester = a.peer(a.opened);
            std::weak_ptr<Peer> weakRequester = requester;
            requester->onOpen = [&a, weakRequester] {
                if (auto r = weakRequester.lock())
                    r->send(helloText(a.random));
            };
            requester->onMessage = [weakRequester, deafId](const std::string& reply) {
                if (member(reply, "type") == "registered")
                    if (auto r = weakRequester.lock())
                        r->send(R"({"type":"connect","to":")" + *deafId + R"("})");
            };
            a.every(std::chrono::milliseconds(20), [weakRequester, deafId, pad] {
                if (auto r = weakRequester.lock())
                    r->send(R"({"type":"signal","to":")" + *deafId + R"(","data":{"pad":")" + pad + "\"}}");
            });
            requester->start(a.server);
        };
        sender->start(a.server);
    }
}

// Bad hellos and 404s as fast as they go: a flood of warnings.
void logFlood(Attack& a) {
    for (std::size_t i = 0; i < 50; ++i) {
        auto p = a.peer(i);
        std::weak_ptr<Peer> weak = p;
        p->start(a.server);
        a.every(std::chrono::milliseconds(10), [weak] {
            if (auto self = weak.lock())
                self->send(R"({"type":"hello","deviceKey":12345})");
        });
    }
    for (std::size_t i = 0; i < 20; ++i) {
        a.every(std::chrono::milliseconds(5), [&a, i] {
            auto socket = std::make_shared<tcp::socket>(a.io);
            beast::error_code ec;
            socket->open(tcp::v4(), ec);
            socket->bind(tcp::endpoint(net::ip::make_address(attackerAddress(100 + i)), 0), ec);
            socket->async_connect(a.server, [socket](beast::error_code ec) {
                if (ec)
                    return;
                auto request =
                    std::make_shared<std::string>("GET /updates/nothing.xml HTTP/1.1\r\nHost: x\r\n\r\n");
                net::async_write(*socket, net::buffer(*request),
                                 [socket, request](beast::error_code, std::size_t) {
                                     beast::error_code ignored;
                                     socket->shutdown(tcp::socket::shutdown_both, ignored);
                                     socket->close(ignored);
                                 });
            });
        });
    }
}

// Logged-in connections adding random IDs to their books to learn about devices.
void enumeration(Attack& a, const std::vector<std::string>& tokens) {
    for (std::size_t i = 0; i < 20; ++i) {
        auto p = a.peer(i);
        std::weak_ptr<Peer> weak = p;
        const std::string token = tokens[i % tokens.size()];
        p->onOpen = [&a, weak, token] {
            if (auto self = weak.lock())
                self->send(helloText(a.random, token));
        };
        p->start(a.server);
        a.every(std::chrono::milliseconds(20), [&a, weak] {
            if (auto self = weak.lock())
                self->send(R"({"type":"book.update","rid":1,"deviceId":")" +
                           std::to_string(100000000 + a.random() % 900000000) + R"("})");
        });
    }
}

// Accounts for the attacks that need them, made before the clock starts.
std::vector<std::string> makeAccounts(net::io_context& io, const tcp::endpoint& server,
                                      std::mt19937_64& random, std::size_t count) {
    std::vector<std::string> tokens;
    std::vector<std::shared_ptr<Peer>> peers;
    for (std::size_t i = 0; i < count; ++i) {
        Peer::Options options;
        options.localAddress = attackerAddress(1000 + i);
        auto p = std::make_shared<Peer>(io, options);
        std::weak_ptr<Peer> weak = p;
        p->onOpen = [weak, &random] {
            if (auto self = weak.lock())
                self->send(helloText(random));
        };
        p->onMessage = [weak, i, &tokens](const std::string& text) {
            auto self = weak.lock();
            if (!self)
                return;
            if (member(text, "type") == "registered")
                self->send(R"({"type":"account.register","rid":1,"email":"attacco)" + std::to_string(i) +
                           R"(@example.com","password":"una password lunga"})");
            else if (member(text, "type") == "reply" && !member(text, "token").empty())
                tokens.push_back(member(text, "token"));
        };
        p->start(server);
        peers.push_back(p);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (tokens.size() < count && Clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(50));
    for (auto& p : peers)
        p->close();
    io.run_for(std::chrono::milliseconds(200));
    return tokens;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 8;
    std::string binary = CORVANE_SERVER_PATH;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::stod(argv[i + 1]);
        else if (arg == "--server")
            binary = argv[i + 1];
        else if (arg == "--shape")
            only = argv[i + 1];
    }
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("descriptors available to the attackers: %lu\n", static_cast<unsigned long>(limit.rlim_cur));

    ServerProcess server = startServer(binary);
    if (server.port == 0) {
        std::fprintf(stderr, "the server did not start (%s)\n", binary.c_str());
        return 1;
    }
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(server.port));
    std::mt19937_64 random(std::random_device{}());
    net::io_context io(1);
    // run_for() in steps: without work the context would stop and later steps would do nothing.
    auto keepRunning = net::make_work_guard(io);
    const auto tokens = makeAccounts(io, endpoint, random, 20);

    Healthy healthy(endpoint);
    if (!healthy.start()) {
        std::fprintf(stderr, "the healthy client did not get its session\n");
        return 1;
    }

    struct Shape {
        const char* name;
        std::function<void(Attack&)> run;
    };
    const std::vector<Shape> shapes = {
        {"none (baseline)", [](Attack&) {}},
        {"3000 sockets without hello", idleSockets},
        {"registration churn, 200 loops", churn},
        {"book.list flood, 100 logged-in conns", [&](Attack& a) { requestFlood(a, tokens); }},
        {"login flood, 200 conns", loginFlood},
        {"2000 conns x one 200 KB frame", largeFrames},
        {"100 slow readers fed 60 KB signals", slowReaders},
        {"bad hellos and 404s", logFlood},
        {"book.update enumeration, 20 conns", [&](Attack& a) { enumeration(a, tokens); }},
    };
    std::printf(
        "corvane-server under attack on loopback (default limits; each shape %.0f s; machine load %.1f)\n",
        seconds, [] {
            double load = 0;
            std::ifstream("/proc/loadavg") >> load;
            return load;
        }());
    std::printf("%-40s %9s %9s %9s %9s %8s %6s %10s %10s\n", "attack shape", "relay p50", "relay p99",
                "list p99", "list max", "refused", "lost", "RSS peak", "RSS after");
    healthy.take();
    for (const Shape& shape : shapes) {
        if (!only.empty() && std::string(shape.name).find(only) == std::string::npos)
            continue;
        counters = AttackCounters{};
        Attack attack{io, endpoint, random, {}, {}, true, 0};
        shape.run(attack);
        long peak = 0;
        const auto end = Clock::now() +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            io.run_for(std::chrono::milliseconds(100));
            peak = std::max(peak, vmRssKb(server.pid));
        }
        const Healthy::Figures figures = healthy.take();
        attack.stop();
        const auto settle = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < settle) {
            io.run_for(std::chrono::milliseconds(100));
            peak = std::max(peak, vmRssKb(server.pid));
        }
        healthy.take();
        const double listMax =
            figures.listMs.empty() ? 0 : *std::max_element(figures.listMs.begin(), figures.listMs.end());
        std::printf("%-40s %7.2fms %7.2fms %7.2fms %7.2fms %8d %6d %8.1fMB %8.1fMB\n", shape.name,
                    percentile(figures.relayMs, 0.5), percentile(figures.relayMs, 0.99),
                    percentile(figures.listMs, 0.99), listMax, figures.listRefused, figures.lost,
                    peak / 1024.0, vmRssKb(server.pid) / 1024.0);
        std::printf(
            "%-40s attackers: %zu connections tried, %zu upgraded, %zu frames sent, %zu received (%zu "
            "refusals)\n",
            "", counters.started, counters.upgraded, counters.sent, counters.received, counters.refused);
        std::fflush(stdout);
    }
    healthy.stop();
    const auto stopStart = Clock::now();
    ::kill(server.pid, SIGTERM);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    std::printf("server exit                %s after %.2f s\n",
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "clean (0)" : "NOT clean",
                std::chrono::duration<double>(Clock::now() - stopStart).count());
    std::string cleanup = "rm -rf '" + server.dataDir + "'";
    [[maybe_unused]] const int ignored = std::system(cleanup.c_str());
    return 0;
}
