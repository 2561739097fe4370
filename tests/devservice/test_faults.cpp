/*
 * Runs the service inside the test process, arms faults on it or sends it awkward requests, then
 * checks what an HTTP client gets back and what the request recorder kept. Apart from
 * ruleMatching, which asks a Faults object directly, the tests start a RunningService of their
 * own, so armed rules and changed settings do not carry over. Upload tests share one path:
 * startOneFile creates the upload and inits its file, the test sends a part, and an ack or a
 * further send shows whether it was stored. A fault must be armed before the request it should
 * hit, and rules with a count are spent by the requests they match.
 */
#include "service_fixture.h"
#include "test_support.h"

#include <QTest>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

using namespace ondrel::dev;
using namespace ondrel::dev::testing;

namespace {

// Parts of 64 KiB (65536 bytes) keep the test data small: a 60000-byte file still fits in one
// part, while 200000 bytes need more than three.
ServiceOptions withSmallParts()
{
    ServiceOptions o;
    o.partSize = 64 * 1024;
    return o;
}

// `path` has no /ondrel base, because HttpClient adds that itself; a request written by hand must
// pass it through RunningService::path first.
struct PartTarget
{
    std::int64_t upload = 0;
    std::int64_t file = 0;
    std::string path;
};

// Goes as far as init, after which parts can be requested, and leaves sending them to the caller.
// Upload 1 with file 2 gives the path /api/collect/uploads/1/files/2, to which tests append
// /parts/1 or /parts/1/ack.
PartTarget startOneFile(const HttpClient &api, const std::string &bytes)
{
    UploadDriver up(api);
    const Json created = up.create({{"a.bin", bytes}});
    // The path stays empty here because it is built from the two ids just read.
    PartTarget t{created["id"].get<std::int64_t>(), UploadDriver::fileId(created, "a.bin"), {}};
    t.path = "/api/collect/uploads/" + std::to_string(t.upload) + "/files/" + std::to_string(t.file);
    api.post(t.path + "/init", Json::object());
    return t;
}

// `keepAlive` is what the reply's HTTP version and Connection header announce, not the state of
// the socket after the read.
struct RawReply
{
    int status = 0;
    bool keepAlive = true;
    std::string body;
};

// Sends `wire` to the service, ends the sending side and reads one reply. A server still waiting for the body
// sees the end instead of waiting for ever, and resets the connection (the read then throws).
RawReply sendAndStop(std::uint16_t port, const std::string &wire)
{
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    net::write(socket, net::buffer(wire));
    socket.shutdown(net::ip::tcp::socket::shutdown_send);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Reads one response message and no more, so an interim 100 Continue would be returned as the
    // reply and fail a caller that expects a final status.
    http::read(socket, buffer, res);
    return RawReply{static_cast<int>(res.result_int()), res.keep_alive(), res.body()};
}

} // namespace

// QTest runs the private slots and calls a slot named X_data first to fill the table for X.
// Q_OBJECT in a .cpp file needs the generated .moc included after the class, as is done below.
class TestFaults final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An empty `retryAfter` stands for a fault that sends no Retry-After header.
    void statusForTheNextRequests_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("retryAfter");
        QTest::newRow("429 with hint") << 429 << QStringLiteral("2");
        QTest::newRow("502 without hint") << 502 << QString();
        QTest::newRow("503 with hint") << 503 << QStringLiteral("120");
        QTest::newRow("504 without hint") << 504 << QString();
    }

    // Shows that a rule with count 2 fails exactly the next two matching requests, and that
    // requests which do not match neither fail nor use up the count.
    void statusForTheNextRequests()
    {
        QFETCH(int, status);
        QFETCH(QString, retryAfter);
        RunningService s;
        StatusFault fault;
        fault.match = {"GET", "/api/collect/labels"};
        fault.status = status;
        fault.count = 2;
        // Leaving the optional unset differs from setting it to an empty string: the row without a
        // hint expects no header value at all.
        if (!retryAfter.isEmpty()) fault.retryAfter = retryAfter.toStdString();
        s.service().faults().addStatus(fault);

        const HttpClient c = s.signedIn("collector");
        // Signing in and this request both happen while the rule is armed. If either used up the
        // count, the loop below would see fewer than two faults.
        QCOMPARE(c.get("/api/collect/device-names").status, 200);
        for (int i = 0; i < 2; ++i) {
            const HttpResult r = c.get("/api/collect/labels");
            QCOMPARE(r.status, status);
            QCOMPARE(q(r.header("retry-after")), retryAfter);
            QVERIFY(r.json()["detail"].is_string());
        }
        // The third matching request finds the count spent and reaches the real handler.
        QCOMPARE(c.get("/api/collect/labels").status, 200);
    }

    void ruleMatching_data()
    {
        QTest::addColumn<QString>("ruleMethod");
        QTest::addColumn<QString>("rulePath");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        // An empty method in a rule matches every method, as the GET and POST rows that use it
        // show.
        const QString any;
        QTest::newRow("api path under the base")
            << any << QStringLiteral("/api/collect/labels") << QStringLiteral("GET")
            << QStringLiteral("/ondrel/api/collect/labels") << true;
        QTest::newRow("exact means exact") << any << QStringLiteral("/api/collect/uploads") << QStringLiteral("POST")
                                           << QStringLiteral("/ondrel/api/collect/uploads/1/commit") << false;
        QTest::newRow("prefix") << any << QStringLiteral("/api/collect/uploads/*") << QStringLiteral("POST")
                                << QStringLiteral("/ondrel/api/collect/uploads/1/commit") << true;
        // The path fits the prefix here, so the method alone makes the rule miss.
        QTest::newRow("other method") << QStringLiteral("PUT") << QStringLiteral("/api/collect/uploads/*")
                                      << QStringLiteral("GET") << QStringLiteral("/ondrel/api/collect/uploads/1/detail")
                                      << false;
        // The object store lies outside the base path, so its rules are compared with the request
        // path unchanged.
        QTest::newRow("object store as it stands") << QStringLiteral("PUT") << QStringLiteral("/objects/*")
                                                   << QStringLiteral("PUT") << QStringLiteral("/objects/1/2/3") << true;
        // The rule means /ondrel/api/auth/me, so the same text without the base is a different
        // path and must not match.
        QTest::newRow("api path without the base") << any << QStringLiteral("/api/auth/me") << QStringLiteral("GET")
                                                   << QStringLiteral("/api/auth/me") << false;
    }

    // Arms a status rule and a delay rule with the same match, so both kinds must agree on every
    // row.
    void ruleMatching()
    {
        QFETCH(QString, ruleMethod);
        QFETCH(QString, rulePath);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, matches);
        Faults faults(DevService::basePath);
        faults.addStatus(StatusFault{{ruleMethod.toStdString(), rulePath.toStdString()}, 503, 1, std::nullopt});
        faults.addDelay(
            DelayFault{{ruleMethod.toStdString(), rulePath.toStdString()}, std::chrono::milliseconds(5), 1});
        // take() both decides and consumes: one call returns the status and the delay together and
        // uses up one count of each rule that matched.
        const FaultDecision first = faults.take(method.toStdString(), path.toStdString());
        QCOMPARE(first.status.has_value(), matches);
        QCOMPARE(first.delay.count() > 0, matches);
        // Rules with a count are used up.
        const FaultDecision second = faults.take(method.toStdString(), path.toStdString());
        // Rows that never matched pass here as well, since their rules still do not apply on a
        // second call.
        QVERIFY(!second.status && second.delay.count() == 0);
    }

    // The part URL points to the object store, so the rule has to be written for /objects/ and not
    // for the API path that hands the URL out.
    void prefixRuleCoversTheObjectStore()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        const std::string bytes = patternBytes(1000, 1);
        const PartTarget t = startOneFile(api, bytes);
        s.service().faults().addStatus(StatusFault{{"PUT", "/objects/*"}, 503, 1, std::nullopt});
        const std::string url = api.get(t.path + "/parts/1").json()["url"].get<std::string>();
        QCOMPARE(HttpClient::send("PUT", url, bytes, {}).status, 503);
        // The same URL works on the second try, so an injected failure does not use up the URL.
        QCOMPARE(HttpClient::send("PUT", url, bytes, {}).status, 200);
    }

    // Cuts the connection during the first PUT and then checks three sides of it: the client gets
    // an exception, the ack finds no part, and a repeat succeeds.
    void resetMidBodyStoresNothing()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        const std::string bytes = patternBytes(60000, 2);
        const PartTarget t = startOneFile(api, bytes);
        // The limit of 20000 lies well below the 60000 bytes sent, so the reset comes while the
        // body is still under way.
        s.service().faults().addReset(ResetFault{{"PUT", "/objects/*"}, 20000, 1});
        const std::string url = api.get(t.path + "/parts/1").json()["url"].get<std::string>();

        QVERIFY_THROWS_EXCEPTION(boost::system::system_error, HttpClient::send("PUT", url, bytes, {}));
        // The etag is the correct MD5 of the part, so the refusal can only come from the part not
        // being stored.
        QCOMPARE(api.post(t.path + "/parts/1/ack", Json{{"etag", md5Hex(bytes)}}).status, 400);
        const auto recorded = s.service().recorder().matching("PUT", "/1");
        // Exactly one record also shows that the client did not repeat the PUT on its own. Status
        // 0 marks a request that never got a response.
        QCOMPARE(recorded.size(), std::size_t(1));
        QCOMPARE(recorded[0].status, 0);

        const HttpResult again = HttpClient::send("PUT", url, bytes, {});
        QCOMPARE(again.status, 200);
        QCOMPARE(api.post(t.path + "/parts/1/ack", Json{{"etag", md5Hex(bytes)}}).status, 200);
    }

    // Combines a throughput cap with delayed GET requests; both may cost time but must not lose or
    // change data.
    void slowedServiceStillStoresEveryByte()
    {
        RunningService s(withSmallParts());
        s.service().faults().setThroughputCap(20 * 1024 * 1024);
        s.service().faults().addDelay(DelayFault{{"GET", "/api/collect/uploads/*"}, std::chrono::milliseconds(20), 2});
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(200000, 4);
        const Json created = up.create({{"a.bin", bytes}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "a.bin");
        up.sendMissingParts(upload, file, bytes);
        // The digest covers the whole file, so this checks the joined parts and not just each part
        // by itself.
        QCOMPARE(up.complete(upload, file, sha256Hex(bytes)).status, 200);
        // An empty list means that both counts of the delay rule were spent, so the upload really
        // went through the delayed requests.
        QVERIFY(s.service().faults().describe()["delay"].empty());
    }

    // Follows one part URL through three stages: refused by a client that checks certificates,
    // accepted by one that does not, and back to plain http once the option is off.
    void presignedTlsUsesAnUntrustedCertificate()
    {
        RunningService s(withSmallParts());
        // Must come before the URL is requested, because the setting decides the scheme of the
        // URLs handed out from then on.
        s.service().faults().setPresignTls(true);
        const HttpClient api = s.signedIn("collector");
        const std::string bytes = patternBytes(5000, 3);
        const PartTarget t = startOneFile(api, bytes);
        const std::string url = api.get(t.path + "/parts/1").json()["url"].get<std::string>();
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        QVERIFY2(url.rfind("https://127.0.0.1:", 0) == 0, url.c_str());

        try {
            // The last argument turns certificate checking on; the call further down passes false
            // for the same URL.
            HttpClient::send("PUT", url, bytes, {}, true);
            QFAIL("the self-signed certificate was trusted");
        } catch (const boost::system::system_error &e) {
            // A refused connection would throw the same exception type, so the message is checked
            // to make sure that the certificate was the reason.
            QVERIFY2(q(e.what()).contains(QStringLiteral("certificate verify failed")), e.what());
        }
        // The store behind it works for a client that does not check the certificate.
        const HttpResult put = HttpClient::send("PUT", url, bytes, {}, false);
        QCOMPARE(put.status, 200);
        // Acks with the etag the store returned instead of a digest computed here, which is how an
        // uploader would pass it on.
        QCOMPARE(api.post(t.path + "/parts/1/ack", Json{{"etag", put.header("etag")}}).status, 200);
        QVERIFY(s.service().recorder().matching("PUT", "/1").back().tls);

        s.service().faults().setPresignTls(false);
        // The same part now gets an http URL, so the option takes effect while the service runs.
        QVERIFY(api.get(t.path + "/parts/1").json()["url"].get<std::string>().rfind("http://", 0) == 0);
    }

    // A test that starts the service as a child process cannot call faults() or recorder(), so the
    // same controls exist as /_dev/ routes. This test drives them over HTTP without signing in and
    // reads the effect from the service object.
    void controlRoutesForChildProcesses()
    {
        RunningService s;
        const HttpClient control = s.client();
        const HttpResult applied =
            control.post("/_dev/faults",
                         Json{{"status", Json::array({Json{{"path", "/api/auth/uploader-version"}, {"status", 502}}})},
                              {"lookup", false}});
        QCOMPARE(applied.status, 200);
        // The rule named neither a method nor a count, yet it hits this GET and is gone for the
        // next: a count left out means one.
        QCOMPARE(control.get("/api/auth/uploader-version").status, 502);
        QCOMPARE(control.get("/api/auth/uploader-version").status, 200);
        QVERIFY(!s.service().faults().lookupAvailable());
        // A path that is not a string is refused with 422 instead of being ignored or converted.
        QCOMPARE(control.post("/_dev/faults", Json{{"status", Json::array({Json{{"path", 1}}})}}).status, 422);

        QCOMPARE(control.post("/_dev/settings", Json{{"minimum_version", "9.0.0"}, {"part_size", 1024}}).status, 200);
        QCOMPARE(q(s.service().minimumVersion()), QStringLiteral("9.0.0"));
        QCOMPARE(s.service().uploads().partSize(), std::uint64_t(1024));
        // A minimum version needs all its parts: 9.0.0 was taken above, while a bare 9 is refused.
        QCOMPARE(control.post("/_dev/settings", Json{{"minimum_version", "9"}}).status, 422);

        // The record holds the service's own traffic only, with secrets masked.
        s.signedIn("collector").get("/api/auth/me");
        const Json requests = control.get("/_dev/requests").json();
        bool sawLogin = false;
        for (const Json &r : requests) {
            // Several control requests were sent before this point, so the check would fail if
            // they were recorded.
            QVERIFY(r["path"].get<std::string>().find("/_dev/") == std::string::npos);
            if (r["path"] == "/ondrel/api/auth/login/password") {
                sawLogin = true;
                // Masking replaces the secret value alone; the user name and, below, the word
                // Bearer stay readable.
                QCOMPARE(q(r["body"]["password"].get<std::string>()), QStringLiteral("***"));
                QCOMPARE(q(r["body"]["username"].get<std::string>()), QStringLiteral("collector"));
            }
            if (r["path"] == "/ondrel/api/auth/me")
                QCOMPARE(q(r["headers"]["authorization"].get<std::string>()), QStringLiteral("Bearer ***"));
        }
        // Without this flag the loop would also pass on an empty list or one that lacks the login.
        QVERIFY(sawLogin);
    }

    // The body never reaches a handler that could refuse it: the recorder masks every request's body first.
    void deeplyNestedBodyIsRefusedAndTheServiceLives()
    {
        RunningService s;
        const HttpClient c = s.client();
        // As many closing as opening brackets makes 400000 bytes of valid JSON, the size that the
        // recorder's placeholder must show.
        const std::size_t depth = 200000;
        const std::string nested = std::string(depth, '[') + std::string(depth, ']');
        const HttpResult r =
            c.request("POST", "/api/auth/login/password", nested, {{"Content-Type", "application/json"}});
        QCOMPARE(r.status, 400);
        // A parser that recursed once per level could exhaust the stack and end the process, so a
        // second request proves that the service is still up.
        QCOMPARE(c.get("/api/auth/uploader-version").status, 200);

        const auto logins = s.service().recorder().matching("POST", "/api/auth/login/password");
        QCOMPARE(logins.size(), std::size_t(1));
        QCOMPARE(q(logins[0].body), QStringLiteral("<400000 bytes>"));
        // The listing serializes the record again, so it has to cope with this entry too.
        QCOMPARE(c.get("/_dev/requests").status, 200);
    }

    // Percent-decoded paths and header values are bytes, not necessarily UTF-8; the listing must still be served.
    void requestBytesThatAreNotUtf8StayListable()
    {
        RunningService s;
        const HttpClient c = s.client();
        // The bytes FF and FE never occur in UTF-8, and E9 opens a three-byte sequence that is not
        // continued here. The 404 is the ordinary answer to an unknown path.
        QCOMPARE(c.request("GET", "/api/%FF%FE", {}, {{"X-Note", "caf\xE9"}}).status, 404);
        const HttpResult listing = c.get("/_dev/requests");
        QCOMPARE(listing.status, 200);
        const Json all = listing.json();
        // The listing request is not part of its own result, which leaves the one request above.
        QCOMPARE(all.size(), std::size_t(1));
        // Each invalid byte becomes one U+FFFD, so two bytes give two replacement characters.
        QCOMPARE(q(all[0]["path"].get<std::string>()), QStringLiteral("/ondrel/api/\uFFFD\uFFFD"));
        QCOMPARE(q(all[0]["headers"]["x-note"].get<std::string>()), QStringLiteral("caf\uFFFD"));
    }

    // A body that parses as JSON is kept with its secrets masked, at the top level and in nested
    // objects. One that does not parse is reduced to its length, since there is no telling where
    // its secrets are.
    void signInSecretsAreNotRecorded_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("recorded");
        QTest::newRow("one-time code") << QStringLiteral("/api/auth/login")
                                       << QStringLiteral(R"({"phone":"13800000000","code":"246810"})")
                                       << QStringLiteral(R"({"phone":"13800000000","code":"***"})");
        QTest::newRow("nested code") << QStringLiteral("/api/auth/register")
                                     << QStringLiteral(R"({"user":{"code":"246810","password":"hunter22"}})")
                                     << QStringLiteral(R"({"user":{"code":"***","password":"***"}})");
        // Sent with a JSON content type like the other rows, but the text is not JSON, so only its
        // 36 bytes are counted.
        QTest::newRow("form body") << QStringLiteral("/api/auth/login/password")
                                   << QStringLiteral("username=collector&password=hunter22")
                                   << QStringLiteral("<36 bytes>");
        QTest::newRow("broken JSON") << QStringLiteral("/api/auth/login/password")
                                     << QStringLiteral(R"({"password":"hunter22")") << QStringLiteral("<22 bytes>");
    }

    void signInSecretsAreNotRecorded()
    {
        QFETCH(QString, route);
        QFETCH(QString, body);
        QFETCH(QString, recorded);
        RunningService s;
        // Starts from an empty record, so the single entry below must be the request sent here.
        s.service().recorder().clear();
        // The reply is ignored on purpose: secrets must be masked whether or not the route accepts
        // the body.
        s.client().request("POST", route.toStdString(), body.toStdString(), {{"Content-Type", "application/json"}});
        const auto all = s.service().recorder().requests();
        QCOMPARE(all.size(), std::size_t(1));
        // Compares the exact text, so the masked JSON must also keep its key order and compact
        // form: phone stays before code.
        QCOMPARE(q(all[0].body), recorded);
    }

    // The part's length is known before its body arrives; a wrong declared length is not streamed to disk first.
    void directPartWithAWrongDeclaredLengthIsRefusedUpFront_data()
    {
        QTest::addColumn<bool>("expectContinue");
        QTest::newRow("body sent at once") << false;
        QTest::newRow("body held for 100-continue") << true;
    }

    // Declares ten billion bytes for a part of 1000 and expects the refusal without the service
    // waiting for the rest.
    void directPartWithAWrongDeclaredLengthIsRefusedUpFront()
    {
        QFETCH(bool, expectContinue);
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        const std::string bytes = patternBytes(1000, 21);
        const PartTarget t = startOneFile(api, bytes);
        // The request is written out by hand because its Content-Length must disagree with what is
        // sent. The length also does not fit in 32 bits, and the reply has to quote it unchanged.
        std::string wire = "PUT " + RunningService::path(t.path + "/parts/1") +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.service().port()) +
                           "\r\nContent-Length: 10000000000\r\nAuthorization: " + api.authorizationHeader() + "\r\n";
        if (expectContinue) wire += "Expect: 100-continue\r\n";
        wire += "\r\n";
        // With Expect: 100-continue the client holds the body back until told to go on, so only
        // the headers are sent in that row.
        if (!expectContinue) wire += bytes;

        const RawReply reply = sendAndStop(s.service().port(), wire);
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.find("10000000000") != std::string::npos, reply.body.c_str());
        // The rest of the declared body never arrives. On a connection kept open, the next request
        // would be taken for part of it.
        QVERIFY(!reply.keepAlive);
        // Part 1 is still listed as missing and is the only one sent now, so the refused request
        // left nothing behind.
        QCOMPARE(UploadDriver(api).sendMissingParts(t.upload, t.file, bytes, true), std::vector<int>{1});
    }

    // A web page must not drive this unauthenticated service: not through a name that resolves to it, nor
    // with a cross-site request to its address.
    void onlyLoopbackCallersAreServed_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<int>("status");
        QTest::newRow("address and port") << QStringLiteral("127.0.0.1:%1") << QString() << 200;
        // Host names are case-insensitive, so mixed case must be accepted.
        QTest::newRow("localhost") << QStringLiteral("LocalHost:%1") << QString() << 200;
        QTest::newRow("own origin") << QStringLiteral("127.0.0.1:%1") << QStringLiteral("http://127.0.0.1:%1") << 200;
        QTest::newRow("rebound name") << QStringLiteral("attacker.example:%1") << QString() << 421;
        // This name begins with the loopback address but goes on, so comparing only the start of
        // the Host would let it through.
        QTest::newRow("loopback suffix") << QStringLiteral("127.0.0.1.attacker.example:%1") << QString() << 421;
        QTest::newRow("other port") << QStringLiteral("127.0.0.1:1") << QString() << 421;
        QTest::newRow("empty host") << QString() << QString() << 421;
        QTest::newRow("cross-site page") << QStringLiteral("127.0.0.1:%1") << QStringLiteral("http://attacker.example")
                                         << 403;
        // Browsers send the literal text null for origins they will not name, such as sandboxed
        // frames; it must not count as a missing Origin.
        QTest::newRow("opaque origin") << QStringLiteral("127.0.0.1:%1") << QStringLiteral("null") << 403;
    }

    void onlyLoopbackCallersAreServed()
    {
        QFETCH(QString, host);
        QFETCH(QString, origin);
        QFETCH(int, status);
        RunningService s;
        const QString port = QString::number(s.service().port());
        const auto withPort = [&port](const QString &text) {
            // Texts without a placeholder are passed through, because QString::arg warns when
            // there is nothing to replace.
            return (text.contains(QStringLiteral("%1")) ? text.arg(port) : text).toStdString();
        };
        // A browser may post text/plain to another site without asking first, so the content type
        // gives no protection and the Host and Origin checks must do the work.
        std::map<std::string, std::string> headers{{"Content-Type", "text/plain"}, {"Host", withPort(host)}};
        if (!origin.isEmpty()) headers.emplace("Origin", withPort(origin));
        const std::string before = s.service().minimumVersion();
        const HttpResult r = s.client().request("POST", "/_dev/settings", R"({"minimum_version":"9.9.9"})", headers);
        QCOMPARE(r.status, status);
        // A refusal has to come before the setting is applied, so the status alone is not enough:
        // the old version must still be in place.
        QCOMPARE(q(s.service().minimumVersion()), status == 200 ? QStringLiteral("9.9.9") : q(before));
    }

    void oneRequestAtATimeIsRecordedInOrder()
    {
        RunningService s;
        const HttpClient c = s.signedIn("collector");
        c.get("/api/collect/labels");
        c.get("/api/collect/nothing-here");
        const auto all = s.service().recorder().requests();
        // The sign-in counts as the first of the three, and a request that ends in 404 is recorded
        // like any other.
        QCOMPARE(all.size(), std::size_t(3));
        QCOMPARE(q(all[0].path), QStringLiteral("/ondrel/api/auth/login/password"));
        QCOMPARE(all[1].status, 200);
        QCOMPARE(all[2].status, 404);
        QVERIFY(all[0].sequence < all[1].sequence && all[1].sequence < all[2].sequence);
    }
};

#include "test_faults.moc"

// Hands the suite over as a plain QObject, so test_main.cpp can run it without seeing the class.
std::unique_ptr<QObject> makeFaultTests()
{
    return std::make_unique<TestFaults>();
}
