#include "api/api_errors.h"

#include <utility>

namespace ondrel {

ApiException::ApiException(int status, const QString &shown, std::optional<nlohmann::ordered_json> detailObject)
    : OndrelError(shown), statusCode(status), detail(std::move(detailObject))
{
}

PauseRequested::PauseRequested() : OndrelError(QStringLiteral("pause requested")) {}

TransportError::TransportError(Kind kind, const QString &message) : OndrelError(message), failure(kind) {}

TransportError::TransportError(QNetworkReply::NetworkError code, const QString &message)
    : OndrelError(message), failure(kindOf(code))
{
}

TransportError::Kind TransportError::kindOf(QNetworkReply::NetworkError code) noexcept
{
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
        return Kind::Connect;
    case QNetworkReply::HostNotFoundError:
        return Kind::HostNotFound;
    case QNetworkReply::RemoteHostClosedError:
        return Kind::ConnectionLost;
    case QNetworkReply::TimeoutError:
        return Kind::Timeout;
    case QNetworkReply::SslHandshakeFailedError:
        return Kind::Tls;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return Kind::Redirect;
    default:
        break;
    }
    const int value = static_cast<int>(code);
    if (value >= QNetworkReply::ProxyConnectionRefusedError && value <= QNetworkReply::UnknownProxyError)
        return Kind::Proxy;
    return Kind::Other;
}

} // namespace ondrel
