#include "api/api_errors.h"

#include <utility>

namespace ondrel {

ApiException::ApiException(int status, const QString &shown, std::optional<nlohmann::ordered_json> detailObject)
    : OndrelError(shown), statusCode(status), detail(std::move(detailObject))
{
}

PauseRequested::PauseRequested() : OndrelError(QStringLiteral("pause requested")) {}

TransportError::TransportError(QNetworkReply::NetworkError code, const QString &message)
    : OndrelError(message), errorCode(code)
{
}

} // namespace ondrel
