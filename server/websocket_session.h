#pragma once

#include "admission.h"
#include "connection.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace corvane::server {

class SignalingService;
struct ServerContext;

// One WebSocket client over `Stream` (a TCP stream, or TLS over one). Its handlers run on the
// socket's strand; outgoing frames wait in a queue and are written one at a time.
template <class Stream> class WebSocketSession final : public Connection {
public:
    WebSocketSession(Stream&& stream, ServerContext& context, SignalingService& service,
                     Admission::Ticket ticket, std::uint64_t serial, std::string address);
    ~WebSocketSession() override;

    // Completes the upgrade that `request` asked for.
    void run(boost::beast::http::request<boost::beast::http::string_body> request);

    void send(std::string text) override;
    void close(std::uint16_t code, std::string reason) override;
    void probe(std::chrono::milliseconds timeout, std::function<void(bool alive)> done) override;
    void dispatch(std::function<void()> work) override;
    void helloReceived() override;
    void registered() override;

private:
    struct Outgoing {
        enum class Kind { text, ping, close } kind = Kind::text;
        std::string payload;
        std::uint16_t code = 0;
    };
    struct PendingProbe {
        std::string payload;
        std::function<void(bool)> done;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    std::shared_ptr<WebSocketSession> self();
    void onAccept(boost::beast::error_code ec);
    void doRead();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void enqueue(Outgoing item);
    void doWrite();
    void onWrite(boost::beast::error_code ec);
    void onPong(boost::beast::string_view payload);
    void finishProbe(const std::string& payload, bool alive);
    void shutDown(const std::string& reason);
    // The client cannot take what it is sent: drop it, keeping the frame being written until the
    // write has ended.
    void dropSlowClient(const std::string& why);
    void addQueued(std::size_t bytes);
    void removeQueued(std::size_t bytes);
    void startWriteDeadline();
    void armWriteWatchdog(std::chrono::steady_clock::time_point at);

    boost::beast::websocket::stream<Stream> m_ws;
    ServerContext& m_context;
    SignalingService& m_service;
    Admission::Ticket m_ticket;
    boost::beast::flat_buffer m_buffer;
    std::deque<Outgoing> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;
    bool m_closing = false;
    bool m_ended = false;
    bool m_dropped = false;
    boost::asio::steady_timer m_helloTimer;
    boost::asio::steady_timer m_writeTimer;
    std::chrono::steady_clock::time_point m_writeStartedAt{};
    bool m_watchdogArmed = false;
    std::uint64_t m_probeCounter = 0;
    std::vector<PendingProbe> m_probes;
};

using PlainWebSocketSession = WebSocketSession<boost::beast::tcp_stream>;
using TlsWebSocketSession = WebSocketSession<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

} // namespace corvane::server
