#include "api/json_text.h"
#include "api/ondrel_api.h"
#include "api/response_text.h"

namespace ondrel {

ApiResult OndrelApi::_decode(const ApiResponse &response)
{
    if (response.statusCode == 204) return ApiResult();
    const std::optional<Json> json = strictJson(response.body);
    const QString bodyText = json ? QString() : responseText(response);
    ApiResult result = json ? ApiResult(*json) : ApiResult(bodyText);
    if (response.statusCode < 400) return result;
    _fail(response, json, result, bodyText);
}

ApiResult OndrelApi::_decodeStored(const ApiResponse &response)
{
    if (response.statusCode < 300 || response.statusCode >= 400) return _decode(response);
    // A redirect that was not followed stored nothing.
    const std::optional<Json> json = strictJson(response.body);
    const QString bodyText = json ? QString() : responseText(response);
    _fail(response, json, json ? ApiResult(*json) : ApiResult(bodyText), bodyText);
}

void OndrelApi::_fail(const ApiResponse &response, const std::optional<Json> &json, const ApiResult &result,
                      const QString &bodyText)
{
    std::optional<Json> detail;
    if (json && json->is_object()) {
        const auto found = json->find("detail");
        if (found != json->end() && found->is_object()) detail = *found;
    }
    // A body that parsed as JSON is UTF-8 whatever the content type says.
    throw ApiException(response.statusCode, _detail(result, json ? QString::fromUtf8(response.body) : bodyText),
                       std::move(detail));
}

QString OndrelApi::_detail(const ApiResult &result, const QString &bodyText)
{
    if (result.isJson() && result.json().is_object()) {
        const Json &object = result.json();
        const auto error = object.find("error");
        if (error != object.end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string()) return jsonText(*message);
        }
        const auto detail = object.find("detail");
        if (detail != object.end() && !detail->is_null()) {
            if (detail->is_object()) {
                const auto message = detail->find("message");
                if (message != detail->end() && message->is_string()) return jsonText(*message);
            }
            return jsonText(*detail);
        }
    }
    if (!bodyText.isEmpty()) return bodyText;
    return QStringLiteral("request failed");
}

} // namespace ondrel
