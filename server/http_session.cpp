#include "http_session.h"

#include "log.h"
#include "server_context.h"
#include "update_files.h"

namespace corvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto requestTimeout = std::chrono::seconds(15);

template <class Stream> constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

} // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream&& stream, ServerContext& context, SignalingService& service,
                                 ConnectionSlot slot, std::uint64_t serial, std::string address)
    : m_stream(std::move(stream)), m_context(context), m_service(service), m_slot(std::move(slot)),
      m_serial(serial), m_address(std::move(address)) {}

template <class Stream> void HttpSession<Stream>::run() {
    beast::get_lowest_layer(m_stream).expires_after(requestTimeout);
    if constexpr (isTls<Stream>) {
        m_stream.async_handshake(
            net::ssl::stream_base::server,
            beast::bind_front_handler(&HttpSession::onHandshake, this->shared_from_this()));
    } else {
        doRead();
    }
}

template <class Stream> void HttpSession<Stream>::onHandshake(beast::error_code ec) {
    if (ec) {
        logLine("connection " + std::to_string(m_serial) + " from " + m_address +
                ": TLS handshake failed: " + ec.message());
        return;
    }
    doRead();
}

template <class Stream> void HttpSession<Stream>::doRead() {
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    m_parser->body_limit(4 * 1024);
    beast::get_lowest_layer(m_stream).expires_after(requestTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     beast::bind_front_handler(&HttpSession::onRead, this->shared_from_this()));
}

template <class Stream> void HttpSession<Stream>::onRead(beast::error_code ec, std::size_t) {
    if (ec) {
        if (ec != http::error::end_of_stream)
            logLine("connection " + std::to_string(m_serial) + " from " + m_address +
                    ": bad HTTP request: " + ec.message());
        return;
    }
    auto request = m_parser->release();
    if (websocket::is_upgrade(request)) {
        std::make_shared<WebSocketSession<Stream>>(std::move(m_stream), m_context, m_service,
                                                   std::move(m_slot), m_serial, m_address)
            ->run(std::move(request));
        return;
    }
    respond(request);
}

template <class Stream> void HttpSession<Stream>::respond(const http::request<http::string_body>& request) {
    const bool get = request.method() == http::verb::get;
    const bool head = request.method() == http::verb::head;
    const std::string target(request.target());
    std::optional<std::string> path;
    if (get || head)
        path = updateFileFor(m_context.config.updatesDir, target);
    if (path) {
        http::file_body::value_type file;
        beast::error_code ec;
        file.open(path->c_str(), beast::file_mode::scan, ec);
        if (!ec) {
            const auto size = file.size();
            const std::string type = contentTypeFor(*path);
            logLine("connection " + std::to_string(m_serial) + " from " + m_address + ": served " + target);
            if (head) {
                auto response =
                    std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
                response->set(http::field::content_type, type);
                response->content_length(size);
                response->keep_alive(false);
                write(std::move(response));
            } else {
                auto response = std::make_shared<http::response<http::file_body>>(
                    std::piecewise_construct, std::make_tuple(std::move(file)),
                    std::make_tuple(http::status::ok, request.version()));
                response->set(http::field::content_type, type);
                response->content_length(size);
                response->keep_alive(false);
                write(std::move(response));
            }
            return;
        }
    }
    logLine("connection " + std::to_string(m_serial) + " from " + m_address + ": 404 for " +
            std::string(request.method_string()) + " " + target.substr(0, 200));
    auto response =
        std::make_shared<http::response<http::string_body>>(http::status::not_found, request.version());
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Not found\n";
    response->prepare_payload();
    response->keep_alive(false);
    write(std::move(response));
}

template <class Stream>
template <class Response>
void HttpSession<Stream>::write(std::shared_ptr<Response> response) {
    response->set(http::field::server, "corvane-server");
    beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(60));
    http::async_write(
        m_stream, *response,
        [self = this->shared_from_this(), response](beast::error_code, std::size_t) { self->finish(); });
}

template <class Stream> void HttpSession<Stream>::finish() {
    if constexpr (isTls<Stream>) {
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
        m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
        beast::error_code ignored;
        m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    }
}

template class HttpSession<beast::tcp_stream>;
template class HttpSession<TlsStream>;

} // namespace corvane::server
