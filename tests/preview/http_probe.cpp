/*
 * Makes blocking HTTP/1.1 requests to a server on the loopback address, in two ways. httpRequest
 * reads the complete reply before it returns, while HeldStream stops after the response header and
 * leaves the body unread until readToEnd drains it or close drops the connection. Both take only
 * port and path from the URL and build the request through the same helpers, so the host written
 * in the URL has no effect on where they connect.
 */
#include "http_probe.h"

#include <QUrl>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace ondrel::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Set on both parsers in place of Beast's much smaller default, which would fail large bodies.
constexpr std::uint64_t bodyLimit = 256ull * 1024 * 1024;

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::pair<std::uint16_t, std::string> split(const QString &url)
{
    const QUrl parsed(url);
    QString target = parsed.path(QUrl::FullyEncoded);
    if (target.isEmpty()) target = QStringLiteral("/");
    return {static_cast<std::uint16_t>(parsed.port()), target.toStdString()};
}

http::request<http::empty_body> requestOf(const std::string &method, const std::string &target,
                                          const HeaderList &headers)
{
    http::request<http::empty_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    // set replaces a field of the same name, so a caller's Host wins over the one above.
    for (const auto &[name, value] : headers)
        request.set(name, value);
    return request;
}

} // namespace

// The name must already be in lower case, as httpRequest stores its keys that way; an absent
// header gives an empty string.
std::string HttpReply::header(const std::string &lowerName) const
{
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

HttpReply httpRequest(const QString &url, const std::string &method, const HeaderList &headers)
{
    HttpReply reply;
    const auto [port, target] = split(url);
    net::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({net::ip::address_v4::loopback(), port}, ec);
    if (ec) {
        reply.aborted = true;
        return reply;
    }
    http::write(socket, requestOf(method, target, headers), ec);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    // A HEAD reply may announce a Content-Length but carries no body; without this the read would
    // wait for one.
    if (method == "HEAD") parser.skip(true);
    http::read(socket, buffer, parser, ec);
    if (ec) {
        reply.aborted = true;
        return reply;
    }
    const auto &response = parser.get();
    reply.status = static_cast<int>(response.result_int());
    for (const auto &field : response)
        reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    reply.body = QByteArray(response.body().data(), static_cast<qsizetype>(response.body().size()));
    return reply;
}

class HeldStream::Connection
{
public:
    // Declared before the socket, which is built on it and must be destroyed first.
    net::io_context io;
    tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
};

// On failure the constructor returns early and responseStatus keeps its initial value.
HeldStream::HeldStream(const QString &url, const HeaderList &headers) : connection(std::make_unique<Connection>())
{
    const auto [port, target] = split(url);
    boost::system::error_code ec;
    connection->socket.connect({net::ip::address_v4::loopback(), port}, ec);
    if (ec) return;
    http::write(connection->socket, requestOf("GET", target, headers), ec);
    if (ec) return;
    connection->parser.body_limit(bodyLimit);
    http::read_header(connection->socket, connection->buffer, connection->parser, ec);
    if (!ec) responseStatus = static_cast<int>(connection->parser.get().result_int());
}

HeldStream::~HeldStream() = default;

bool HeldStream::readToEnd(std::size_t expectedBytes)
{
    std::vector<char> chunk(1 << 20);
    std::size_t received = 0;
    boost::system::error_code ec;
    while (!connection->parser.is_done()) {
        connection->parser.get().body().data = chunk.data();
        connection->parser.get().body().size = chunk.size();
        http::read(connection->socket, connection->buffer, connection->parser, ec);
        // A full chunk is reported as need_buffer, which only means another round is due. A body
        // of 2.5 MiB takes three: 1 MiB, 1 MiB, then 0.5 MiB with half the chunk left over.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return false;
        received += chunk.size() - connection->parser.get().body().size;
    }
    return received == expectedBytes;
}

void HeldStream::close()
{
    boost::system::error_code ignored;
    connection->socket.close(ignored);
}

} // namespace ondrel::testing
