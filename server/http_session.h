#pragma once

#include "admission.h"
#include "websocket_session.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>

namespace corvane::server {

class SignalingService;
struct ServerContext;

// The first request on a new connection (after the TLS handshake, for TLS): a WebSocket upgrade
// becomes a WebSocketSession; GET /updates/<name> is answered with the file, any other GET with the
// web page's file (static_files); anything else is a 404.
template <class Stream> class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Stream&& stream, ServerContext& context, SignalingService& service, Admission::Ticket ticket,
                std::uint64_t serial, std::string address);
    void run();

private:
    void onHandshake(boost::beast::error_code ec);
    void doRead();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void respond(const boost::beast::http::request<boost::beast::http::string_body>& request);
    // False when the file cannot be opened (the caller answers 404). A page file carries its ETag
    // and the page's security headers.
    bool serveFile(const boost::beast::http::request<boost::beast::http::string_body>& request,
                   const std::string& path, const std::string& type, const std::string& pageEtag);
    template <class Response> static void setPageHeaders(Response& response, const std::string& etag);
    template <class Response> void write(std::shared_ptr<Response> response);
    // Writes a file piece by piece; the deadline is renewed by every piece the client takes, so a
    // slow download goes on as long as it moves.
    void writeFile(std::shared_ptr<boost::beast::http::response<boost::beast::http::file_body>> response);
    void writeFilePiece(
        std::shared_ptr<boost::beast::http::response<boost::beast::http::file_body>> response,
        std::shared_ptr<boost::beast::http::response_serializer<boost::beast::http::file_body>> serializer);
    void finish();

    Stream m_stream;
    ServerContext& m_context;
    SignalingService& m_service;
    Admission::Ticket m_ticket;
    std::uint64_t m_serial;
    std::string m_address;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
};

} // namespace corvane::server
