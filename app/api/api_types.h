#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace ondrel {

class PartTransport;

// Wire JSON keeps member order and exact 64-bit integers.
using Json = nlohmann::ordered_json;

// Header name and value pairs in sending order; names compare case-insensitively.
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// Asked before each attempt, every 100 ms during one and every 50 ms of a back-off wait; true stops the transfer.
using CancelCheck = std::function<bool()>;

// Sets name to value, replacing any header of the same name.
void setHeader(HttpHeaders &headers, const QByteArray &name, const QByteArray &value);
std::optional<QByteArray> findHeader(const HttpHeaders &headers, const QByteArray &name);

// One complete HTTP exchange as the transport returns it.
struct ApiResponse
{
    int statusCode = 0;
    HttpHeaders headers;
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray &name) const { return findHeader(headers, name); }
};

// A decoded response body: nothing (204), a JSON value, or the body as text when it is not JSON.
class ApiResult final
{
public:
    ApiResult() = default;
    explicit ApiResult(Json value) : content(std::move(value)) {}
    explicit ApiResult(QString text) : content(std::move(text)) {}

    bool isNothing() const { return std::holds_alternative<std::monostate>(content); }
    bool isJson() const { return std::holds_alternative<Json>(content); }
    bool isText() const { return std::holds_alternative<QString>(content); }
    const Json &json() const;
    const QString &text() const;

    // The value as the shape a call needs; anything else throws TypeError naming what came instead.
    Json object(const char *what) const;
    Json array(const char *what) const;

private:
    std::variant<std::monostate, Json, QString> content;
};

// What a short description of a result's shape reads like in a TypeError.
QString describeShape(const ApiResult &result);
QString describeShape(const Json &value);

// Body of a request: none, JSON, or raw bytes sent unchanged (shared, not copied).
struct RequestOptions
{
    std::optional<Json> json;
    std::optional<QByteArray> bytes;
    HttpHeaders headers;
    CancelCheck cancelled;
    // Sends the body over this part transport (libcurl) instead of the control client; ignored without a body.
    std::shared_ptr<PartTransport> partTransport;
};

inline RequestOptions withJson(Json body)
{
    RequestOptions options;
    options.json = std::move(body);
    return options;
}

// The sign-in answer: the session token and the user object.
struct SignInResult
{
    QString token;
    Json user;
};

struct OrganizationEntry
{
    qint64 id = 0;
    QString name;
};

} // namespace ondrel
