#include "api/api_errors.h"

namespace ondrel {

ApiException::ApiException(int status, const QString &text, std::optional<nlohmann::ordered_json> detailObject)
    : std::runtime_error(text.toStdString()), statusCode(status), message(text), detail(std::move(detailObject))
{
}

PauseRequested::PauseRequested() : std::runtime_error("pause requested") {}

TransportError::TransportError(QNetworkReply::NetworkError code, const QString &message)
    : std::runtime_error(message.toStdString()), errorCode(code), text(message)
{
}

} // namespace ondrel
