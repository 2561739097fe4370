#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace ondrel::dev::testing {

using Json = nlohmann::ordered_json;

struct HttpResult
{
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;

    Json json() const;
    std::string header(const std::string &lowerName) const;
    // The "detail" of an error body as text (the message of an object detail).
    std::string detailText() const;
};

// A blocking HTTP/1.1 client over Beast, one connection per request, for http:// and https:// loopback URLs.
// Transport failures (refused, reset, TLS handshake) throw boost::system::system_error.
class HttpClient final
{
public:
    explicit HttpClient(std::string origin); // "http://127.0.0.1:PORT"

    void setToken(std::string token) { bearer = std::move(token); }
    std::string authorizationHeader() const { return "Bearer " + bearer; }

    HttpResult get(const std::string &path) const;
    HttpResult post(const std::string &path, const Json &body) const;
    HttpResult patch(const std::string &path, const Json &body) const;
    HttpResult put(const std::string &path, const std::string &bytes) const;
    HttpResult request(const std::string &method, const std::string &path, const std::string &body,
                       const std::map<std::string, std::string> &headers) const;

    // Sends to an absolute URL without the bearer token (presigned addresses carry their own authorization).
    // With verifyPeer the server certificate must chain to the system's trusted roots.
    static HttpResult send(const std::string &method, const std::string &url, const std::string &body,
                           const std::map<std::string, std::string> &headers, bool verifyPeer = true);

    // Writes `wire` as it stands to 127.0.0.1:port and reads `responses` replies on the same connection;
    // each reply becomes "HTTP/1.1 <status> <body>\n".
    static std::string rawExchange(std::uint16_t port, const std::string &wire, int responses);

private:
    std::string origin;
    std::string bearer;
};

} // namespace ondrel::dev::testing
