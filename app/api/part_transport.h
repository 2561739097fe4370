#pragma once

#include "api/api_errors.h"
#include "api/api_types.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ondrel {

// The proxy for one address, in libcurl's terms; an empty url means a direct connection.
struct PartProxy
{
    QString url; // "http://host:port" or "socks5h://host:port"
    QString user;
    QString password;
};

// The system's proxy for url. Ask on the UI thread: the platform's lookup is not made for the transfer thread.
PartProxy systemPartProxy(const QUrl &url);

// One exchange with a large body.
struct PartRequest
{
    QByteArray method = QByteArrayLiteral("PUT");
    QUrl url;
    // Sent as given; besides them only "Host" and "Content-Length" go out.
    HttpHeaders headers;
    // Shared with the caller, never copied, and released before the outcome is reported.
    QByteArray body;
    // Covers connecting, sending and reading the whole answer.
    std::chrono::milliseconds timeout{300'000};
    PartProxy proxy;
};

// A complete answer, or why there is none.
struct PartOutcome
{
    std::optional<ApiResponse> response;
    TransportError::Kind failure = TransportError::Kind::Other;
    QString errorText;
    bool timedOut = false;
    bool stopped = false; // ended by the stop function of PartTransport::Started
};

// Sends part bodies over libcurl on a transfer thread of its own (one multi handle, so connections are reused from
// one part to the next). An upload run owns one; the upload calls create one for the call when given none.
// Redirects are followed only to the same origin and only when they keep the method and body (307, 308).
class PartTransport final
{
public:
    struct Options
    {
        // PEM certificates to trust instead of the system's store: only for a loopback server with a certificate of
        // its own (tests, benchmarks). Verification itself can never be turned off.
        QByteArray trustedCertificates;
    };

    struct Started
    {
        // Finished from the transfer thread; await it on the calling thread.
        QFuture<PartOutcome> outcome;
        // Ends the exchange at once, from any thread; its outcome then reads stopped.
        std::function<void()> stop;
    };

    PartTransport();
    explicit PartTransport(Options options);
    // Stops what still runs and joins the transfer thread.
    ~PartTransport();
    Q_DISABLE_COPY_MOVE(PartTransport)

    Started start(PartRequest request);

private:
    class Loop;
    std::shared_ptr<Loop> loop;
};

} // namespace ondrel
