#pragma once

#include "core/errors.h"

#include <QNetworkReply>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace ondrel {

// A failed service call; message() is the text to show the user. statusCode is the HTTP status, or 408 for an
// attempt that ran out of time, 499 for a transfer the user stopped, or a caller's own code.
class ApiException final : public OndrelError
{
public:
    ApiException(int statusCode, const QString &message, std::optional<nlohmann::ordered_json> detail = std::nullopt);

    int statusCode;
    // The error body's "detail" member when it is a JSON object.
    std::optional<nlohmann::ordered_json> detail;
};

// A stop that the user asked for; an upload run ends with it instead of failing.
class PauseRequested final : public OndrelError
{
public:
    PauseRequested();
};

// The HTTP client's own failure (no connection, reset, abort) once no retry is left, from either transport: the
// control requests' QNetworkAccessManager or the part uploads' libcurl.
class TransportError final : public OndrelError
{
public:
    enum class Kind {
        Connect,        // no connection could be made (refused, unreachable)
        HostNotFound,   // the name did not resolve
        ConnectionLost, // closed or reset before the whole answer arrived
        Timeout,        // the network layer's own time limit
        Tls,            // TLS handshake or certificate failure
        Proxy,          // the proxy refused or failed
        Redirect,       // a redirect that is not followed (another origin, too many)
        Other,
    };

    TransportError(Kind kind, const QString &message);
    TransportError(QNetworkReply::NetworkError code, const QString &message);

    Kind kind() const noexcept { return failure; }
    // The presigned upload falls back to the service when TLS cannot be established.
    bool isTlsFailure() const noexcept { return failure == Kind::Tls; }

    static Kind kindOf(QNetworkReply::NetworkError code) noexcept;

private:
    Kind failure;
};

// A successful response whose shape is not the one the call needs.
class TypeError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

} // namespace ondrel
