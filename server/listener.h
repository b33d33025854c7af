#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <memory>
#include <string>

namespace corvane::server {

class SignalingService;
struct ServerContext;

// Accepts TCP connections and hands each, on a strand of its own, to an HTTP session (TLS when a
// context is given).
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
             ServerContext& context, SignalingService& service);

    // Binds with SO_REUSEADDR so that a restarted server gets its port back at once.
    bool open(const boost::asio::ip::tcp::endpoint& endpoint, std::string& error);
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    void run();
    void stop();

private:
    void doAccept();
    void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& m_io;
    std::shared_ptr<boost::asio::ssl::context> m_tls;
    ServerContext& m_context;
    SignalingService& m_service;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retry;
};

} // namespace corvane::server
