// Load benchmark of corvane-server on loopback: starts the server (plain ws), opens many
// registered connections, joins them in pairs with "connect"/"accept" and relays "signal"
// messages between each pair at a target rate. Prints the connections held, the relayed
// messages per second, the relay latency (p50/p99) and the server's memory per connection.
//
//   bench_server_load [--connections N] [--rate MESSAGES_PER_SECOND] [--seconds S] [--server PATH]
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One instance is shared by all clients through a reference. It has no lock because the one thread
// that runs the event loop is the only one to touch it.
struct Stats {
    std::size_t registered = 0;
    std::size_t paired = 0;
    std::size_t sent = 0;
    // Counts relayed signals whether or not measuring is on; only the latency samples depend on
    // that flag.
    std::size_t received = 0;
    std::size_t errors = 0;
    std::vector<double> latenciesUs;
    bool measuring = false;
};

// Send and receive times are both taken here, in one process on a steady clock, so their
// difference is a true delay that clock adjustments can't distort.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The value of a string member, found without a JSON library (the bench must not be the bottleneck).
std::string member(const std::string& text, const char* name) {
    // The first match at any depth wins, and escapes inside a string value are not decoded. For
    // {"type":"signal","t":123}, "type" gives signal and "t" gives 123; a name that isn't found
    // gives an empty string.
    const std::string key = std::string("\"") + name + "\":";
    auto at = text.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    while (at < text.size() && text[at] == ' ')
        ++at;
    if (at < text.size() && text[at] == '"') {
        const auto end = text.find('"', at + 1);
        return text.substr(at + 1, end - at - 1);
    }
    // Anything not in quotes is read as a run of digits and minus signs, so null or true yields an
    // empty string.
    auto end = at;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-'))
        ++end;
    return text.substr(at, end - at);
}

// One benchmark connection: connect, websocket handshake, hello, then an endless read loop. Each
// pending handler holds a shared_ptr to the client, so it must be owned by a shared_ptr before
// start() is called.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::io_context& io, Stats& stats) : m_ws(net::make_strand(io)), m_stats(stats) {}

    std::string id;
    // Set by main() on the connecting side, and by the incoming "request" on the accepting side.
    // While it is empty the relay loop skips this client.
    std::string peer;
    bool isHost = false;
    // True from the completed handshake until the first failure reported to fail().
    bool open = false;
    std::function<void()> onRegistered;
    std::function<void()> onPaired;

    void start(const tcp::endpoint& endpoint, std::string key) {
        m_key = std::move(key);
        beast::get_lowest_layer(m_ws).async_connect(
            endpoint, [self = shared_from_this()](beast::error_code ec) {
                if (ec)
                    return self->fail("connect", ec);
                // Without this, small messages could be held back to be merged with later ones,
                // and that wait would show up as relay latency.
                beast::get_lowest_layer(self->m_ws).socket().set_option(tcp::no_delay(true));
                self->m_ws.async_handshake("127.0.0.1", "/", [self](beast::error_code ec) {
                    if (ec)
                        return self->fail("handshake", ec);
                    self->open = true;
                    self->send("{\"type\":\"hello\",\"deviceKey\":\"" + self->m_key +
                               "\",\"name\":\"bench\",\"platform\":\"linux\",\"token\":null}");
                    // Reading may start while the hello is still being written: the stream allows
                    // one read and one write in flight at the same time.
                    self->read();
                });
            });
    }

    // The stream allows a single write at a time, so the queue doubles as the busy flag. A size of
    // 1 after the push means nothing was being written; with more, the running write's handler
    // goes on to this message.
    void send(std::string text) {
        m_queue.push_back(std::move(text));
        if (m_queue.size() == 1)
            write();
    }

    // The send time travels inside the message as "t", and the receiving client subtracts it from
    // its own clock reading. No table of messages in flight is needed.
    void sendSignal() {
        ++m_stats.sent;
        send("{\"type\":\"signal\",\"to\":\"" + peer +
             "\",\"data\":{\"candidate\":{\"candidate\":\"bench\","
             "\"sdpMid\":\"0\",\"sdpMLineIndex\":0}},\"t\":" +
             std::to_string(nowNs()) + "}");
    }

    // Drops the TCP connection without a websocket closing handshake.
    void close() {
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

private:
    void write() {
        // The buffer only points at the front string, so that string must stay in the queue until
        // the handler runs. Adding to the back of a deque leaves it in place.
        m_ws.async_write(net::buffer(m_queue.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->fail("write", ec);
                             // Reached only on success. After a failed write the message stays at
                             // the front, so later calls to send() only queue and start no further
                             // write.
                             self->m_queue.pop_front();
                             if (!self->m_queue.empty())
                                 self->write();
                         });
    }

    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->fail("read", ec);
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            // The text was copied out just before. Without this the next message would be appended
            // to this one in the buffer.
            self->m_buffer.consume(self->m_buffer.size());
            self->onMessage(text);
            self->read();
        });
    }

    void onMessage(const std::string& text) {
        const std::string type = member(text, "type");
        if (type == "signal") {
            ++m_stats.received;
            if (m_stats.measuring) {
                // The relayed message must still carry a numeric "t", since stoll throws on an
                // empty string.
                const auto sentAt = std::stoll(member(text, "t"));
                m_stats.latenciesUs.push_back(static_cast<double>(nowNs() - sentAt) / 1000.0);
            }
        } else if (type == "registered") {
            id = member(text, "id");
            ++m_stats.registered;
            if (onRegistered)
                onRegistered();
        } else if (type == "request") {
            peer = member(text, "from");
            send("{\"type\":\"accept\",\"to\":\"" + peer + "\"}");
            // Each side counts itself once, here for the accepting client and on "accept" for the
            // connecting one. A complete pair therefore adds 2, and main() waits for the total to
            // reach the number of connections.
            ++m_stats.paired;
        } else if (type == "accept") {
            ++m_stats.paired;
        } else if (type == "error") {
            ++m_stats.errors;
            std::fprintf(stderr, "server error: %s\n", text.c_str());
        }
    }

    void fail(const char* what, beast::error_code ec) {
        // A broken connection can fail both its read and its write; the first clears open, so the
        // second isn't counted again. Connect and handshake failures come before open is ever set
        // and have to be let through.
        if (!open && std::strcmp(what, "connect") != 0 && std::strcmp(what, "handshake") != 0)
            return;
        // These two codes are what pending operations report when our own side closes the socket,
        // so they are not errors.
        if (ec != net::error::operation_aborted && ec != net::error::bad_descriptor) {
            ++m_stats.errors;
            if (m_stats.errors < 10)
                std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
        }
        open = false;
    }

    websocket::stream<beast::tcp_stream> m_ws;
    Stats& m_stats;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_queue;
    std::string m_key;
};

// Resident memory of a process in kB, or -1 when its status file can't be read or has no such
// line.
long vmRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last closing one.
    const auto close = content.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The first field after the name is number 3 in the file's numbering. Fields 14 and 15 are
    // user and system time in clock ticks, turned into seconds below.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ServerProcess {
    pid_t pid = -1;
    // Stays 0 until the server has reported its port, which is how main() recognises a failed
    // start.
    int port = 0;
    std::string dataDir;
};

// Starts the server on a port chosen by the system and learns that port from its log, which the
// child writes to a pipe in place of stderr.
ServerProcess startServer(const std::string& binary, const std::string& threads) {
    ServerProcess server;
    char folder[] = "/tmp/corvane-bench-XXXXXX";
    server.dataDir = ::mkdtemp(folder);
    const std::string config = server.dataDir + "/config.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts. The limits are set high because the whole load comes from a single
    // address.
    std::ofstream(config)
        << R"({"iceServers": [], "limits": {"maxConnections": 30000, "messagesPerSecond": 1000,
        "messageBurst": 2000, "connectsPerMinutePerAddress": 100000, "maxConnectionsPerAddress": 30000,
        "newDevicesPerHourPerAddress": 1000000}})";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return server;
    server.pid = ::fork();
    if (server.pid == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--data", server.dataDir.c_str(),
                "--plain", "--config", config.c_str(), "--threads", threads.c_str(),
                static_cast<char*>(nullptr));
        // Reached only if execl fails. _Exit leaves without running the parent's cleanup in the
        // child.
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    char chunk[4096];
    // With the parent's copy of the write end closed, read returns 0 once the server exits. A
    // server that dies early ends the loop with port 0 instead of hanging it.
    while (server.port == 0) {
        const ssize_t got = ::read(pipeFds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(got));
        if (const auto at = output.find("listening on ws://127.0.0.1:"); at != std::string::npos) {
            // A read can end in the middle of the port number, so it is parsed only once its line
            // is complete.
            const auto end = output.find('\n', at);
            if (end != std::string::npos)
                server.port = std::atoi(output.c_str() + at + std::strlen("listening on ws://127.0.0.1:"));
        }
    }
    // The server keeps logging one line per connection event: drain it so it never blocks.
    std::thread([fd = pipeFds[0]] {
        char sink[65536];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
    return server;
}

// The first number in the file is the one-minute average; 0 if it can't be read.
double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0;
    // Rounds down to an existing sample: 200 values at p = 0.99 give 0.99 * 199 = 197.01, so index
    // 197. The vector is reordered in place, which does no harm to a second call.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    std::size_t connections = 10000;
    double rate = 50000;
    double seconds = 10;
    std::string binary = CORVANE_SERVER_PATH;
    std::string serverThreads = "2";
    // Options are read as name and value pairs; an unknown name is skipped with its value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--connections")
            connections = std::stoul(argv[i + 1]);
        else if (arg == "--rate")
            rate = std::stod(argv[i + 1]);
        else if (arg == "--seconds")
            seconds = std::stod(argv[i + 1]);
        else if (arg == "--server-threads")
            serverThreads = argv[i + 1];
        else if (arg == "--server")
            binary = argv[i + 1];
    }
    // Clients work in pairs, so an odd count loses one: 10001 becomes 10000.
    connections -= connections % 2;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one. This comes before the fork so that the server
    // inherits it, as it needs a descriptor per connection too.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < connections + 100) {
        std::fprintf(stderr, "RLIMIT_NOFILE %lu is too low for %zu connections\n",
                     static_cast<unsigned long>(limit.rlim_cur), connections);
        return 1;
    }

    ServerProcess server = startServer(binary, serverThreads);
    if (server.port == 0) {
        std::fprintf(stderr, "the server did not start (%s)\n", binary.c_str());
        return 1;
    }
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(server.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rssBefore = vmRssKb(server.pid);

    net::io_context io(1);
    Stats stats;
    std::vector<std::shared_ptr<Client>> clients;
    clients.reserve(connections);
    std::mt19937_64 random(std::random_device{}());

    // Open in waves so that the listen backlog is never the limit.
    const auto openStart = Clock::now();
    std::size_t started = 0;
    std::function<void()> openMore = [&] {
        // At most 500 connections are unsettled at once: with 700 started, 190 registered and 10
        // errors it stops. Each registration calls this again and so opens the next one.
        while (started < connections && started - stats.registered - stats.errors < 500) {
            auto client = std::make_shared<Client>(io, stats);
            client->onRegistered = [&] { openMore(); };
            // "bench-" plus 32 hex digits is 38 characters and a terminator, which fits.
            char key[45];
            std::snprintf(key, sizeof key, "bench-%016llx%016llx", static_cast<unsigned long long>(random()),
                          static_cast<unsigned long long>(random()));
            client->start(endpoint, key);
            clients.push_back(client);
            ++started;
        }
    };
    net::post(io, openMore);
    // The time limit keeps connections that neither register nor fail from blocking the run
    // forever.
    while (stats.registered + stats.errors < connections &&
           Clock::now() - openStart < std::chrono::seconds(120))
        io.run_for(std::chrono::milliseconds(50));
    const double openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();

    // Pairs: even index connects to the next one, which accepts.
    for (std::size_t i = 0; i + 1 < clients.size(); i += 2) {
        clients[i]->peer = clients[i + 1]->id;
        clients[i + 1]->isHost = true;
        clients[i]->send("{\"type\":\"connect\",\"to\":\"" + clients[i + 1]->id + "\"}");
    }
    const auto pairStart = Clock::now();
    while (stats.paired < connections && Clock::now() - pairStart < std::chrono::seconds(60))
        io.run_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    io.run_for(std::chrono::milliseconds(200));
    const long rssConnected = vmRssKb(server.pid);

    // Relay at the target rate, spread over every connection in turn, every 5 ms.
    stats.received = 0;
    stats.sent = 0;
    stats.measuring = true;
    const double serverCpuBefore = cpuSeconds(server.pid);
    const double benchCpuBefore = cpuSeconds(::getpid());
    // A pacing timer inside the event loop sends what is due at each millisecond, so sending never
    // starves the reading of replies and the rate holds even when a tick comes late.
    const auto relayStart = Clock::now();
    const auto relayEnd =
        relayStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    net::steady_timer pacer(io);
    std::size_t cursor = 0;
    std::size_t due = 0;
    std::function<void()> pace = [&] {
        const auto now = Clock::now();
        if (now >= relayEnd)
            return;
        // The target is the total due since the start, not a share per tick. At 50000 per second
        // it is 150 after 3 ms; if the next tick comes only at 10 ms it is 500, and the missing
        // 350 go out at once.
        const auto target =
            static_cast<std::size_t>(rate * std::chrono::duration<double>(now - relayStart).count());
        while (due < target) {
            // Takes clients in turn from both sides of the pairs, so signals flow in both
            // directions.
            auto& client = clients[cursor++ % clients.size()];
            if (client->open && !client->peer.empty())
                client->sendSignal();
            // Counts skipped clients too, otherwise the loop would never end once no client could
            // send. Closed connections thus lower the sent figure.
            ++due;
        }
        pacer.expires_after(std::chrono::milliseconds(1));
        pacer.async_wait([&](beast::error_code ec) {
            if (!ec)
                pace();
        });
    };
    net::post(io, pace);
    while (Clock::now() < relayEnd)
        io.run_until(relayEnd);
    // These snapshots give the rate within the window. The loss figure uses the counters after the
    // extra two seconds, and latencies of late arrivals are included because measuring stays on.
    const std::size_t sentInWindow = stats.sent;
    const std::size_t receivedInWindow = stats.received;
    const double relaySeconds = std::chrono::duration<double>(Clock::now() - relayStart).count();
    const double serverCpu = cpuSeconds(server.pid) - serverCpuBefore;
    const double benchCpu = cpuSeconds(::getpid()) - benchCpuBefore;
    // Let the stragglers arrive to count losses.
    io.run_for(std::chrono::seconds(2));
    const long rssAfter = vmRssKb(server.pid);

    std::size_t held = 0;
    for (const auto& client : clients)
        held += client->open;

    std::vector<double>& latencies = stats.latenciesUs;
    const double p50 = percentile(latencies, 0.50);
    const double p99 = percentile(latencies, 0.99);
    std::printf("corvane-server load on loopback (server: %s io thread(s); bench: 1 thread)\n",
                serverThreads.c_str());
    std::printf("connections requested      %zu\n", connections);
    std::printf("connections registered     %zu in %.1f s (%.0f per second)\n", stats.registered, openSeconds,
                static_cast<double>(stats.registered) / openSeconds);
    std::printf("connections held at end    %zu\n", held);
    std::printf("pairs joined               %zu\n", stats.paired / 2);
    std::printf("relay target rate          %.0f messages/s for %.1f s\n", rate, relaySeconds);
    std::printf(
        "relayed messages           sent %zu, delivered %zu (%.0f delivered/s during the run), lost %zd\n",
        sentInWindow, receivedInWindow, static_cast<double>(receivedInWindow) / relaySeconds,
        static_cast<std::ptrdiff_t>(stats.sent) - static_cast<std::ptrdiff_t>(stats.received));
    std::printf("relay latency              p50 %.2f ms, p99 %.2f ms\n", p50 / 1000.0, p99 / 1000.0);
    std::printf("CPU during the relay         server %.2f s (%.1f us per delivered message), bench %.2f s; "
                "machine load average %.1f\n",
                serverCpu, receivedInWindow ? serverCpu * 1e6 / static_cast<double>(receivedInWindow) : 0.0,
                benchCpu, loadAverage());
    std::printf("server VmRSS               %ld kB idle, %ld kB with connections, %ld kB after relaying\n",
                rssBefore, rssConnected, rssAfter);
    // The growth is divided by every connection that registered, including those that dropped
    // later.
    if (stats.registered > 0)
        std::printf("server memory/connection   %.1f kB\n",
                    static_cast<double>(rssConnected - rssBefore) / static_cast<double>(stats.registered));
    std::printf("errors                     %zu\n", stats.errors);

    // The event loop no longer runs, so closing triggers no handlers and can't change the error
    // count.
    for (auto& client : clients)
        client->close();
    ::kill(server.pid, SIGTERM);
    // Waiting collects the exit status and ensures the server has finished with its data folder
    // before that is deleted.
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    std::printf("server exit                %s\n",
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "clean (0)" : "NOT clean");
    std::string cleanup = "rm -rf '" + server.dataDir + "'";
    [[maybe_unused]] const int ignored = std::system(cleanup.c_str());
    // The exit code reflects the counted errors only, not how the server ended.
    return stats.errors == 0 ? 0 : 1;
}
