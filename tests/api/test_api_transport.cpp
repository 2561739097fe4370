/*
 * Drives the HTTP client against scripted local servers and checks what reaches the wire, which
 * requests are tried again, how long the pauses are and which error a failed call ends with. A
 * typical test queues replies or sets a fallback on the fixture's server, sends one request, then
 * compares the outcome with the requests the server recorded and the waits the clock recorded.
 * Replies have to be in place before the request starts, and the fixture is started and stopped
 * around each data row, so counts begin afresh. Many tests are data-driven over a route, so that
 * the same expectations hold for both ways a body can travel. Two tests about stopping a back-off
 * use the real clock instead, as they need a wait that is truly under way.
 */
#include "api_fixture.h"

#include "core/errors.h"
#include "tls_certificate.h"

#include "support/wine.h"
#include <QScopeGuard>

#include <atomic>
#include <functional>
#include <stdexcept>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

// Builds an error answer whose detail text, "busy", is what retryRules later expects as the
// message of the final ApiException. Without a second argument the reply carries no Retry-After
// header, so the client falls back to its own back-off.
ScriptedReply retryReply(int status, const QByteArray &retryAfter = {})
{
    HeaderList headers;
    // The test is for null, not for empty: a default QByteArray is null and adds nothing, while an
    // empty but non-null value would still send the header.
    if (!retryAfter.isNull()) headers.append({"Retry-After", retryAfter});
    return ScriptedReply::json(status, "{\"detail\":\"busy\"}", headers);
}

// Checks the waits against a doubling schedule with up to 249 ms added on top. An empty list
// passes, so callers also compare the number of waits. A failed check returns from this helper
// only; the test is marked as failed but the caller runs on.
void verifyBackoff(const QList<qint64> &waits)
{
    for (qsizetype i = 0; i < waits.size(); ++i) {
        // The 64-bit literal keeps the shift in qint64. The allowed ranges are 500 to 749 ms for
        // the first wait, 1000 to 1249 for the second and 2000 to 2249 for the third.
        const qint64 base = 500LL << i;
        QVERIFY2(waits[i] >= base && waits[i] <= base + 249,
                 qPrintable(QStringLiteral("wait %1 was %2 ms").arg(i).arg(waits[i])));
    }
}

// What a request with a body goes out over: the control client (QNetworkAccessManager) or the part transport
// (libcurl). Both must behave alike: one retry loop serves them.
enum class Route { Control, Part };

// The route is chosen by the presence of a part transport alone: with partTransport set the
// request goes through libcurl, and without it through the control client. The body is moved in,
// so a caller that needs it later for comparison must keep its own copy, as the redirect and reset
// tests do.
RequestOptions bodyOptions(Route route, QByteArray body)
{
    RequestOptions options;
    options.bytes = std::move(body);
    if (route == Route::Part) options.partTransport = std::make_shared<PartTransport>();
    return options;
}

const char *routeName(Route route)
{
    return route == Route::Part ? "part" : "control";
}

// Puts the route in front of the row name, for example "part: PUT 503 four times", so that rows
// made in a loop over both routes stay distinct and a failure tells which transport it came from.
QByteArray rowName(Route route, const char *name)
{
    return QByteArray(routeName(route)) + ": " + name;
}

// Hands back the certificate together with its key as PEM bytes, so that a test can serve the
// identity and also give the very same certificate to a transport as trusted.
ServerIdentity selfSigned()
{
    const dev::TlsIdentity identity = dev::makeSelfSignedIdentity();
    return {QByteArray::fromStdString(identity.certificatePem), QByteArray::fromStdString(identity.keyPem)};
}

// The real clock, telling what it was asked to wait and whether a wait is under way.
class WatchedSystemClock final : public ApiClock
{
public:
    // Wraps the system clock rather than replacing it, so the delay is real and the stop check is
    // polled just as in normal use. Both fields are set before the first suspension, which means
    // that whoever sees waiting as true also finds the requested duration in waits.
    QCoro::Task<> sleep(std::chrono::milliseconds duration, CancelCheck cancelled) override
    {
        waits.append(duration.count());
        waiting = true;
        // The stop check is passed on to the real sleep; were it dropped here, nothing could end a
        // 30 s wait early and cancelDuringBackoffWait would see a second attempt.
        co_await ApiClock::system()->sleep(duration, std::move(cancelled));
        // Reached when the sleep returns normally, whether it ran its full time or ended early; an
        // exception out of the sleep would skip it.
        waiting = false;
    }

    // Holds the durations asked for, not the time really spent: a wait of 30000 ms that is cut
    // short is still listed as 30000.
    QList<qint64> waits;
    bool waiting = false;
};

} // namespace

// Makes Route usable as a column type for addColumn and QFETCH. The macro specialises a Qt
// template, so it has to stand at global scope, outside the unnamed namespace that holds the enum.
Q_DECLARE_METATYPE(Route)

class ApiTransportTest : public QObject
{
    Q_OBJECT

    ApiFixture fx;

private Q_SLOTS:
    // Qt Test calls init and cleanup around each data row, not just once per test function. A test
    // may therefore replace or drop the fixture's server without disturbing the next row.
    void init() { fx.start(); }
    void cleanup() { fx.stop(); }

    // Which requests are retried, how often, and with which back-off.
    void retryRules_data()
    {
        // Each row lists the answers in the order the server gives them. The length of that list
        // is also the expected number of attempts, and one less than it the expected number of
        // waits: {503, 429, 200} means three requests with two pauses between them.
        QTest::addColumn<Route>("route");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("finalStatus");

        const auto control = Route::Control;
        // Four answers are the limit: three pauses, then the fourth 503 is passed to the caller as
        // the final status.
        QTest::newRow("GET 503 four times") << control << QByteArray("GET") << QStringLiteral("/api/collect/labels")
                                            << QList<int>{503, 503, 503, 503} << 503;
        QTest::newRow("GET 503 then 200")
            << control << QByteArray("GET") << QStringLiteral("/api/x") << QList<int>{503, 200} << 200;
        // A POST may have taken effect although its answer was an error, so the client repeats it
        // only for certain paths; the login path is not among them and ends after one request.
        QTest::newRow("POST login not retried")
            << control << QByteArray("POST") << QStringLiteral("/api/auth/login") << QList<int>{503} << 503;
        QTest::newRow("PATCH not retried")
            << control << QByteArray("PATCH") << QStringLiteral("/api/auth/profile") << QList<int>{502} << 502;
        // The same method as the login row but a path at the uploads collection, which shows that
        // the decision depends on the path and not on the method alone.
        QTest::newRow("POST creating an upload retried")
            << control << QByteArray("POST") << QStringLiteral("/api/collect/uploads") << QList<int>{504, 200} << 200;
        QTest::newRow("GET 500 not retried")
            << control << QByteArray("GET") << QStringLiteral("/api/x") << QList<int>{500} << 500;
        QTest::newRow("GET 404 not retried")
            << control << QByteArray("GET") << QStringLiteral("/api/x") << QList<int>{404} << 404;
        // Qt files a 407 among its proxy failures; it is an answer like any other error status.
        QTest::newRow("GET 407 not retried")
            << control << QByteArray("GET") << QStringLiteral("/api/x") << QList<int>{407} << 407;
        for (const Route route : {Route::Control, Route::Part}) {
            // Three different retryable statuses in one call show that they share one attempt
            // budget: three failures use up three attempts and the fourth may still succeed.
            QTest::newRow(rowName(route, "PUT 429 504 502 then 200"))
                << route << QByteArray("PUT") << QStringLiteral("/api/x") << QList<int>{429, 504, 502, 200} << 200;
            QTest::newRow(rowName(route, "PUT 503 four times"))
                << route << QByteArray("PUT") << QStringLiteral("/api/x") << QList<int>{503, 503, 503, 503} << 503;
            // 500 ends the call at once even for a PUT, which is otherwise retried; the status has
            // to be one of the retryable ones as well.
            QTest::newRow(rowName(route, "PUT 500 not retried"))
                << route << QByteArray("PUT") << QStringLiteral("/api/x") << QList<int>{500} << 500;
            QTest::newRow(rowName(route, "PUT 407 not retried"))
                << route << QByteArray("PUT") << QStringLiteral("/api/x") << QList<int>{407} << 407;
            // Covers a path below the uploads collection, with a commit at its end, while the
            // control row above covers the collection itself.
            QTest::newRow(rowName(route, "POST under uploads retried"))
                << route << QByteArray("POST") << QStringLiteral("/api/collect/uploads/7/commit")
                << QList<int>{503, 429, 200} << 200;
            QTest::newRow(rowName(route, "POST not under uploads not retried"))
                << route << QByteArray("POST") << QStringLiteral("/api/x") << QList<int>{503} << 503;
        }
    }

    void retryRules()
    {
        QFETCH(Route, route);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QList<int>, statuses);
        QFETCH(int, finalStatus);
        for (const int status : statuses) {
            // The error replies carry no Retry-After, so the waits checked below come from the
            // client's own schedule.
            fx.server->enqueue(status == 200 ? ScriptedReply::json(200, "{\"ok\":true}") : retryReply(status));
        }
        // Bodies only where a part would have one; a GET has none.
        const RequestOptions options = method == "GET" ? RequestOptions() : bodyOptions(route, "part bytes");

        // failureOf gives back the failure as an exception pointer, which is null on success, so
        // that the rows with a final 200 and those with an error can share the checks up to the
        // last branch.
        const auto failure = failureOf(fx.client()->request(method, path, options));

        const auto requests = fx.server->requests();
        // An exact count catches both directions: a missing retry leaves it too low, and a retry
        // of a status that should end the call makes it too high.
        QCOMPARE(requests.size(), statuses.size());
        for (const auto &request : requests) {
            QCOMPARE(request.method, method);
            QCOMPARE(request.path, path.toUtf8());
            // Holds for each attempt, not just the first: a retry has to send the whole body
            // again, even if the earlier attempt had already consumed it.
            if (options.bytes) QCOMPARE(request.body, *options.bytes);
        }
        // There is a pause between attempts but none after the last, so a single attempt gives
        // zero and four attempts give three.
        QCOMPARE(fx.clock->waits.size(), statuses.size() - 1);
        verifyBackoff(fx.clock->waits);
        if (finalStatus == 200) {
            QVERIFY(!failure);
        } else {
            const auto error = failureAs<ApiException>(failure);
            QVERIFY(error);
            QCOMPARE(error->statusCode, finalStatus);
            // The text comes from the detail field of the last reply's JSON body, so the body of
            // an error answer is read even after the retries are used up.
            QCOMPARE(error->message(), QStringLiteral("busy"));
        }
    }

    void retryAfter_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QList<qint64>>("waits"); // {-1}: back-off without hint

        for (const Route route : {Route::Control, Route::Part}) {
            // A hint above the cap is cut, not rejected: 120 seconds becomes a wait of 30000 ms.
            // The next row pins the boundary, where 30 seconds passes through unchanged.
            QTest::newRow(rowName(route, "capped at 30 s")) << route << QByteArray("120") << QList<qint64>{30000};
            QTest::newRow(rowName(route, "exactly 30 s")) << route << QByteArray("30") << QList<qint64>{30000};
            QTest::newRow(rowName(route, "seconds")) << route << QByteArray("7") << QList<qint64>{7000};
            // The empty list means that the clock is not asked to sleep at all, which differs from
            // a recorded wait of 0 ms.
            QTest::newRow(rowName(route, "zero retries at once")) << route << QByteArray("0") << QList<qint64>{};
            QTest::newRow(rowName(route, "negative retries at once")) << route << QByteArray("-5") << QList<qint64>{};
            // A date is valid HTTP for this header, but the client reads whole seconds only. Such
            // a value counts as no hint, and the single wait falls in the normal first range of
            // 500 to 749 ms.
            QTest::newRow(rowName(route, "date ignored"))
                << route << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << QList<qint64>{-1};
            QTest::newRow(rowName(route, "fraction ignored")) << route << QByteArray("2.5") << QList<qint64>{-1};
            // Whole numbers past the 64-bit range are still far past the cap, or far below zero.
            QTest::newRow(rowName(route, "huge number capped"))
                << route << QByteArray("99999999999999999999999") << QList<qint64>{30000};
            QTest::newRow(rowName(route, "huge negative number retries at once"))
                << route << QByteArray("-99999999999999999999999") << QList<qint64>{};
        }
    }

    void retryAfter()
    {
        QFETCH(Route, route);
        QFETCH(QByteArray, header);
        QFETCH(QList<qint64>, waits);
        fx.server->enqueue(retryReply(503, header));
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        const bool part = route == Route::Part;

        // Makes sure that the list compared at the end holds waits of this call alone.
        QVERIFY(fx.clock->waits.isEmpty());
        // A PUT carries the body on the part route and a GET goes without one on the control
        // route; both methods are retried on a 503, so either of them meets the header.
        const ApiResult result = await(fx.client()->request(part ? "PUT" : "GET", QStringLiteral("/api/x"),
                                                            part ? bodyOptions(route, "part") : RequestOptions()));

        QCOMPARE(fx.server->requestCount(), 2);
        QVERIFY(result.isJson());
        // The marker row cannot be compared exactly, because the client's own back-off varies
        // within its range; the other rows state the wait to the millisecond.
        if (waits == QList<qint64>{-1}) {
            QCOMPARE(fx.clock->waits.size(), 1);
            verifyBackoff(fx.clock->waits);
        } else {
            QCOMPARE(fx.clock->waits, waits);
        }
    }

    // Resets and truncated bodies: retried requests try again, the others fail with the client's error.
    // Waits count our own retries: the HTTP library itself resends a request once or twice when a
    // connection closes before any byte of the answer, so requests are counted only where it cannot.
    void transportFailures_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<ScriptedReply>("failing");
        QTest::addColumn<int>("failures"); // -1: every request fails
        // Counts pauses of the client's retry loop: 3 when four attempts fail, 1 when the second
        // succeeds, and 0 for a POST outside the uploads paths, which gets a single attempt.
        QTest::addColumn<int>("waits");
        QTest::addColumn<int>("requests"); // -1: not counted

        // The status is 200, so an attempt fails only because the body breaks off before its end.
        // The padding makes the body much longer than the cut at 5.
        auto truncated = ScriptedReply::json(200, "{\"ok\":true,\"padding\":\"xxxxxxxxxxxxxxxx\"}");
        truncated.action = ScriptedReply::Action::Truncate;
        truncated.truncateAfter = 5;
        const auto reset = ScriptedReply::reset();

        const auto control = Route::Control;
        // The request count stays open with -1 because the connection closes before any answer,
        // the very case in which the HTTP library may resend on its own.
        QTest::newRow("GET reset every time")
            << control << QByteArray("GET") << QStringLiteral("/api/x") << reset << -1 << 3 << -1;
        QTest::newRow("GET truncated once, then ok")
            << control << QByteArray("GET") << QStringLiteral("/api/x") << truncated << 1 << 1 << 2;
        // Here an answer has already begun when the connection ends, so the library does not
        // resend and the count is exact: four attempts with three waits between them.
        QTest::newRow("GET truncated every time")
            << control << QByteArray("GET") << QStringLiteral("/api/x") << truncated << -1 << 3 << 4;
        for (const Route route : {Route::Control, Route::Part}) {
            QTest::newRow(rowName(route, "POST reset every time"))
                << route << QByteArray("POST") << QStringLiteral("/api/auth/login") << reset << -1 << 0 << -1;
            QTest::newRow(rowName(route, "PUT reset every time"))
                << route << QByteArray("PUT") << QStringLiteral("/api/x") << reset << -1 << 3 << -1;
            QTest::newRow(rowName(route, "PUT truncated once, then ok"))
                << route << QByteArray("PUT") << QStringLiteral("/api/x") << truncated << 1 << 1 << 2;
            QTest::newRow(rowName(route, "PUT truncated every time"))
                << route << QByteArray("PUT") << QStringLiteral("/api/x") << truncated << -1 << 3 << 4;
            // A POST outside the uploads paths is not repeated even when its answer breaks off:
            // one request, no wait, and the failure goes to the caller.
            QTest::newRow(rowName(route, "POST truncated"))
                << route << QByteArray("POST") << QStringLiteral("/api/x") << truncated << -1 << 0 << 1;
        }
    }

    void transportFailures()
    {
        QFETCH(Route, route);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(ScriptedReply, failing);
        QFETCH(int, failures);
        QFETCH(int, waits);
        QFETCH(int, requests);
        // The handler holds the counter through a shared pointer, so copies of the handler count
        // together. It is atomic, so the count stays right even if the handler runs on another
        // thread than the test.
        auto served = std::make_shared<std::atomic<int>>(0);
        fx.server->setFallback([served, failing, failures](const RecordedRequest &) {
            // With failures at 1 the first request reads 0, and 0 < 1 fails; the second reads 1
            // and gets the 200. With -1 the first condition already decides, the counter is left
            // alone and each request fails.
            const bool fail = failures < 0 || served->fetch_add(1) < failures;
            return fail ? failing : ScriptedReply::json(200, "{}");
        });
        const RequestOptions options = method == "GET" ? RequestOptions() : bodyOptions(route, "part bytes");

        const auto failure = failureOf(fx.client()->request(method, path, options));

        QCOMPARE(fx.clock->waits.size(), waits);
        verifyBackoff(fx.clock->waits);
        if (requests >= 0) QCOMPARE(fx.server->requestCount(), requests);
        // Rows with a limited number of failures must end in success, as one failure is well
        // within the four attempts.
        if (failures >= 0) {
            QVERIFY(!failure);
        } else {
            const auto error = failureAs<TransportError>(failure);
            QVERIFY(error);
            // A dropped connection must not be reported as a certificate or handshake problem,
            // since callers tell the two apart by this query.
            QVERIFY(!error->isTlsFailure());
        }
    }

    void resetWhileSendingBodyIsRetried_data()
    {
        QTest::addColumn<Route>("route");
        QTest::newRow("control") << Route::Control;
        QTest::newRow("part") << Route::Part;
    }

    void resetWhileSendingBodyIsRetried()
    {
        QFETCH(Route, route);
        // One MiB against a reset at 64 KiB: the connection drops while a large part of the body
        // is still unsent, which is a different case from a reset after the whole request has
        // arrived.
        const QByteArray part(1 << 20, 'p');
        fx.server->enqueue(ScriptedReply::reset(64 * 1024));
        fx.server->enqueue(ScriptedReply::json(200, "{}"));

        await(fx.client()->request("PUT", QStringLiteral("/api/collect/uploads/1/files/2/parts/1"),
                                   bodyOptions(route, part)));

        const auto requests = fx.server->requests();
        QCOMPARE(requests.size(), 2);
        // The first record is marked incomplete and the second complete, which proves that the
        // reset struck in the middle of the body and not after it.
        QVERIFY(!requests[0].complete);
        QVERIFY(requests[1].complete);
        // The second attempt has to start again at the first byte. Continuing from where the first
        // one broke off would give a shorter body here.
        QVERIFY(requests[1].body == part);
        // Qt may resend by itself when a connection drops; libcurl leaves that to our retry.
        if (route == Route::Part) QCOMPARE(fx.clock->waits.size(), 1);
    }

    void refusedConnectionFailsAfterFourAttempts_data() { resetWhileSendingBodyIsRetried_data(); }

    void refusedConnectionFailsAfterFourAttempts()
    {
        QFETCH(Route, route);
        // The address must be read before the server is destroyed, as the pointer is null
        // afterwards.
        const QString address = fx.server->baseUrl();
        fx.server.reset(); // nothing listens on that port any more
        // The client gets the fixture's settings, so its pauses are recorded by the fixture's
        // clock and can be counted below although the server is gone.
        const auto api = OndrelApi::create(address, QString(), 5s, fx.settings());

        const auto error = failureAs<TransportError>(
            failureOf(api->request("PUT", QStringLiteral("/api/x"), bodyOptions(route, "part"))));

        QVERIFY(error);
        QCOMPARE(error->kind(), TransportError::Kind::Connect);
        // No server is left to count requests, so the attempts are derived from the pauses: three
        // waits lie between four attempts.
        QCOMPARE(fx.clock->waits.size(), 3);
    }

    // A certificate nobody trusts is a TLS failure on both transports, told apart by kind, not by text; the part
    // transport goes through once told to trust that certificate.
    void untrustedCertificate_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("control") << Route::Control << false;
        QTest::newRow("part") << Route::Part << false;
        QTest::newRow("part, certificate trusted") << Route::Part << true;
    }

    void untrustedCertificate()
    {
        ONDREL_SKIP_UNDER_WINE("its Schannel (over GnuTLS) cannot load the test's own certificate chain");
        QFETCH(Route, route);
        QFETCH(bool, trusted);
        const ServerIdentity identity = selfSigned();
        // Replaces the plain server started in init with one that speaks TLS. This has to happen
        // before the request is made, so that the request goes to the new server.
        fx.server = std::make_unique<ScriptedHttpServer>(identity);
        fx.server->setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        RequestOptions options = bodyOptions(route, "part");
        // Overwrites the transport that bodyOptions set, which knows nothing of this certificate.
        // The fallback answers 200, so in the other rows it is the handshake alone that makes the
        // call fail.
        if (trusted)
            options.partTransport = std::make_shared<PartTransport>(PartTransport::Options{identity.certificatePem});

        const auto failure = failureOf(fx.client()->request("PUT", QStringLiteral("/api/x"), options));

        if (trusted) {
            QVERIFY(!failure);
            QCOMPARE(fx.onlyRequest().body, QByteArray("part"));
            return;
        }
        const auto error = failureAs<TransportError>(failure);
        QVERIFY(error);
        QVERIFY2(error->isTlsFailure(), qPrintable(error->message()));
        // The handshake fails before any HTTP data is sent, so the server must not have seen a
        // request, and the body has not left the client.
        QCOMPARE(fx.server->requestCount(), 0);
    }

    // Redirects are followed within the origin only: a token or a body must never reach a server it was not
    // meant for. The control path is checked with a GET: parts no longer go over it (and Qt resends a redirected
    // body on a second connection at times).
    void redirects_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sameOrigin");
        for (const Route route : {Route::Control, Route::Part}) {
            QTest::newRow(rowName(route, "307 same origin")) << route << 307 << true;
            QTest::newRow(rowName(route, "308 same origin")) << route << 308 << true;
            QTest::newRow(rowName(route, "307 other origin")) << route << 307 << false;
            QTest::newRow(rowName(route, "308 other origin")) << route << 308 << false;
        }
    }

    void redirects()
    {
        QFETCH(Route, route);
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        // A second server listens at an address of its own, which makes it another origin although
        // it runs on the same machine.
        ScriptedHttpServer other;
        const QString target = (sameOrigin ? fx.server->baseUrl() : other.baseUrl()) + QStringLiteral("/moved");
        // One handler plays both roles: any path but /moved is answered with the redirect, and
        // /moved with the final 200. The captures are copies, so the handler does not depend on
        // the test's locals.
        fx.server->setFallback([status, target](const RecordedRequest &request) {
            return request.path == "/moved" ? ScriptedReply::json(200, R"({"stored":true})")
                                            : ScriptedReply::empty(status, {{"Location", target.toUtf8()}});
        });
        // The other server would answer with success, so a redirect wrongly followed there shows
        // up as a counted request and a missing failure, not as some unrelated error.
        other.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, R"({"stored":true})"); });
        const bool part = route == Route::Part;
        const QByteArray method = part ? "PUT" : "GET";
        const QByteArray body(256 * 1024, 'r');

        const auto failure = failureOf(
            fx.client()->request(method, QStringLiteral("/api/x"), part ? bodyOptions(route, body) : RequestOptions()));

        // Checked before the branch, so it holds for same-origin rows as well.
        QCOMPARE(other.requestCount(), 0);
        if (!sameOrigin) {
            const auto error = failureAs<TransportError>(failure);
            QVERIFY2(error, qPrintable(failure ? describe(failure) : QStringLiteral("success")));
            // A refused redirect has a kind of its own, so it cannot be mistaken for a failed
            // connection.
            QCOMPARE(error->kind(), TransportError::Kind::Redirect);
            return;
        }
        QVERIFY2(!failure, qPrintable(describe(failure)));
        // Qt at times sends the first GET twice on its own; libcurl never does.
        const auto requests = fx.server->requests();
        // The part route makes exactly two requests, the original and the one to /moved. The
        // control route may add a repeat, so there only the lower bound and the last request are
        // checked.
        if (part)
            QCOMPARE(requests.size(), 2);
        else
            QVERIFY(requests.size() >= 2);
        // 307 and 308 require the method to be kept, unlike the older redirects after which a
        // client may switch to GET. The body check below follows from the same rule.
        QCOMPARE(requests.last().method, method);
        QCOMPARE(requests.last().path, QByteArray("/moved"));
        if (part) QVERIFY(requests.last().body == body);
    }

    // Parts take the system's proxy, as the platform reports it for the address (here from the environment).
    void partsGoThroughTheSystemProxy()
    {
        ONDREL_SKIP_UNDER_WINE("libcurl does not see the proxy variable the test sets in its own process");
        ScriptedHttpServer proxy;
        proxy.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        qputenv("http_proxy", proxy.baseUrl().toUtf8());
        // Runs on every way out of the function, including the early return of a failed QCOMPARE,
        // so that later tests do not send their requests to a proxy that no longer exists.
        const auto restore = qScopeGuard([] { qunsetenv("http_proxy"); });
        // The top-level domain .invalid is reserved and does not resolve, so a direct connection
        // cannot succeed; an answer can only come by way of the proxy.
        const QString target = QStringLiteral("http://parts.invalid:9/bucket/object");

        await(fx.client()->putPresigned(target, QByteArray("part"), Json()));

        QCOMPARE(proxy.requestCount(), 1);
        const auto request = proxy.requests().value(0);
        QCOMPARE(request.method, QByteArray("PUT"));
        QCOMPARE(request.path, target.toUtf8()); // a proxy gets the absolute address
        QCOMPARE(request.body, QByteArray("part"));
        QCOMPARE(fx.server->requestCount(), 0);
    }

    // The time limit covers waiting and reading the whole body; 408 only when no attempt is left.
    void timeouts_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QList<ScriptedReply>>("replies");
        QTest::addColumn<bool>("succeeds");

        const auto silent = ScriptedReply::silent();
        // The headers and the first bytes arrive promptly and the rest is held back for 10 s, far
        // beyond the 400 ms limit of the test. A limit that stopped at the first byte would let
        // this row succeed.
        auto stalled = ScriptedReply::json(200, "{\"ok\":true,\"rest\":\"arrives too late\"}");
        stalled.stallAfter = 4;
        stalled.stall = 10s;

        const auto control = Route::Control;
        // Four silent replies use up the four attempts, so the call ends in the 408.
        QTest::newRow("GET without answer four times")
            << control << QByteArray("GET") << QList{silent, silent, silent, silent} << false;
        // Just one reply is queued; the next attempt falls through to the fallback in the test
        // body and gets its 200.
        QTest::newRow("GET without answer, then ok") << control << QByteArray("GET") << QList{silent} << true;
        for (const Route route : {Route::Control, Route::Part}) {
            // A POST to this path has a single attempt, so the first time-out is already final and
            // is reported at once.
            QTest::newRow(rowName(route, "POST without answer"))
                << route << QByteArray("POST") << QList{silent} << false;
            QTest::newRow(rowName(route, "POST body stalls")) << route << QByteArray("POST") << QList{stalled} << false;
            QTest::newRow(rowName(route, "PUT without answer four times"))
                << route << QByteArray("PUT") << QList{silent, silent, silent, silent} << false;
            QTest::newRow(rowName(route, "PUT without answer, then ok"))
                << route << QByteArray("PUT") << QList{silent} << true;
        }
    }

    void timeouts()
    {
        QFETCH(Route, route);
        QFETCH(QByteArray, method);
        QFETCH(QList<ScriptedReply>, replies);
        QFETCH(bool, succeeds);
        for (const auto &reply : replies)
            fx.server->enqueue(reply);
        // Later attempts succeed, so that a slow machine cannot turn the answer into another time-out.
        fx.server->setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        const RequestOptions options = method == "GET" ? RequestOptions() : bodyOptions(route, "part bytes");

        // The limit is kept at 400 ms because it applies to each attempt anew: a row with four
        // silent replies takes at least 1.6 s.
        const auto failure = failureOf(fx.client(400ms)->request(method, QStringLiteral("/api/x"), options));

        if (succeeds) {
            QVERIFY(!failure);
            // Only a lower bound, since on a slow machine an attempt that would have been answered
            // can time out as well and be repeated.
            QVERIFY(fx.server->requestCount() >= 2);
            return;
        }
        // One request per queued reply shows that the failing rows did not reach the fallback,
        // which would have turned them into a success.
        QCOMPARE(fx.server->requestCount(), replies.size());
        const auto error = failureAs<ApiException>(failure);
        QVERIFY(error);
        // No server sent this status: the replies here are either silent or 200, so the client
        // itself makes the 408 out of the last time-out.
        QCOMPARE(error->statusCode, 408);
        QCOMPARE(error->message(), QStringLiteral("Request timed out. Retry to resume."));
    }

    void cancelBeforeFirstAttemptSendsNothing()
    {
        RequestOptions options;
        // True from the very first look, so the client has to ask before it opens a connection,
        // not just between attempts. The 499 is likewise made by the client, as the server sees
        // nothing.
        options.cancelled = [] { return true; };

        const auto error =
            failureAs<ApiException>(failureOf(fx.client()->request("GET", QStringLiteral("/x"), options)));

        QVERIFY(error);
        QCOMPARE(error->statusCode, 499);
        QCOMPARE(error->message(), QStringLiteral("Upload paused"));
        QCOMPARE(fx.server->requestCount(), 0);
    }

    // The stop check runs during an attempt, and a stopped attempt is not retried.
    void cancelDuringAttempt_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("bodyBytes");
        auto stalled = ScriptedReply::json(200, "{\"ok\":true,\"rest\":\"arrives too late\"}");
        stalled.stallAfter = 4;
        // Together with the 60 s limit of the test this leaves the stop check as the one early way
        // out: the stall lasts 30 s, and a silent reply would last until the limit.
        stalled.stall = 30s;
        for (const Route route : {Route::Control, Route::Part}) {
            // The multiplication binds tighter than the stream operator, so the column receives
            // one int, 262144. The largest row, 64 MiB or 67108864 bytes, still fits an int.
            QTest::newRow(rowName(route, "waiting for the answer")) << route << ScriptedReply::silent() << 256 * 1024;
            QTest::newRow(rowName(route, "reading the body")) << route << stalled << 256 * 1024;
            // More than socket buffers hold, so that the sender is stuck.
            QTest::newRow(rowName(route, "sending the body"))
                << route << ScriptedReply::stallRequest(64 * 1024) << 64 * 1024 * 1024;
        }
    }

    void cancelDuringAttempt()
    {
        QFETCH(Route, route);
        QFETCH(ScriptedReply, reply);
        QFETCH(int, bodyBytes);
        fx.server->enqueue(reply);
        // A spare success is queued so that a wrong retry would be answered and the call would
        // succeed, instead of ending in a different failure.
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        // The server is told not to keep request bodies, as one row sends 64 MiB that no check
        // looks at.
        fx.server->setRecordBodies(false);
        ScriptedHttpServer *server = fx.server.get();
        RequestOptions options = bodyOptions(route, QByteArray(bodyBytes, 'b'));
        // Turns true once the server has counted the request, so the stop always falls inside a
        // running attempt and not before it. The plain pointer stays valid because the fixture
        // owns the server until cleanup.
        options.cancelled = [server] { return server->requestCount() > 0; };

        // The attempt limit is far away: only the stop check can end this call as a 499.
        const auto failure = failureOf(fx.client(60s)->request("PUT", QStringLiteral("/api/x"), options));

        const auto error = failureAs<ApiException>(failure);
        QVERIFY(error);
        QCOMPARE(error->statusCode, 499);
        QCOMPARE(error->message(), QStringLiteral("Upload paused"));
        QCOMPARE(fx.server->requestCount(), 1);
    }

    void cancelAfterRetryableAnswer_data() { resetWhileSendingBodyIsRetried_data(); }

    void cancelAfterRetryableAnswer()
    {
        QFETCH(Route, route);
        fx.server->enqueue(retryReply(503));
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        RecordingClock *clock = fx.clock.get();
        RequestOptions options = bodyOptions(route, "part");
        // The check becomes true once the clock has been asked for the first wait, that is after
        // the 503 was judged retryable and before a second attempt. The queued 200 must therefore
        // stay unused, which the request count of 1 confirms.
        options.cancelled = [clock] { return !clock->waits.isEmpty(); };

        const auto error =
            failureAs<ApiException>(failureOf(fx.client()->request("PUT", QStringLiteral("/x"), options)));

        QVERIFY(error);
        QCOMPARE(error->statusCode, 499);
        QCOMPARE(fx.server->requestCount(), 1);
    }

    // A pause pressed during a back-off ends the wait. Were the wait not stopped, this call would sleep the full
    // 30 s and then succeed with a second attempt, as the pause is only pressed while the clock waits.
    void cancelDuringBackoffWait()
    {
        // The header asks for the longest wait the client accepts, which leaves plenty of time for
        // the stop to take effect within it.
        fx.server->enqueue(retryReply(503, "30"));
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        const auto clock = std::make_shared<WatchedSystemClock>();
        ApiSettings settings;
        settings.clock = clock;
        // Pressed at the wait's second look, so that the wait's polling, not its first check, has to see it.
        const auto looksWhileWaiting = std::make_shared<int>(0);
        // Shared between the copies of the check, as is the counter, since the check is handed on
        // to the client and to the clock.
        const auto pressed = std::make_shared<bool>(false);
        RequestOptions options;
        options.cancelled = [clock, looksWhileWaiting, pressed] {
            // Looks outside the wait are not counted, because the first condition stops the
            // evaluation. Inside it the first look gives 1, which is not above 1, and the second
            // gives 2 and presses the pause. From then on the flag stays true, so the client still
            // sees it after the wait has ended.
            if (clock->waiting && ++*looksWhileWaiting > 1) *pressed = true;
            return *pressed;
        };
        const auto api = OndrelApi::create(fx.server->baseUrl(), QString(), 20s, settings);

        const auto error = failureAs<ApiException>(failureOf(api->request("GET", QStringLiteral("/x"), options)));

        QVERIFY(error);
        QCOMPARE(error->statusCode, 499);
        QCOMPARE(error->message(), QStringLiteral("Upload paused"));
        QCOMPARE(fx.server->requestCount(), 1);
        // The full 30 s were requested once; the wait was cut short by the stop, not asked for
        // with a smaller value.
        QCOMPARE(clock->waits, QList<qint64>{30000});
    }

    // Closing the client (a sign-out, a shutdown) ends a back-off wait too, instead of sitting out its 30 s.
    void closeDuringBackoffWait()
    {
        fx.server->enqueue(retryReply(503, "30"));
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        const auto clock = std::make_shared<WatchedSystemClock>();
        ApiSettings settings;
        settings.clock = clock;
        const auto api = OndrelApi::create(fx.server->baseUrl(), QString(), 20s, settings);
        // The task is kept instead of awaited, so the test can act while the call is in its
        // back-off.
        auto running = api->request("GET", QStringLiteral("/x"));
        // Runs the event loop until the back-off has begun. Closing earlier would meet the first
        // attempt instead, which closeAbortsRunningAndRefusesNewCalls covers.
        QTRY_VERIFY(clock->waiting);

        api->close();

        // A closed client ends its calls with a StateError, not with the 499 of a pause, so a
        // caller can tell the two apart. The task is moved because it can be awaited by one owner
        // only.
        QVERIFY(failureAs<StateError>(failureOf(std::move(running))));
        QCOMPARE(fx.server->requestCount(), 1);
        QCOMPARE(clock->waits, QList<qint64>{30000});
    }

    // A screen's read-only view may be the last reference while a call runs.
    void callKeepsItsClientAlive()
    {
        fx.server->enqueue(ScriptedReply::json(200, "{\"ok\":true}"));
        std::shared_ptr<const OndrelApi> api = fx.client();
        // A weak pointer observes the client without keeping it alive, so it does not distort what
        // the test measures.
        const std::weak_ptr<const OndrelApi> watched = api;

        auto running = api->request("GET", QStringLiteral("/api/x"));
        // Gives up the test's own reference while the request is still under way.
        api.reset();

        // Has to come before the await: once the call has finished it may release the client, and
        // an expired pointer would then be quite correct.
        QVERIFY(!watched.expired());
        QVERIFY(await(std::move(running)).isJson());
        QCOMPARE(fx.server->requestCount(), 1);
    }

    void closeAbortsRunningAndRefusesNewCalls_data() { resetWhileSendingBodyIsRetried_data(); }

    void closeAbortsRunningAndRefusesNewCalls()
    {
        QFETCH(Route, route);
        fx.server->enqueue(ScriptedReply::silent());
        const auto api = fx.client(60s);
        auto running = api->request("PUT", QStringLiteral("/api/slow"), bodyOptions(route, "part"));
        // Waits until the request has reached the server, so that close() meets a call that is
        // really running and not one about to start.
        QTRY_COMPARE(fx.server->requestCount(), 1);

        api->close();

        QVERIFY(failureAs<StateError>(failureOf(std::move(running))));
        // After close() a new call fails in the same way as the aborted one, and the unchanged
        // request count below shows that it sent nothing.
        QVERIFY(failureAs<StateError>(failureOf(api->request("GET", QStringLiteral("/api/x")))));
        QCOMPARE(fx.server->requestCount(), 1);
        // An aborted call must not be taken for a transport failure worth retrying: a PUT would
        // otherwise have waited and tried again.
        QCOMPARE(fx.clock->waits.size(), 0);
    }

    // Every failure of a call is one of the core's failures and is shown by its message; describe() also shows
    // what is not ours.
    void failuresAreCoreErrors()
    {
        // One way to make a call fail, with the kind of failure it must give and the text a user
        // would see. The failure is produced by a function so that each case runs in turn inside
        // the loop, not while the list is built.
        struct Case
        {
            const char *name;
            std::function<std::exception_ptr()> fail;
            std::function<bool(const std::exception_ptr &)> isKind;
            QString shown; // null: the failure's own message, whatever it reads
        };
        const QList<Case> cases{
            {"error status",
             [this] {
                 // The reply is used up by this case's single request, since a 404 is not retried,
                 // and leaves nothing queued for the cases after it.
                 fx.server->enqueue(ScriptedReply::json(404, R"({"detail":"不存在"})"));
                 return failureOf(fx.client()->request("GET", QStringLiteral("/api/x")));
             },
             [](const std::exception_ptr &f) { return failureAs<ApiException>(f).has_value(); },
             QStringLiteral("不存在")},
            {"paused",
             [this] {
                 RequestOptions options;
                 options.cancelled = [] { return true; };
                 return failureOf(fx.client()->request("GET", QStringLiteral("/api/x"), options));
             },
             [](const std::exception_ptr &f) { return failureAs<ApiException>(f).has_value(); },
             QStringLiteral("Upload paused")},
            {"transport",
             [this] {
                 // The fallback stays set for the rest of the function. That does no harm to the
                 // case after it, as a closed client sends no request. A POST to the login path is
                 // used here because it fails after one attempt.
                 fx.server->setFallback([](const RecordedRequest &) { return ScriptedReply::reset(); });
                 return failureOf(fx.client()->request("POST", QStringLiteral("/api/auth/login")));
             },
             [](const std::exception_ptr &f) { return failureAs<TransportError>(f).has_value(); }, QString()},
            {"closed client",
             [this] {
                 const auto api = fx.client();
                 api->close();
                 return failureOf(api->request("GET", QStringLiteral("/api/x")));
             },
             [](const std::exception_ptr &f) { return failureAs<StateError>(f).has_value(); },
             QStringLiteral("The service client is closed")},
        };
        for (const Case &c : cases) {
            const std::exception_ptr failure = c.fail();
            QVERIFY2(c.isKind(failure), c.name);
            // The kind is checked first and the common base second, so a caller that handles only
            // OndrelError still receives each of these failures with a message.
            const auto core = failureAs<OndrelError>(failure);
            QVERIFY2(core, c.name);
            QVERIFY2(!core->message().isEmpty(), c.name);
            // A null text stands for a message worded by the network library, which may differ
            // between platforms; there it is enough that describe() passes it on unchanged.
            QCOMPARE(describe(failure), c.shown.isNull() ? core->message() : c.shown);
        }

        // Foreign exceptions take two paths: one derived from std::exception shows its what()
        // text, and anything else, such as a thrown int, gets a fixed phrase.
        QCOMPARE(describe(std::make_exception_ptr(std::runtime_error("disk full"))), QStringLiteral("disk full"));
        QCOMPARE(describe(std::make_exception_ptr(42)), QStringLiteral("unknown error"));
    }

    // Error statuses become ApiException with the text of the first matching rule.
    void errorTexts_data()
    {
        // The rows show the order in which the text is chosen: a string in error.message, then
        // detail, then the raw body, and a fixed phrase if the body is empty. The detail column is
        // filled only where detail is an object, because only then does the exception keep it.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("detail"); // JSON of the kept detail object, empty for none

        const QByteArray json = "application/json";
        QTest::newRow("error message wins over detail")
            << 400 << json << QByteArray(R"({"detail":"second","error":{"message":"first"}})")
            << QStringLiteral("first") << QByteArray();
        // A message that is not a string is passed over rather than converted, and the search goes
        // on to detail.
        QTest::newRow("error message not a string")
            << 400 << json << QByteArray(R"({"error":{"message":5},"detail":"used"})") << QStringLiteral("used")
            << QByteArray();
        QTest::newRow("error not an object")
            << 400 << json << QByteArray(R"({"error":"x"})") << QStringLiteral(R"({"error":"x"})") << QByteArray();
        QTest::newRow("detail string") << 401 << json << QByteArray(R"({"detail":"账号或密码错误"})")
                                       << QStringLiteral("账号或密码错误") << QByteArray();
        // The object's own message becomes the text, while the whole object is kept as well, so a
        // caller can still read its code.
        QTest::newRow("detail object with message")
            << 409 << json << QByteArray(R"({"detail":{"code":"x","message":"taken"}})") << QStringLiteral("taken")
            << QByteArray(R"({"code":"x","message":"taken"})");
        // Without a message the object is written out in a compact form without quotes. The number
        // is 2^53 + 1, which a double cannot hold: had it gone through one, it would end in 992.
        QTest::newRow("detail object without message")
            << 409 << json
            << QByteArray(
                   R"({"detail":{"code":"device_bound_to_other","binding_id":9007199254740993,"ok":true,"n":null}})")
            << QStringLiteral("{code: device_bound_to_other, binding_id: 9007199254740993, ok: true, n: null}")
            << QByteArray(R"({"code":"device_bound_to_other","binding_id":9007199254740993,"ok":true,"n":null})");
        // A list is rendered in the same unquoted form, nested values included, but it is not kept
        // as a detail object.
        QTest::newRow("detail list") << 422 << json
                                     << QByteArray(R"({"detail":[{"loc":["body","phone"],"msg":"bad"},3,1.5,false]})")
                                     << QStringLiteral("[{loc: [body, phone], msg: bad}, 3, 1.5, false]")
                                     << QByteArray();
        QTest::newRow("detail number") << 400 << json << QByteArray(R"({"detail":12})") << QStringLiteral("12")
                                       << QByteArray();
        QTest::newRow("detail null uses body")
            << 400 << json << QByteArray(R"({"detail":null})") << QStringLiteral(R"({"detail":null})") << QByteArray();
        // The quotes remain in the expected text, because a body that is valid JSON but not an
        // object is shown as it was received, not as the string it contains.
        QTest::newRow("JSON string body")
            << 400 << json << QByteArray(R"("oops")") << QStringLiteral(R"("oops")") << QByteArray();
        QTest::newRow("empty body") << 500 << json << QByteArray() << QStringLiteral("request failed") << QByteArray();
        QTest::newRow("HTML gateway page")
            << 502 << QByteArray("text/html") << QByteArray("<html><body>Bad Gateway</body></html>")
            << QStringLiteral("<html><body>Bad Gateway</body></html>") << QByteArray();
        // The byte e9 at the end of the text is not valid UTF-8, so the decoder falls back to
        // Latin-1, where it is é. The next row has no charset either but is valid UTF-8, and is
        // read as such.
        QTest::newRow("Latin-1 without charset")
            << 500 << QByteArray("text/plain") << QByteArray("caf\xe9") << QStringLiteral("café") << QByteArray();
        QTest::newRow("UTF-8 without charset") << 403 << QByteArray("text/plain") << QByteArray("服务暂时不可用")
                                               << QStringLiteral("服务暂时不可用") << QByteArray();
        QTest::newRow("charset named") << 500 << QByteArray("text/plain; charset=\"UTF-8\"") << QByteArray("服务繁忙")
                                       << QStringLiteral("服务繁忙") << QByteArray();
        QTest::newRow("JSON body without charset is UTF-8")
            << 400 << json << QByteArray(R"({"msg":"设备"})") << QStringLiteral(R"({"msg":"设备"})") << QByteArray();
        QTest::newRow("407 is an answer") << 407 << json << QByteArray(R"({"detail":"proxy says no"})")
                                          << QStringLiteral("proxy says no") << QByteArray();
        // The stray byte makes the JSON unreadable, so its detail is not extracted; the whole body
        // is shown instead, with ff read as the Latin-1 letter ÿ.
        QTest::newRow("invalid UTF-8 in JSON falls back to text")
            << 400 << json << QByteArray("{\"detail\":\"\xff\"}") << QStringLiteral("{\"detail\":\"ÿ\"}")
            << QByteArray();
    }

    void errorTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QByteArray, detail);
        fx.server->enqueue(ScriptedReply::text(status, body, contentType));

        // A POST to this path gets a single attempt, so the 502 row needs just one queued reply
        // and no status in the table leads to a retry.
        const auto error = failureAs<ApiException>(failureOf(fx.client()->request("POST", QStringLiteral("/api/x"))));

        QVERIFY(error);
        QCOMPARE(error->statusCode, status);
        QCOMPARE(error->message(), message);
        QCOMPARE(error->detail.has_value(), !detail.isEmpty());
        // Compares the serialised form, which also pins the order of the keys and the exact digits
        // of large integers.
        if (error->detail) QCOMPARE(dumped(*error->detail), detail);
    }

    void successBodies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value"); // text, or JSON as sent back

        const QByteArray json = "application/json";
        // Two kinds of empty answer are kept apart: 204 gives no value at all, while an empty 200
        // gives an empty text even though its type says JSON.
        QTest::newRow("204 is nothing") << 204 << json << QByteArray() << QStringLiteral("nothing") << QString();
        QTest::newRow("empty 200 is empty text") << 200 << json << QByteArray() << QStringLiteral("text") << QString();
        QTest::newRow("plain text") << 200 << QByteArray("text/plain") << QByteArray("pong") << QStringLiteral("text")
                                    << QStringLiteral("pong");
        // The keys are deliberately not in alphabetical order, and the values reach 2^63 - 1 and
        // 2^64 - 1. A parser that sorted keys or stored numbers as double would change the text
        // that comes back.
        QTest::newRow("order and 64-bit integers kept")
            << 200 << json
            << QByteArray(R"({"z":1,"a":9223372036854775807,"m":-9007199254740993,"u":18446744073709551615})")
            << QStringLiteral("json")
            << QStringLiteral(R"({"z":1,"a":9223372036854775807,"m":-9007199254740993,"u":18446744073709551615})");
        QTest::newRow("array") << 201 << json << QByteArray(R"([3,"中",null])") << QStringLiteral("json")
                               << QStringLiteral(R"([3,"中",null])");
        // The three bytes are the UTF-8 form of U+FEFF. They are not skipped, so parsing fails and
        // the body comes back as text with the mark still at its front.
        QTest::newRow("byte order mark is not JSON")
            << 200 << json << QByteArray("\xef\xbb\xbf{}") << QStringLiteral("text") << QStringLiteral("\uFEFF{}");
    }

    void successBodies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, value);
        fx.server->enqueue(ScriptedReply::text(status, body, contentType));

        const ApiResult result = await(fx.client()->request("GET", QStringLiteral("/api/x")));

        if (kind == QLatin1String("nothing")) {
            QVERIFY(result.isNothing());
        } else if (kind == QLatin1String("text")) {
            QVERIFY(result.isText());
            QCOMPARE(result.text(), value);
        } else {
            QVERIFY(result.isJson());
            // The value is written out again and compared as text, so a change in key order,
            // digits or non-ASCII characters shows up.
            QCOMPARE(QString::fromUtf8(dumped(result.json())), value);
        }
    }

    void requestHeadersAndBody_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<HeaderList>("extraHeaders");
        QTest::addColumn<QByteArray>("authorization"); // empty: none sent

        QTest::newRow("bearer") << QStringLiteral("t0k") << HeaderList{} << QByteArray("Bearer t0k");
        QTest::newRow("no token, no header") << QString() << HeaderList{} << QByteArray();
        // The caller's name is in lower case on purpose: header names ignore case, so it has to
        // take the place of the client's own Authorization header and not go out beside it.
        QTest::newRow("caller replaces it")
            << QStringLiteral("t0k") << HeaderList{{"authorization", "Other x"}} << QByteArray("Other x");
    }

    void requestHeadersAndBody()
    {
        QFETCH(QString, token);
        QFETCH(HeaderList, extraHeaders);
        QFETCH(QByteArray, authorization);
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        Json body = Json::object();
        // The keys are added in an order that is not alphabetical, and the expected body below has
        // them in that same order. The characters are expected as plain UTF-8, not as escape
        // sequences.
        body["zeta"] = "中文";
        body["alpha"] = 9007199254740993LL;
        body["list"] = Json::array({true, nullptr});
        RequestOptions options = withJson(body);
        options.headers = extraHeaders;

        await(fx.client(20s, token)->request("POST", QStringLiteral("/api/x"), options));

        const auto request = fx.onlyRequest();
        QCOMPARE(request.header("Content-Type"), std::optional<QByteArray>("application/json"));
        QCOMPARE(request.body, QByteArray(R"({"zeta":"中文","alpha":9007199254740993,"list":[true,null]})"));
        // Counting the names catches a header sent twice, which reading a single value would miss.
        // For an empty token the header must be absent altogether, not sent with an empty value.
        QCOMPARE(request.headerNames().count("authorization"), authorization.isEmpty() ? 0 : 1);
        if (!authorization.isEmpty()) QCOMPARE(request.header("Authorization"), std::optional(authorization));
    }
};

// Creates an application object without a GUI, which is enough here: the network code, the timers
// and the QTRY macros need an event loop but no display.
QTEST_GUILESS_MAIN(ApiTransportTest)
#include "test_api_transport.moc"
