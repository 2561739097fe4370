#include "api/ondrel_api.h"

#include "core/errors.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace ondrel {

std::shared_ptr<OndrelApi> OndrelApi::create(const QString &address, const QString &token,
                                             std::chrono::milliseconds timeout, const ApiSettings &settings)
{
    QString base = clientServer(address, settings.defaultServer);
    while (base.endsWith(u'/'))
        base.chop(1);
    return std::make_shared<OndrelApi>(Passkey(), std::move(base), token, timeout, settings);
}

OndrelApi::OndrelApi(Passkey, QString baseUrl, QString token, std::chrono::milliseconds timeout,
                     ApiSettings apiSettings)
    : base(std::move(baseUrl)), bearer(std::move(token)), attemptLimit(timeout), settings(std::move(apiSettings)),
      manager(std::make_unique<QNetworkAccessManager>())
{
    if (!settings.clock) settings.clock = ApiClock::system();
    // A redirect to another origin would carry the bearer token there.
    manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

OndrelApi::~OndrelApi()
{
    close();
}

QUrl OndrelApi::_uri(const QString &path) const
{
    QUrl uri(base + path);
    if (!uri.isValid()) throw FormatError(QStringLiteral("invalid request address: ") + path);
    return uri;
}

HttpHeaders OndrelApi::_auth() const
{
    if (bearer.isEmpty()) return {};
    return {{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + bearer.toUtf8()}};
}

void OndrelApi::ensureOpen() const
{
    if (closed) throw StateError(QStringLiteral("The service client is closed"));
}

void OndrelApi::close()
{
    if (closed) return;
    closed = true;
    QList<QPointer<QNetworkReply>> running;
    for (QNetworkReply *reply : std::as_const(inFlight))
        running.append(reply);
    for (const auto &reply : running) {
        if (reply) reply->abort();
    }
    const auto parts = partsInFlight;
    for (const auto &[id, stop] : parts)
        stop();
}

QCoro::Task<ApiResult> OndrelApi::request(QByteArray method, QString path, RequestOptions options) const
{
    const auto keepAlive = shared_from_this();
    HttpHeaders headers = _auth();
    for (const auto &[name, value] : std::as_const(options.headers))
        setHeader(headers, name, value);
    const bool retry = method == "GET" || method == "PUT" || path.startsWith(QLatin1String("/api/collect/uploads"));
    const ApiResponse response =
        co_await _send(method, _uri(path), std::move(headers), std::move(options.json), std::move(options.bytes),
                       std::move(options.cancelled), retry, std::move(options.partTransport));
    co_return _decode(response);
}

} // namespace ondrel
