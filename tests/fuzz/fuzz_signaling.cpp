// The server's message handling fed by two clients at once: registration, "connect", the relay and
// every request, over a fresh in-memory store per input. An input is lines; the first character of
// a line says who sends what, the rest is the frame:
//   a, b   a text frame from client A or B (past the frame limit it goes the oversized way, as the
//          WebSocket session sends it)
//   x, y   a binary frame from A or B
//   c, d   A or B goes away; a new client takes its place
// Other lines are skipped. The store already knows two devices (keys "key-a" → 111111111 and
// "key-b" → 222222222) and an account (token "fuzz-token", e-mail "fuzz@example.com", password
// "fuzz-password") with a group and a book entry, so short inputs reach past the checks.
// What must hold whatever comes in: every frame the server sends is a JSON object with a string
// "type", and every request (a frame parsed as an object with a "rid") gets exactly one reply.
#include "crypto.h"
#include "fake_connection.h"
#include "server_context.h"
#include "signaling_service.h"
#include "sqlite_storage.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace corvane::server;

namespace {

struct Fixture {
    std::string passwordHash;
    Fixture() {
        if (!initCrypto())
            __builtin_trap();
        passwordHash = hashPassword("fuzz-password").value();
    }
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

std::unique_ptr<ServerContext> newContext() {
    auto storage = std::make_unique<SqliteStorage>(":memory:");
    const std::int64_t now = nowMs();
    storage->insertDevice("111111111", sha256("key-a"), "A", "linux", now);
    storage->insertDevice("222222222", sha256("key-b"), "B", "macos", now);
    const std::int64_t account =
        storage->createAccount("fuzz@example.com", fixture().passwordHash, now).value();
    storage->addToken(account, sha256("fuzz-token"), now);
    const std::int64_t group = storage->createGroup(account, "Ufficio");
    BookChange change;
    change.groupId = std::optional<std::int64_t>(group);
    storage->updateBookEntry(account, "222222222", change, now);
    storage->endSession(storage->startSession(account, "222222222", "B", "password", now - 1000), now);

    ServerConfig config;
    // Small enough that the oversized path is reached by inputs of libFuzzer's usual length.
    config.limits.maxMessageBytes = 600;
    config.limits.hardMessageBytes = 2000;
    return std::make_unique<ServerContext>(std::move(config), std::move(storage), SecretBox(randomBytes(32)));
}

// Returns once everything queued on `queue` before this call has run.
void drain(WorkQueue& queue) {
    std::promise<void> done;
    queue.post([&done] { done.set_value(); });
    done.get_future().wait();
}

class Driver {
public:
    Driver() : m_context(newContext()), m_service(*m_context) {
        for (auto& client : m_clients)
            client = open();
    }

    ~Driver() {
        for (auto& client : m_clients)
            leave(client);
        settle();
        check();
    }

    void line(std::string_view line) {
        if (line.empty())
            return;
        const char op = line.front();
        const std::string_view frame = line.substr(1);
        const std::size_t which = (op == 'b' || op == 'y' || op == 'd') ? 1 : 0;
        auto& client = m_clients[which];
        switch (op) {
        case 'a':
        case 'b':
            text(client, frame);
            break;
        case 'x':
        case 'y':
            client->onStrand([&] { m_service.onBinary(client); });
            break;
        case 'c':
        case 'd':
            leave(client);
            client = open();
            break;
        default:
            return;
        }
        settle();
        // A client the server closed is gone, as its WebSocket session would report.
        for (auto& other : m_clients) {
            if (!other->isOpen()) {
                leave(other);
                other = open();
            }
        }
        settle();
    }

private:
    struct Client {
        std::shared_ptr<FakeConnection> connection;
        int requests = 0; // frames parsed as an object with a "rid"
        int frames = 0;   // text frames of any kind
    };

    std::shared_ptr<FakeConnection> open() {
        auto connection = std::make_shared<FakeConnection>(m_nextSerial++, m_context->config.limits);
        connection->onStrand([&] { m_service.onOpen(connection); });
        m_all.push_back(Client{connection, 0, 0});
        return connection;
    }

    void leave(const std::shared_ptr<FakeConnection>& connection) {
        connection->close(1000, "gone");
        connection->onStrand([&] { m_service.onClosed(connection, "gone"); });
    }

    void text(const std::shared_ptr<FakeConnection>& connection, std::string_view frame) {
        const Limits& limits = m_context->config.limits;
        if (frame.size() > limits.hardMessageBytes) {
            connection->close(1009, "too big");
            return;
        }
        // A frame parsed as an object with a "rid" is a request: it must get one reply.
        const auto parsed = nlohmann::json::parse(frame.begin(), frame.end(), nullptr, false);
        const bool request = frame.size() <= limits.maxMessageBytes && parsed.is_object() &&
                             parsed.contains("rid") &&
                             connection->state().phase != ConnectionState::Phase::refused;
        for (auto& client : m_all) {
            if (client.connection == connection) {
                client.requests += request ? 1 : 0;
                ++client.frames;
            }
        }
        connection->onStrand([&] {
            if (frame.size() > limits.maxMessageBytes)
                m_service.onOversized(connection, frame);
            else
                m_service.onText(connection, frame);
        });
    }

    // Runs what the workers and probes still owe until nothing is left.
    void settle() {
        for (;;) {
            drain(m_context->authQueue);
            drain(m_context->storageQueue);
            // A probe finds its connection alive while it is open, as the real one would.
            bool answered = false;
            for (auto& client : m_all) {
                if (client.connection->probeCount() > 0) {
                    client.connection->answerProbes(client.connection->isOpen());
                    answered = true;
                }
            }
            if (!answered && m_context->authQueue.waiting() == 0 && m_context->storageQueue.waiting() == 0)
                return;
        }
    }

    void check() const {
        for (const auto& client : m_all) {
            int replies = 0;
            for (const std::string& text : client.connection->sent()) {
                const auto message = nlohmann::json::parse(text, nullptr, false);
                if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
                    __builtin_trap();
                if (message["type"] == "reply")
                    ++replies;
            }
            // Unparsed frames may get a reply too (their rid read from the text); no frame gets two.
            if (replies < client.requests || replies > client.frames)
                __builtin_trap();
        }
    }

    std::unique_ptr<ServerContext> m_context;
    SignalingService m_service;
    std::uint64_t m_nextSerial = 1;
    std::array<std::shared_ptr<FakeConnection>, 2> m_clients;
    std::vector<Client> m_all;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fixture();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Driver driver;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        driver.line(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
