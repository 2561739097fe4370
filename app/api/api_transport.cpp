#include "api/ondrel_api.h"
#include "api/retry_policy.h"

#include "core/errors.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace ondrel {
namespace {

constexpr std::chrono::milliseconds cancelPollInterval{100};

// Connection, proxy and TLS failures. Error statuses also set an error on the reply (400 even maps to a
// "protocol" error), but with a status line they are responses; so is a 407, which Qt files among proxy failures.
bool isTransportFailure(QNetworkReply::NetworkError error, const QVariant &status)
{
    if (error == QNetworkReply::ProxyAuthenticationRequiredError && status.isValid()) return false;
    const int code = static_cast<int>(error);
    return code > 0 && code < 200;
}

// Qt sends no "Content-Length" when a request has no body, and front ends answer such a POST, PUT or PATCH
// with 411.
bool needsBody(const QByteArray &method)
{
    return method == "POST" || method == "PUT" || method == "PATCH";
}

ApiException pausedError()
{
    return ApiException(499, QStringLiteral("Upload paused"));
}

// Shared by the attempt and its timers, which may fire after the attempt's frame moved on.
struct AttemptFlags
{
    bool timedOut = false;
    bool cancelled = false;
};

} // namespace

struct OndrelApi::Attempt
{
    std::optional<ApiResponse> response;
    TransportError::Kind failure = TransportError::Kind::Other;
    QString errorText;
    bool timedOut = false;
    bool cancelled = false;
};

QCoro::Task<OndrelApi::Attempt> OndrelApi::attemptOnce(QByteArray method, QUrl uri, HttpHeaders headers,
                                                       std::optional<QByteArray> body, CancelCheck cancelled) const
{
    QNetworkRequest request(uri);
    // No cookies: a client keeps nothing between calls but its address, token and time limit.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (!body && needsBody(method)) {
        body.emplace();
        request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    }
    // The byte array is shared with the request's buffer, so a large part is not copied here.
    QNetworkReply *reply =
        body ? manager->sendCustomRequest(request, method, *body) : manager->sendCustomRequest(request, method);
    inFlight.insert(reply);

    const auto flags = std::make_shared<AttemptFlags>();
    // Timers are children of the reply so that none is destroyed while it is delivering its own signal.
    auto *limit = new QTimer(reply);
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, reply, [reply, flags] {
        flags->timedOut = true;
        reply->abort();
    });
    limit->start(attemptLimit);
    QTimer *poll = nullptr;
    if (cancelled) {
        poll = new QTimer(reply);
        QObject::connect(poll, &QTimer::timeout, reply, [reply, flags, cancelled] {
            if (!cancelled()) return;
            flags->cancelled = true;
            reply->abort();
        });
        poll->start(cancelPollInterval);
    }

    co_await reply;

    limit->stop();
    if (poll) poll->stop();
    inFlight.remove(reply);
    reply->deleteLater();

    Attempt attempt;
    attempt.timedOut = flags->timedOut;
    attempt.cancelled = flags->cancelled;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (flags->timedOut || flags->cancelled || isTransportFailure(reply->error(), status) || !status.isValid()) {
        const auto error =
            reply->error() == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : reply->error();
        attempt.failure = TransportError::kindOf(error);
        attempt.errorText = reply->errorString();
        co_return attempt;
    }
    ApiResponse response;
    response.statusCode = status.toInt();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        response.headers.append({name, value});
    response.body = reply->readAll();
    attempt.response = std::move(response);
    co_return attempt;
}

QCoro::Task<OndrelApi::Attempt> OndrelApi::attemptPart(PartRequest request, std::shared_ptr<PartTransport> transport,
                                                       CancelCheck cancelled) const
{
    PartTransport::Started started = transport->start(std::move(request));
    const quint64 id = ++partsStarted;
    partsInFlight.emplace(id, started.stop);

    // Asked here on the calling thread, as for the control path; the transfer thread acts on the stop at once.
    const auto flags = std::make_shared<AttemptFlags>();
    QTimer poll;
    if (cancelled) {
        QObject::connect(&poll, &QTimer::timeout, [&poll, flags, cancelled, stop = started.stop] {
            if (!cancelled()) return;
            flags->cancelled = true;
            poll.stop();
            stop();
        });
        poll.start(cancelPollInterval);
    }

    const QFuture<PartOutcome> finished = started.outcome;
    PartOutcome outcome = co_await finished;

    poll.stop();
    partsInFlight.erase(id);

    Attempt attempt;
    attempt.cancelled = flags->cancelled;
    attempt.timedOut = outcome.timedOut;
    if (outcome.response && !flags->cancelled) {
        attempt.response = std::move(outcome.response);
    } else {
        attempt.failure = outcome.failure;
        attempt.errorText = outcome.errorText;
    }
    co_return attempt;
}

QCoro::Task<ApiResponse> OndrelApi::_send(QByteArray method, QUrl uri, HttpHeaders headers,
                                          std::optional<Json> jsonBody, std::optional<QByteArray> bytes,
                                          CancelCheck cancelled, bool retry,
                                          std::shared_ptr<PartTransport> partTransport) const
{
    const auto keepAlive = shared_from_this();
    std::optional<QByteArray> body = std::move(bytes);
    if (jsonBody) {
        setHeader(headers, QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
        body = QByteArray::fromStdString(jsonBody->dump());
    }
    std::optional<PartRequest> part;
    if (partTransport && body) {
        part.emplace();
        part->method = method;
        part->url = uri;
        part->headers = headers;
        part->body = std::move(*body);
        part->timeout = attemptLimit;
        part->proxy = systemPartProxy(uri);
        body.reset();
    }

    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        if (cancelled && cancelled()) throw pausedError();
        ensureOpen();
        const bool lastChance = !retry || attempt == maxAttempts - 1;
        Attempt outcome;
        if (part) {
            outcome = co_await attemptPart(*part, partTransport, cancelled);
        } else {
            outcome = co_await attemptOnce(method, uri, headers, body, cancelled);
        }

        std::chrono::milliseconds wait{0};
        if (outcome.response) {
            if (lastChance || !isRetryStatus(outcome.response->statusCode)) co_return std::move(*outcome.response);
            wait = retryAfterWait(outcome.response->header(QByteArrayLiteral("retry-after")))
                       .value_or(backoffWait(attempt));
        } else {
            if (outcome.cancelled || (cancelled && cancelled())) throw pausedError();
            ensureOpen();
            if (lastChance) {
                if (outcome.timedOut) throw ApiException(408, QStringLiteral("Request timed out. Retry to resume."));
                throw TransportError(outcome.failure, outcome.errorText);
            }
            wait = backoffWait(attempt);
        }
        if (wait.count() > 0) {
            // A close ends the wait too, so that a shutdown never sits out a back-off.
            const CancelCheck stopWaiting = [this, cancelled] { return closed || (cancelled && cancelled()); };
            co_await settings.clock->sleep(wait, stopWaiting);
            if (cancelled && cancelled()) throw pausedError();
        }
    }
    throw StateError(QStringLiteral("no attempt left")); // unreachable: the last attempt always returns or throws
}

} // namespace ondrel
