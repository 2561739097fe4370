#include "api/api_types.h"

#include "api/api_errors.h"

namespace ondrel {

void setHeader(HttpHeaders &headers, const QByteArray &name, const QByteArray &value)
{
    headers.removeIf([&](const auto &header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name, value});
}

std::optional<QByteArray> findHeader(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

const Json &ApiResult::json() const
{
    if (!isJson()) throw TypeError(QStringLiteral("expected a JSON value, got ") + describeShape(*this));
    return std::get<Json>(content);
}

const QString &ApiResult::text() const
{
    if (!isText()) throw TypeError(QStringLiteral("expected text, got ") + describeShape(*this));
    return std::get<QString>(content);
}

Json ApiResult::object(const char *what) const
{
    if (!isJson() || !std::get<Json>(content).is_object()) {
        throw TypeError(QString::fromUtf8(what) + QStringLiteral(": expected a JSON object, got ") +
                        describeShape(*this));
    }
    return std::get<Json>(content);
}

Json ApiResult::array(const char *what) const
{
    if (!isJson() || !std::get<Json>(content).is_array()) {
        throw TypeError(QString::fromUtf8(what) + QStringLiteral(": expected a JSON array, got ") +
                        describeShape(*this));
    }
    return std::get<Json>(content);
}

QString describeShape(const ApiResult &result)
{
    if (result.isNothing()) return QStringLiteral("no content");
    if (result.isText()) return QStringLiteral("text");
    return describeShape(result.json());
}

QString describeShape(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object:
        return QStringLiteral("object");
    case Json::value_t::array:
        return QStringLiteral("array");
    case Json::value_t::string:
        return QStringLiteral("string");
    case Json::value_t::boolean:
        return QStringLiteral("boolean");
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::number_float:
        return QStringLiteral("number");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QStringLiteral("integer");
    default:
        return QStringLiteral("unknown");
    }
}

} // namespace ondrel
