/*
 * Answers one HTTP request on an accepted connection, plain or TLS, or turns the connection into a
 * WebSocket. Control runs from run through the handshake, if there is one, to doRead and onRead,
 * which either moves the stream and ticket into a WebSocketSession or calls respond; replies go
 * out through write or writeFile and end in finish. One operation is outstanding at a time and its
 * handler holds a shared_ptr to the session, so returning without starting another is how a
 * session lets go of its connection. For the same reason a shared_ptr must own the session before
 * run is called.
 */
#include "http_session.h"

#include "log.h"
#include "server_context.h"
#include "static_files.h"
#include "update_files.h"

namespace corvane::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Selects branches at compile time, because async_handshake and async_shutdown do not exist on a
// bare tcp_stream and a run-time test would not compile.
template <class Stream> constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

} // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream&& stream, ServerContext& context, SignalingService& service,
                                 Admission::Ticket ticket, std::uint64_t serial, std::string address)
    : m_stream(std::move(stream)), m_context(context), m_service(service), m_ticket(std::move(ticket)),
      m_serial(serial), m_address(std::move(address)) {}

// The deadline is counted from acceptance and is not renewed before the request has been read, so
// a client that trickles single bytes gains no extra time.
template <class Stream> void HttpSession<Stream>::run() {
    // The TLS handshake and the first request fall under the hello deadline.
    beast::get_lowest_layer(m_stream).expires_at(m_ticket.acceptedAt() +
                                                 m_context.config.limits.helloTimeout);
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
        // The first argument joins the kind of event and the address but leaves out the serial, so
        // it is the same for all connections from one address.
        logLimited("tls:" + m_address, "connection " + std::to_string(m_serial) + " from " + m_address +
                                           ": TLS handshake failed: " + ec.message());
        return;
    }
    doRead();
}

template <class Stream> void HttpSession<Stream>::doRead() {
    // A parser reads a single message, and its limits must be in place before the read starts. A
    // header over 16 KiB or a body over 4 KiB fails the read, and onRead then drops the connection
    // without a reply.
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    m_parser->body_limit(4 * 1024);
    http::async_read(m_stream, m_buffer, *m_parser,
                     beast::bind_front_handler(&HttpSession::onRead, this->shared_from_this()));
}

template <class Stream> void HttpSession<Stream>::onRead(beast::error_code ec, std::size_t) {
    if (ec) {
        // end_of_stream means the client closed without beginning a request, which is ordinary and
        // not logged.
        if (ec != http::error::end_of_stream)
            logLimited("http:" + m_address, "connection " + std::to_string(m_serial) + " from " + m_address +
                                                ": bad HTTP request: " + ec.message());
        return;
    }
    auto request = m_parser->release();
    // After this hand-over m_stream and m_ticket are moved from, so the session must not touch
    // them again and returns at once.
    if (websocket::is_upgrade(request)) {
        std::make_shared<WebSocketSession<Stream>>(std::move(m_stream), m_context, m_service,
                                                   std::move(m_ticket), m_serial, m_address)
            ->run(std::move(request));
        return;
    }
    respond(request);
}

template <class Stream> void HttpSession<Stream>::respond(const http::request<http::string_body>& request) {
    const bool get = request.method() == http::verb::get;
    const bool head = request.method() == http::verb::head;
    const std::string target(request.target());
    // The trailing slash matters: "/updates" and "/updatesX" are looked up as web pages. A name
    // not found under "/updates/" goes straight to the 404, without a try in webDir.
    if ((get || head) && target.rfind("/updates/", 0) == 0) {
        if (const auto path = updateFileFor(m_context.config.updatesDir, target);
            path && serveFile(request, *path, contentTypeFor(*path), {}))
            return;
    } else if (get || head) {
        if (const auto page = staticFileFor(m_context.config.webDir, target)) {
            // A matching tag is answered before the file is opened. The 304 has no body but
            // carries the same page headers as the full answer.
            if (etagMatches(request[http::field::if_none_match], page->etag)) {
                auto response = std::make_shared<http::response<http::empty_body>>(http::status::not_modified,
                                                                                   request.version());
                setPageHeaders(*response, page->etag);
                response->keep_alive(false);
                write(std::move(response));
                return;
            }
            if (serveFile(request, page->path, page->contentType, page->etag))
                return;
        }
    }
    // Reached by other methods, unknown paths and files that could not be opened. The target is
    // cut to 200 characters, since the header limit would let through one of many thousands.
    logLimited("404:" + m_address, "connection " + std::to_string(m_serial) + " from " + m_address +
                                       ": 404 for " + std::string(request.method_string()) + " " +
                                       target.substr(0, 200));
    auto response =
        std::make_shared<http::response<http::string_body>>(http::status::not_found, request.version());
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Not found\n";
    // Derives Content-Length from the body, here 10 bytes, so it has to come after the body is
    // set.
    response->prepare_payload();
    response->keep_alive(false);
    write(std::move(response));
}

template <class Stream>
template <class Response>
void HttpSession<Stream>::setPageHeaders(Response& response, const std::string& etag) {
    response.set(http::field::etag, etag);
    // no-cache lets a browser keep its copy but makes it ask again before each use, which is what
    // leads to the 304 in respond.
    response.set(http::field::cache_control, "no-cache");
    response.set("Content-Security-Policy", contentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
}

template <class Stream>
bool HttpSession<Stream>::serveFile(const http::request<http::string_body>& request, const std::string& path,
                                    const std::string& type, const std::string& pageEtag) {
    http::file_body::value_type file;
    beast::error_code ec;
    // The file is opened before any response exists, so on failure nothing has been sent and the
    // caller can still answer 404.
    file.open(path.c_str(), beast::file_mode::scan, ec);
    if (ec)
        return false;
    // Read now because the GET branch moves file into its response.
    const auto size = file.size();
    logLimited("served:" + m_address, "connection " + std::to_string(m_serial) + " from " + m_address +
                                          ": served " + std::string(request.target()));
    if (request.method() == http::verb::head) {
        auto response =
            std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
        response->set(http::field::content_type, type);
        if (!pageEtag.empty())
            setPageHeaders(*response, pageEtag);
        // The length is set by hand so that HEAD reports the file's size; one derived from the
        // empty body would not.
        response->content_length(size);
        response->keep_alive(false);
        write(std::move(response));
    } else {
        // The open file can only be moved, so the response is built in place: the first tuple
        // makes the body, the second the status line.
        auto response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(file)),
            std::make_tuple(http::status::ok, request.version()));
        response->set(http::field::content_type, type);
        if (!pageEtag.empty())
            setPageHeaders(*response, pageEtag);
        response->content_length(size);
        response->keep_alive(false);
        writeFile(std::move(response));
    }
    return true;
}

template <class Stream>
template <class Response>
void HttpSession<Stream>::write(std::shared_ptr<Response> response) {
    response->set(http::field::server, "corvane-server");
    beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(60));
    // async_write keeps only a reference to the message, so the handler holds response until the
    // write is over. finish follows on success and failure alike, and the 60 seconds cover the
    // whole reply.
    http::async_write(
        m_stream, *response,
        [self = this->shared_from_this(), response](beast::error_code, std::size_t) { self->finish(); });
}

template <class Stream>
void HttpSession<Stream>::writeFile(std::shared_ptr<http::response<http::file_body>> response) {
    response->set(http::field::server, "corvane-server");
    writeFilePiece(response, std::make_shared<http::response_serializer<http::file_body>>(*response));
}

template <class Stream>
void HttpSession<Stream>::writeFilePiece(
    std::shared_ptr<http::response<http::file_body>> response,
    std::shared_ptr<http::response_serializer<http::file_body>> serializer) {
    beast::get_lowest_layer(m_stream).expires_after(m_context.config.limits.downloadIdleTimeout);
    // The serializer remembers how far the file has got and refers to response, so both travel
    // from piece to piece in the handler. An error, an expired deadline included, ends the chain
    // without finish.
    http::async_write_some(
        m_stream, *serializer,
        [self = this->shared_from_this(), response, serializer](beast::error_code ec, std::size_t) {
            if (ec) {
                logLimited("download:" + self->m_address, "connection " + std::to_string(self->m_serial) +
                                                              " from " + self->m_address +
                                                              ": download ended: " + ec.message());
                return;
            }
            if (serializer->is_done())
                self->finish();
            else
                self->writeFilePiece(response, serializer);
        });
}

// TLS gets five seconds to exchange closing messages. Plain TCP only ends the sending side, so
// data already queued still goes out; errors do not matter, as the client may be gone.
template <class Stream> void HttpSession<Stream>::finish() {
    if constexpr (isTls<Stream>) {
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
        m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
        beast::error_code ignored;
        m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    }
}

// The template bodies are in a .cpp file, so other translation units can link only against the
// stream types instantiated here.
template class HttpSession<beast::tcp_stream>;
template class HttpSession<TlsStream>;

} // namespace corvane::server
