#include "websocket_session.h"

#include "log.h"
#include "server_context.h"
#include "signaling_service.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// A read buffer that grew past this for one large frame is given back once the frame is handled, so
// that an idle connection keeps only a small one.
constexpr std::size_t keptReadBuffer = 16 * 1024;

} // namespace

template <class Stream>
WebSocketSession<Stream>::WebSocketSession(Stream&& stream, ServerContext& context, SignalingService& service,
                                           Admission::Ticket ticket, std::uint64_t serial,
                                           std::string address)
    : Connection(serial, std::move(address), context.config.limits), m_ws(std::move(stream)),
      m_context(context), m_service(service), m_ticket(std::move(ticket)), m_helloTimer(m_ws.get_executor()),
      m_writeTimer(m_ws.get_executor()) {}

template <class Stream> WebSocketSession<Stream>::~WebSocketSession() {
    removeQueued(m_queuedBytes);
}

template <class Stream> void WebSocketSession<Stream>::addQueued(std::size_t bytes) {
    m_queuedBytes += bytes;
    m_context.queuedBytes += bytes;
}

template <class Stream> void WebSocketSession<Stream>::removeQueued(std::size_t bytes) {
    m_queuedBytes -= bytes;
    m_context.queuedBytes -= bytes;
}

template <class Stream> std::shared_ptr<WebSocketSession<Stream>> WebSocketSession<Stream>::self() {
    return std::static_pointer_cast<WebSocketSession>(shared_from_this());
}

template <class Stream> void WebSocketSession<Stream>::run(http::request<http::string_body> request) {
    const Limits& limits = m_context.config.limits;
    // The WebSocket layer keeps its own timers; the TCP one would cut long idle sessions.
    beast::get_lowest_layer(m_ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    // Pings after half the idle time; a client that answers nothing in the whole time is gone.
    timeouts.idle_timeout = limits.idleTimeout;
    timeouts.keep_alive_pings = true;
    m_ws.set_option(timeouts);
    m_ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "corvane-server"); }));
    m_ws.read_message_max(limits.hardMessageBytes);
    m_ws.auto_fragment(false);
    // The stream owns the callback and this object owns the stream, so `this` outlives it.
    m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong)
            onPong(payload);
    });
    // The hello deadline counts from the accepted socket, TLS and upgrade included.
    m_helloTimer.expires_at(m_ticket.acceptedAt() + limits.helloTimeout);
    m_helloTimer.async_wait([self = self()](beast::error_code ec) {
        if (ec || self->m_ended)
            return;
        logLimited("hello:" + self->address(), "connection " + std::to_string(self->serial()) + " from " +
                                                   self->address() + " sent no hello in time; closing it");
        beast::error_code ignored;
        beast::get_lowest_layer(self->m_ws).socket().close(ignored);
    });
    m_ws.async_accept(request, beast::bind_front_handler(&WebSocketSession::onAccept, self()));
}

template <class Stream> void WebSocketSession<Stream>::helloReceived() {
    m_helloTimer.cancel();
}

template <class Stream> void WebSocketSession<Stream>::registered() {
    m_ticket.registered();
}

template <class Stream> void WebSocketSession<Stream>::onAccept(beast::error_code ec) {
    if (ec) {
        m_helloTimer.cancel();
        logLimited("handshake:" + address(), "connection " + std::to_string(serial()) + " from " + address() +
                                                 ": WebSocket handshake failed: " + ec.message());
        return;
    }
    m_open = true;
    m_service.onOpen(shared_from_this());
    doRead();
}

template <class Stream> void WebSocketSession<Stream>::doRead() {
    m_ws.async_read(m_buffer, beast::bind_front_handler(&WebSocketSession::onRead, self()));
}

template <class Stream> void WebSocketSession<Stream>::onRead(beast::error_code ec, std::size_t bytes) {
    if (ec) {
        if (ec == websocket::error::closed)
            shutDown("closed by the client (code " + std::to_string(m_ws.reason().code) + ")");
        else if (ec == websocket::error::message_too_big)
            shutDown("frame over the hard size limit");
        else
            shutDown(ec.message());
        return;
    }
    const auto self = shared_from_this();
    if (!m_ws.got_text()) {
        m_buffer.consume(bytes);
        m_service.onBinary(self);
    } else {
        const auto data = m_buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (bytes > m_context.config.limits.maxMessageBytes)
            m_service.onOversized(self, text);
        else
            m_service.onText(self, text);
        m_buffer.consume(bytes);
    }
    if (m_buffer.capacity() > keptReadBuffer)
        m_buffer.shrink_to_fit();
    if (!m_ended)
        doRead();
}

template <class Stream> void WebSocketSession<Stream>::send(std::string text) {
    net::dispatch(m_ws.get_executor(), [self = self(), text = std::move(text)]() mutable {
        self->enqueue(Outgoing{Outgoing::Kind::text, std::move(text), 0});
    });
}

template <class Stream> void WebSocketSession<Stream>::close(std::uint16_t code, std::string reason) {
    net::dispatch(m_ws.get_executor(), [self = self(), code, reason = std::move(reason)]() mutable {
        if (self->m_ended || self->m_closing)
            return;
        self->enqueue(Outgoing{Outgoing::Kind::close, std::move(reason), code});
        self->m_closing = true;
    });
}

template <class Stream> void WebSocketSession<Stream>::dispatch(std::function<void()> work) {
    net::dispatch(m_ws.get_executor(), [self = self(), work = std::move(work)] { work(); });
}

template <class Stream>
void WebSocketSession<Stream>::probe(std::chrono::milliseconds timeout, std::function<void(bool)> done) {
    net::dispatch(m_ws.get_executor(), [self = self(), timeout, done = std::move(done)]() mutable {
        if (self->m_ended || self->m_closing || !self->m_open) {
            done(false);
            return;
        }
        const std::string payload = "probe-" + std::to_string(++self->m_probeCounter);
        auto timer = std::make_shared<net::steady_timer>(self->m_ws.get_executor());
        timer->expires_after(timeout);
        timer->async_wait([self, payload](beast::error_code ec) {
            if (!ec)
                self->finishProbe(payload, false);
        });
        self->m_probes.push_back(PendingProbe{payload, std::move(done), timer});
        self->enqueue(Outgoing{Outgoing::Kind::ping, payload, 0});
    });
}

template <class Stream> void WebSocketSession<Stream>::onPong(beast::string_view payload) {
    finishProbe(std::string(payload), true);
}

template <class Stream> void WebSocketSession<Stream>::finishProbe(const std::string& payload, bool alive) {
    for (auto it = m_probes.begin(); it != m_probes.end(); ++it) {
        if (it->payload != payload)
            continue;
        PendingProbe probe = std::move(*it);
        m_probes.erase(it);
        probe.timer->cancel();
        probe.done(alive);
        return;
    }
}

template <class Stream> void WebSocketSession<Stream>::enqueue(Outgoing item) {
    if (m_ended || m_dropped || (m_closing && item.kind != Outgoing::Kind::close))
        return;
    const std::size_t size = item.payload.size();
    if (m_queuedBytes + size > m_context.queueCap) {
        // A client that does not read would make the server hold its messages without end.
        dropSlowClient("does not read its messages");
        return;
    }
    // Under the budget of all connections together, a client that is behind gets nothing more; one
    // whose queue is empty always gets its message, so a reading client is never the one dropped.
    if (!m_queue.empty() &&
        m_context.queuedBytes.load() + size > m_context.config.limits.maxTotalQueuedBytes) {
        dropSlowClient("is behind while the server holds too much for its clients");
        return;
    }
    addQueued(size);
    m_queue.push_back(std::move(item));
    if (!m_writing)
        doWrite();
}

template <class Stream> void WebSocketSession<Stream>::dropSlowClient(const std::string& why) {
    logLimited("slow:" + address(), "connection " + std::to_string(serial()) + " " + why + "; dropping it");
    m_dropped = true;
    if (!m_writing) {
        removeQueued(m_queuedBytes);
        m_queue.clear();
    }
    // The frame being written stays in the queue until its write ends: the write still reads it.
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().close(ignored);
}

// One watchdog per connection instead of a timer set and cancelled for every frame: it wakes at the
// deadline of the write that armed it, and then either drops a client whose current write is older
// than the limit or sleeps until the current write's own deadline. An idle connection has none.
template <class Stream> void WebSocketSession<Stream>::startWriteDeadline() {
    m_writeStartedAt = std::chrono::steady_clock::now();
    if (!m_watchdogArmed)
        armWriteWatchdog(m_writeStartedAt + m_context.config.limits.writeTimeout);
}

template <class Stream>
void WebSocketSession<Stream>::armWriteWatchdog(std::chrono::steady_clock::time_point at) {
    m_watchdogArmed = true;
    m_writeTimer.expires_at(at);
    m_writeTimer.async_wait([self = self()](beast::error_code ec) {
        self->m_watchdogArmed = false;
        if (ec || !self->m_writing || self->m_ended)
            return;
        const auto timeout = self->m_context.config.limits.writeTimeout;
        const auto deadline = self->m_writeStartedAt + timeout;
        if (std::chrono::steady_clock::now() < deadline) {
            self->armWriteWatchdog(deadline);
            return;
        }
        self->dropSlowClient("took no data for " + std::to_string(timeout.count()) + " s");
    });
}

template <class Stream> void WebSocketSession<Stream>::doWrite() {
    if (m_queue.empty() || m_ended || m_dropped) {
        m_writing = false;
        return;
    }
    m_writing = true;
    startWriteDeadline();
    Outgoing& item = m_queue.front();
    auto handler = beast::bind_front_handler(&WebSocketSession::onWrite, self());
    switch (item.kind) {
    case Outgoing::Kind::text:
        m_ws.text(true);
        m_ws.async_write(
            net::buffer(item.payload),
            [handler = std::move(handler)](beast::error_code ec, std::size_t) mutable { handler(ec); });
        break;
    case Outgoing::Kind::ping:
        m_ws.async_ping(websocket::ping_data(item.payload.c_str()), std::move(handler));
        break;
    case Outgoing::Kind::close:
        m_ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(item.code), item.payload),
                         std::move(handler));
        break;
    }
}

template <class Stream> void WebSocketSession<Stream>::onWrite(beast::error_code ec) {
    m_writing = false;
    if (!m_queue.empty()) {
        removeQueued(m_queue.front().payload.size());
        m_queue.pop_front();
    }
    if (ec || m_dropped) {
        // The read side sees the failure too and ends the session.
        removeQueued(m_queuedBytes);
        m_queue.clear();
        return;
    }
    doWrite();
}

template <class Stream> void WebSocketSession<Stream>::shutDown(const std::string& reason) {
    if (m_ended)
        return;
    m_ended = true;
    m_helloTimer.cancel();
    m_writeTimer.cancel();
    const bool wasOpen = m_open.exchange(false);
    auto probes = std::move(m_probes);
    m_probes.clear();
    for (auto& probe : probes) {
        probe.timer->cancel();
        probe.done(false);
    }
    if (wasOpen)
        m_service.onClosed(shared_from_this(), reason);
}

template class WebSocketSession<beast::tcp_stream>;
template class WebSocketSession<beast::ssl_stream<beast::tcp_stream>>;

} // namespace corvane::server
