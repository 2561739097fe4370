#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::dev {

using Json = nlohmann::ordered_json;

// A body that was streamed to a temporary file instead of memory (part uploads).
struct StreamedBody
{
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string md5Hex;
};

struct Request
{
    std::string method;                         // "GET", "PUT", ...
    std::string path;                           // decoded path, base path removed for API routes
    std::string target;                         // as received
    std::map<std::string, std::string> query;   // decoded query parameters
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;                           // small bodies only
    std::optional<StreamedBody> streamed;       // large bodies
    std::vector<std::string> params;            // path segments captured by the route

    std::string header(const std::string &lowerName) const
    {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    std::int64_t idParam(std::size_t index) const;
};

struct Response
{
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static Response json(int status, const Json &value);
    static Response text(int status, std::string text, std::string contentType = "text/plain; charset=utf-8");
    static Response empty(int status);
};

// A refusal that becomes an error response: {"detail": ...}.
class HttpError final : public std::runtime_error
{
public:
    HttpError(int status, const std::string &message);
    HttpError(int status, const char *message) : HttpError(status, std::string(message)) {}
    HttpError(int status, Json detail);
    int status() const noexcept { return code; }
    const Json &detail() const noexcept { return body; }

private:
    int code;
    Json body;
};

// Deeper JSON is refused: the library recurses once per level when copying and writing values.
inline constexpr std::size_t maxJsonDepth = 64;
// True when no array or object in `text` nests deeper than maxJsonDepth. Does not validate the JSON.
bool jsonDepthWithinLimit(const std::string &text);
// Parses request-derived text; invalid or too deeply nested text gives a discarded value.
Json parseBoundedJson(const std::string &text);
// Text for a response or a listing; invalid UTF-8 from a request (a decoded path, a header) is replaced.
std::string dumpJson(const Json &value);

// Body helpers: they throw HttpError 400 or 422 with a readable message.
Json parseJsonObject(const Request &request);
std::string requireString(const Json &object, const char *key);
std::optional<std::string> optionalString(const Json &object, const char *key);
std::optional<std::int64_t> optionalInteger(const Json &object, const char *key);
std::int64_t requireInteger(const Json &object, const char *key);

std::string trimmed(const std::string &text);
// Length in UTF-16 code units, the unit in which the client counts text lengths.
std::size_t utf16Length(const std::string &utf8);

} // namespace ondrel::dev
