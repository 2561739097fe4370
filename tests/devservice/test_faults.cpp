#include "service_fixture.h"
#include "test_support.h"

#include <QTest>

#include <boost/system/system_error.hpp>

using namespace ondrel::dev;
using namespace ondrel::dev::testing;

namespace {

ServiceOptions withSmallParts()
{
    ServiceOptions o;
    o.partSize = 64 * 1024;
    return o;
}

struct PartTarget
{
    std::int64_t upload = 0;
    std::int64_t file = 0;
    std::string path;
};

PartTarget startOneFile(const HttpClient &api, const std::string &bytes)
{
    UploadDriver up(api);
    const Json created = up.create({{"a.bin", bytes}});
    PartTarget t{created["id"].get<std::int64_t>(), UploadDriver::fileId(created, "a.bin"), {}};
    t.path = "/api/collect/uploads/" + std::to_string(t.upload) + "/files/" + std::to_string(t.file);
    api.post(t.path + "/init", Json::object());
    return t;
}

} // namespace

class TestFaults final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusForTheNextRequests_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("retryAfter");
        QTest::newRow("429 with hint") << 429 << QStringLiteral("2");
        QTest::newRow("502 without hint") << 502 << QString();
        QTest::newRow("503 with hint") << 503 << QStringLiteral("120");
        QTest::newRow("504 without hint") << 504 << QString();
    }

    void statusForTheNextRequests()
    {
        QFETCH(int, status);
        QFETCH(QString, retryAfter);
        RunningService s;
        StatusFault fault;
        fault.match = {"GET", "/api/collect/labels"};
        fault.status = status;
        fault.count = 2;
        if (!retryAfter.isEmpty()) fault.retryAfter = retryAfter.toStdString();
        s.service().faults().addStatus(fault);

        const HttpClient c = s.signedIn("collector");
        QCOMPARE(c.get("/api/collect/device-names").status, 200);
        for (int i = 0; i < 2; ++i) {
            const HttpResult r = c.get("/api/collect/labels");
            QCOMPARE(r.status, status);
            QCOMPARE(q(r.header("retry-after")), retryAfter);
            QVERIFY(r.json()["detail"].is_string());
        }
        QCOMPARE(c.get("/api/collect/labels").status, 200);
    }

    void ruleMatching_data()
    {
        QTest::addColumn<QString>("ruleMethod");
        QTest::addColumn<QString>("rulePath");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        const QString any;
        QTest::newRow("api path under the base")
            << any << QStringLiteral("/api/collect/labels") << QStringLiteral("GET")
            << QStringLiteral("/ondrel/api/collect/labels") << true;
        QTest::newRow("exact means exact") << any << QStringLiteral("/api/collect/uploads") << QStringLiteral("POST")
                                           << QStringLiteral("/ondrel/api/collect/uploads/1/commit") << false;
        QTest::newRow("prefix") << any << QStringLiteral("/api/collect/uploads/*") << QStringLiteral("POST")
                                << QStringLiteral("/ondrel/api/collect/uploads/1/commit") << true;
        QTest::newRow("other method") << QStringLiteral("PUT") << QStringLiteral("/api/collect/uploads/*")
                                      << QStringLiteral("GET") << QStringLiteral("/ondrel/api/collect/uploads/1/detail")
                                      << false;
        QTest::newRow("object store as it stands") << QStringLiteral("PUT") << QStringLiteral("/objects/*")
                                                   << QStringLiteral("PUT") << QStringLiteral("/objects/1/2/3") << true;
        QTest::newRow("api path without the base") << any << QStringLiteral("/api/auth/me") << QStringLiteral("GET")
                                                   << QStringLiteral("/api/auth/me") << false;
    }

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
        const FaultDecision first = faults.take(method.toStdString(), path.toStdString());
        QCOMPARE(first.status.has_value(), matches);
        QCOMPARE(first.delay.count() > 0, matches);
        // Rules with a count are used up.
        const FaultDecision second = faults.take(method.toStdString(), path.toStdString());
        QVERIFY(!second.status && second.delay.count() == 0);
    }

    void prefixRuleCoversTheObjectStore()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        const std::string bytes = patternBytes(1000, 1);
        const PartTarget t = startOneFile(api, bytes);
        s.service().faults().addStatus(StatusFault{{"PUT", "/objects/*"}, 503, 1, std::nullopt});
        const std::string url = api.get(t.path + "/parts/1").json()["url"].get<std::string>();
        QCOMPARE(HttpClient::send("PUT", url, bytes, {}).status, 503);
        QCOMPARE(HttpClient::send("PUT", url, bytes, {}).status, 200);
    }

    void resetMidBodyStoresNothing()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        const std::string bytes = patternBytes(60000, 2);
        const PartTarget t = startOneFile(api, bytes);
        s.service().faults().addReset(ResetFault{{"PUT", "/objects/*"}, 20000, 1});
        const std::string url = api.get(t.path + "/parts/1").json()["url"].get<std::string>();

        QVERIFY_THROWS_EXCEPTION(boost::system::system_error, HttpClient::send("PUT", url, bytes, {}));
        QCOMPARE(api.post(t.path + "/parts/1/ack", Json{{"etag", md5Hex(bytes)}}).status, 400);
        const auto recorded = s.service().recorder().matching("PUT", "/1");
        QCOMPARE(recorded.size(), std::size_t(1));
        QCOMPARE(recorded[0].status, 0);

        const HttpResult again = HttpClient::send("PUT", url, bytes, {});
        QCOMPARE(again.status, 200);
        QCOMPARE(api.post(t.path + "/parts/1/ack", Json{{"etag", md5Hex(bytes)}}).status, 200);
    }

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
        QCOMPARE(up.complete(upload, file, sha256Hex(bytes)).status, 200);
        QVERIFY(s.service().faults().describe()["delay"].empty());
    }

    void presignedTlsUsesAnUntrustedCertificate()
    {
        RunningService s(withSmallParts());
        s.service().faults().setPresignTls(true);
        const HttpClient api = s.signedIn("collector");
        const std::string bytes = patternBytes(5000, 3);
        const PartTarget t = startOneFile(api, bytes);
        const std::string url = api.get(t.path + "/parts/1").json()["url"].get<std::string>();
        QVERIFY2(url.rfind("https://127.0.0.1:", 0) == 0, url.c_str());

        try {
            HttpClient::send("PUT", url, bytes, {}, true);
            QFAIL("the self-signed certificate was trusted");
        } catch (const boost::system::system_error &e) {
            QVERIFY2(q(e.what()).contains(QStringLiteral("certificate verify failed")), e.what());
        }
        // The store behind it works for a client that does not check the certificate.
        const HttpResult put = HttpClient::send("PUT", url, bytes, {}, false);
        QCOMPARE(put.status, 200);
        QCOMPARE(api.post(t.path + "/parts/1/ack", Json{{"etag", put.header("etag")}}).status, 200);
        QVERIFY(s.service().recorder().matching("PUT", "/1").back().tls);

        s.service().faults().setPresignTls(false);
        QVERIFY(api.get(t.path + "/parts/1").json()["url"].get<std::string>().rfind("http://", 0) == 0);
    }

    void controlRoutesForChildProcesses()
    {
        RunningService s;
        const HttpClient control = s.client();
        const HttpResult applied =
            control.post("/_dev/faults",
                         Json{{"status", Json::array({Json{{"path", "/api/auth/uploader-version"}, {"status", 502}}})},
                              {"lookup", false}});
        QCOMPARE(applied.status, 200);
        QCOMPARE(control.get("/api/auth/uploader-version").status, 502);
        QCOMPARE(control.get("/api/auth/uploader-version").status, 200);
        QVERIFY(!s.service().faults().lookupAvailable());
        QCOMPARE(control.post("/_dev/faults", Json{{"status", Json::array({Json{{"path", 1}}})}}).status, 422);

        QCOMPARE(control.post("/_dev/settings", Json{{"minimum_version", "9.0.0"}, {"part_size", 1024}}).status, 200);
        QCOMPARE(q(s.service().minimumVersion()), QStringLiteral("9.0.0"));
        QCOMPARE(s.service().uploads().partSize(), std::uint64_t(1024));
        QCOMPARE(control.post("/_dev/settings", Json{{"minimum_version", "9"}}).status, 422);

        // The record holds the service's own traffic only, with secrets masked.
        s.signedIn("collector").get("/api/auth/me");
        const Json requests = control.get("/_dev/requests").json();
        bool sawLogin = false;
        for (const Json &r : requests) {
            QVERIFY(r["path"].get<std::string>().find("/_dev/") == std::string::npos);
            if (r["path"] == "/ondrel/api/auth/login/password") {
                sawLogin = true;
                QCOMPARE(q(r["body"]["password"].get<std::string>()), QStringLiteral("***"));
                QCOMPARE(q(r["body"]["username"].get<std::string>()), QStringLiteral("collector"));
            }
            if (r["path"] == "/ondrel/api/auth/me")
                QCOMPARE(q(r["headers"]["authorization"].get<std::string>()), QStringLiteral("Bearer ***"));
        }
        QVERIFY(sawLogin);
    }

    void oneRequestAtATimeIsRecordedInOrder()
    {
        RunningService s;
        const HttpClient c = s.signedIn("collector");
        c.get("/api/collect/labels");
        c.get("/api/collect/nothing-here");
        const auto all = s.service().recorder().requests();
        QCOMPARE(all.size(), std::size_t(3));
        QCOMPARE(q(all[0].path), QStringLiteral("/ondrel/api/auth/login/password"));
        QCOMPARE(all[1].status, 200);
        QCOMPARE(all[2].status, 404);
        QVERIFY(all[0].sequence < all[1].sequence && all[1].sequence < all[2].sequence);
    }
};

#include "test_faults.moc"

std::unique_ptr<QObject> makeFaultTests()
{
    return std::make_unique<TestFaults>();
}
