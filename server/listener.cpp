/*
 * Runs the accept loop: one accept is pending at a time, and its handler starts an HTTP session,
 * refuses the socket or waits on a timer before accepting again. open must succeed before run,
 * because a loop on a closed acceptor ends at its first handler. The acceptor and the retry timer
 * share one strand, where stop closes them too. Pending handlers keep the listener alive through
 * shared_from_this, so a shared_ptr must own it before run or stop.
 */
#include "listener.h"

#include "http_session.h"
#include "log.h"
#include "server_context.h"

#include <boost/asio/strand.hpp>

namespace corvane::server {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(net::io_context& io, std::shared_ptr<net::ssl::context> tls, ServerContext& context,
                   SignalingService& service)
    : m_io(io), m_tls(std::move(tls)), m_context(context), m_service(service),
      m_acceptor(net::make_strand(io)), m_retry(m_acceptor.get_executor()) {}

// Each step runs only when the previous one succeeded, so `ec` still holds the first failure when
// the message is built.
bool Listener::open(const tcp::endpoint& endpoint, std::string& error) {
    beast::error_code ec;
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
                ": " + ec.message();
        return false;
    }
    return true;
}

// After open with port 0 this tells the port the system chose; on failure it returns a default
// endpoint instead of throwing.
tcp::endpoint Listener::localEndpoint() const {
    beast::error_code ec;
    return m_acceptor.local_endpoint(ec);
}

void Listener::run() {
    doAccept();
}

void Listener::stop() {
    // Acceptor and timer are not thread-safe, so a call from another thread has to hop to their
    // strand.
    net::dispatch(m_acceptor.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->m_retry.cancel();
        self->m_acceptor.close(ignored);
    });
}

void Listener::doAccept() {
    m_acceptor.async_accept(net::make_strand(m_io),
                            beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
    // A handler already queued when stop ran may carry success, so the closed acceptor is checked
    // as well as the abort code.
    if (ec == net::error::operation_aborted || !m_acceptor.is_open())
        return;
    if (ec) {
        // Out of descriptors or memory: wait a moment instead of spinning on the error.
        logLimited("accept", "accept failed: " + ec.message());
        m_retry.expires_after(std::chrono::milliseconds(100));
        m_retry.async_wait([self = shared_from_this()](beast::error_code wait) {
            if (!wait)
                self->doAccept();
        });
        return;
    }
    beast::error_code endpointError;
    // A peer that has already left yields no endpoint; such sockets all share the admission key
    // "unknown".
    const auto remote = socket.remote_endpoint(endpointError);
    const std::string address = endpointError ? std::string("unknown") : remote.address().to_string();
    const std::string key = endpointError ? address : addressKey(remote.address());
    Admission::Refusal why = Admission::Refusal::none;
    auto ticket = m_context.admission.admit(key, why);
    if (!ticket) {
        const Limits& limits = m_context.config.limits;
        switch (why) {
        case Admission::Refusal::total:
            logLimited("limit:total", "connection limit of " + std::to_string(limits.maxConnections) +
                                          " reached; refusing new connections");
            break;
        case Admission::Refusal::perAddress:
            // Keyed by address, so that one busy client uses up only its own allowance of log
            // lines.
            logLimited("limit:" + key,
                       "connection limit of " + std::to_string(limits.maxConnectionsPerAddress) +
                           " per address reached for " + address + "; refusing its new connections");
            break;
        case Admission::Refusal::unregistered:
            logLimited("limit:unregistered",
                       std::to_string(limits.maxUnregisteredConnections) +
                           " connections are not registered yet; refusing new connections");
            break;
        case Admission::Refusal::none:
            break;
        }
        beast::error_code ignored;
        socket.close(ignored);
        doAccept();
        return;
    }
    socket.set_option(tcp::no_delay(true), endpointError);
    const std::uint64_t serial = m_context.nextSerial++;
    // The shared_ptr made here is gone once run() returns: the session lives on only through what
    // run() itself keeps.
    if (m_tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *m_tls);
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            std::move(stream), m_context, m_service, std::move(*ticket), serial, address)
            ->run();
    } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), m_context,
                                                         m_service, std::move(*ticket), serial, address)
            ->run();
    }
    doAccept();
}

} // namespace corvane::server
