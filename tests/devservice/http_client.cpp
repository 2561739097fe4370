/*
 * Carries out one blocking HTTP/1.1 exchange per call and hands the reply back as plain status,
 * headers and body. The verb helpers funnel into request(), which adds the origin prefix and the
 * bearer token and passes on to the static send(). That one splits the address, connects in plain
 * or TLS mode and leaves the message itself to exchange(). HTTP error statuses come back as
 * ordinary results, for the caller to judge. rawExchange() goes around this path and writes the
 * caller's bytes directly.
 */
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ondrel::dev::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

struct Url
{
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

Url parseUrl(const std::string &url)
{
    Url u;
    std::string rest;
    if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("https://", 0) == 0) {
        u.tls = true;
        rest = url.substr(8);
    } else {
        throw std::invalid_argument("not an http(s) URL: " + url);
    }
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    // An address that ends after the authority still needs a target for the request line, hence
    // "/".
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    const auto colon = authority.rfind(':');
    // Without a colon, npos makes substr() take the whole authority as the host, and the scheme
    // picks the port.
    u.host = authority.substr(0, colon);
    u.port = colon == std::string::npos ? (u.tls ? "443" : "80") : authority.substr(colon + 1);
    return u;
}

// A template, so that the plain socket and the TLS stream share one code path; the stream must
// already be connected.
template <class Stream>
HttpResult exchange(Stream &stream, const std::string &method, const Url &url, const std::string &body,
                    const std::map<std::string, std::string> &headers)
{
    http::request<http::string_body> req{http::string_to_verb(method), url.target, 11};
    // Set ahead of the caller's headers: set() replaces a field of the same name, so a Host passed
    // in wins.
    req.set(http::field::host, url.host + ":" + url.port);
    for (const auto &[name, value] : headers)
        req.set(name, value);
    req.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for response bodies is far smaller; a reply above 256 MiB makes the
    // read throw.
    parser.body_limit(256 * 1024 * 1024);
    http::read(stream, buffer, parser);
    const auto &res = parser.get();
    HttpResult result;
    result.status = static_cast<int>(res.result_int());
    for (const auto &field : res) {
        std::string name(field.name_string());
        // Lower-casing lets header() find a name however the server spelled it. When a field
        // repeats, the last value stays.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        result.headers[name] = std::string(field.value());
    }
    result.body = res.body();
    return result;
}

} // namespace

// Throws a parse error when the body is not JSON, an empty body included.
Json HttpResult::json() const
{
    return Json::parse(body);
}

std::string HttpResult::header(const std::string &lowerName) const
{
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Never throws on a body that is not JSON, which comes back unchanged. {"detail":"x"} gives x,
// {"detail":{"message":"m"}} gives m, and {"detail":[1]} gives the dumped text [1].
std::string HttpResult::detailText() const
{
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("detail")) return body;
    const Json &detail = parsed["detail"];
    if (detail.is_string()) return detail.get<std::string>();
    if (detail.is_object() && detail.contains("message")) return detail["message"].get<std::string>();
    return detail.dump();
}

HttpClient::HttpClient(std::string o) : origin(std::move(o)) {}

HttpResult HttpClient::get(const std::string &path) const
{
    return request("GET", path, {}, {});
}

HttpResult HttpClient::post(const std::string &path, const Json &body) const
{
    return request("POST", path, body.dump(), {{"Content-Type", "application/json"}});
}

HttpResult HttpClient::patch(const std::string &path, const Json &body) const
{
    return request("PATCH", path, body.dump(), {{"Content-Type", "application/json"}});
}

HttpResult HttpClient::put(const std::string &path, const std::string &bytes) const
{
    return request("PUT", path, bytes, {{"Content-Type", "application/octet-stream"}});
}

HttpResult HttpClient::request(const std::string &method, const std::string &path, const std::string &body,
                               const std::map<std::string, std::string> &headers) const
{
    std::map<std::string, std::string> all = headers;
    // emplace() leaves an Authorization entry from the caller in place, so a test can send its
    // own.
    if (!bearer.empty()) all.emplace("Authorization", "Bearer " + bearer);
    return send(method, origin + path, body, all);
}

HttpResult HttpClient::send(const std::string &method, const std::string &url, const std::string &body,
                            const std::map<std::string, std::string> &headers, bool verifyPeer)
{
    const Url u = parseUrl(url);
    net::io_context io;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(u.host, u.port);
    if (!u.tls) {
        tcp::socket socket(io);
        net::connect(socket, endpoints);
        return exchange(socket, method, u, body, headers);
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    // The stream takes its verify mode from the context when it is built, so this has to come
    // first.
    ctx.set_verify_mode(verifyPeer ? ssl::verify_peer : ssl::verify_none);
    ssl::stream<tcp::socket> stream(io, ctx);
    net::connect(stream.next_layer(), endpoints);
    stream.handshake(ssl::stream_base::client);
    return exchange(stream, method, u, body, headers);
}

std::string HttpClient::rawExchange(std::uint16_t port, const std::string &wire, int responses)
{
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    net::write(socket, net::buffer(wire));
    // Shared by all the reads: bytes of the next reply that arrive early stay here for the next
    // round.
    beast::flat_buffer buffer;
    std::string out;
    for (int i = 0; i < responses; ++i) {
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        out += "HTTP/1.1 " + std::to_string(res.result_int()) + " " + res.body() + "\n";
    }
    return out;
}

} // namespace ondrel::dev::testing
