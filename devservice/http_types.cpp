/*
 * Turns request data into checked values and results into response text. Body text passes a
 * nesting scan before nlohmann parses it; the field readers then extract typed values and throw
 * HttpError, which the server answers with the error's status and detail. JSON output goes through
 * one dump function, so invalid UTF-8 does not make serialization throw.
 */
#include "http_types.h"

#include <charconv>

namespace ondrel::dev {

// "12" gives 12; "12a", "0", "-3", "+5" and numbers beyond 64 bits all give 404, as if no such
// resource existed. The end pointer check is what rejects trailing characters.
std::int64_t Request::idParam(std::size_t index) const
{
    const std::string &text = params.at(index);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) throw HttpError(404, "Not Found");
    return value;
}

bool jsonDepthWithinLimit(const std::string &text)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // An escaped character is skipped, so the quote in \" does not end the string and
            // brackets after it are still not counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 64th open bracket passes and the 65th fails.
            if (++depth > maxJsonDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test above keeps a stray closing bracket from wrapping the unsigned
            // counter.
            --depth;
        }
    }
    return true;
}

Json parseBoundedJson(const std::string &text)
{
    // The last argument turns off exceptions, so a syntax error gives a discarded value, just like
    // excessive depth.
    return jsonDepthWithinLimit(text) ? Json::parse(text, nullptr, false) : Json(Json::value_t::discarded);
}

std::string dumpJson(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response Response::json(int status, const Json &value)
{
    Response r;
    r.status = status;
    r.body = dumpJson(value);
    return r;
}

Response Response::text(int status, std::string text, std::string contentType)
{
    Response r;
    r.status = status;
    r.body = std::move(text);
    r.contentType = std::move(contentType);
    return r;
}

Response Response::empty(int status)
{
    Response r;
    r.status = status;
    // An empty content type makes the server leave the header out.
    r.contentType.clear();
    return r;
}

HttpError::HttpError(int status, const std::string &message)
    : std::runtime_error(message), code(status), body(Json(message))
{
}

// The base class is initialised first, so what() is built from detail before it is moved into
// body.
HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_object() && detail.contains("message") ? detail["message"].get<std::string>()
                                                                          : dumpJson(detail)),
      code(status), body(std::move(detail))
{
}

Json parseJsonObject(const Request &request)
{
    // No body counts as {}, so a route with only optional fields accepts it.
    if (request.body.empty()) return Json::object();
    Json value = parseBoundedJson(request.body);
    if (value.is_discarded()) throw HttpError(400, "请求体不是有效的 JSON");
    if (!value.is_object()) throw HttpError(422, "请求体必须是 JSON 对象");
    return value;
}

std::string requireString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw HttpError(422, std::string("字段 ") + key + " 必须是字符串");
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    // An explicit null means the same as a missing field; a wrong type is still an error.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw HttpError(422, std::string("字段 ") + key + " 必须是字符串");
    return it->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // 5.0 is refused too, since nlohmann stores it as a float.
    if (!it->is_number_integer()) throw HttpError(422, std::string("字段 ") + key + " 必须是整数");
    return it->get<std::int64_t>();
}

std::int64_t requireInteger(const Json &object, const char *key)
{
    const auto value = optionalInteger(object, key);
    if (!value) throw HttpError(422, std::string("字段 ") + key + " 必须是整数");
    return *value;
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    // For " ab " first is 1 and last is 2, giving length 2.
    return text.substr(first, last - first + 1);
}

// Counts lead bytes: the two-byte "é" adds 1, a four-byte emoji adds 2. Expects valid UTF-8.
std::size_t utf16Length(const std::string &utf8)
{
    std::size_t units = 0;
    for (const unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue; // continuation byte
        units += c >= 0xF0 ? 2 : 1;       // four-byte sequences need a surrogate pair
    }
    return units;
}

} // namespace ondrel::dev
