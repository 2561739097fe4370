#include "api_fixture.h"

#include "core/errors.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

// What an endpoint row gets: a client with the token "tok", as the read-only view a screen holds, and what the
// session-less calls need.
struct Env
{
    std::shared_ptr<const OndrelApi> api;
    QString address;
    ApiSettings settings;
};

struct EndpointCall
{
    std::function<QCoro::Task<>(Env)> run;
};

template <typename T> QCoro::Task<> discard(QCoro::Task<T> task)
{
    co_await std::move(task);
}

EndpointCall call(std::function<QCoro::Task<>(Env)> run)
{
    return EndpointCall{std::move(run)};
}

const QByteArray signIn = R"({"access_token":"T","user":{"id":1}})";

Json transferBody()
{
    Json body = Json::object();
    body["name"] = "Model X";
    body["serial_number"] = "SN1";
    body["device_type"] = "orbbec_ego";
    body["vendor"] = "Acme";
    body["kit"] = "quad";
    body["confirm_transfer"] = true;
    body["expected_binding_id"] = 9007199254740993LL;
    body["expected_collector_id"] = 42;
    return body;
}

Json uploadBody()
{
    Json file = Json::object();
    file["role"] = "video_ch0";
    file["filename"] = "cam0.mp4";
    file["size_bytes"] = 5000000000LL;
    file["sha256"] = "";
    file["mime"] = "video/mp4";
    Json body = Json::object();
    body["session_id"] = "S1";
    body["label_id"] = 7;
    body["title"] = "S1";
    body["serial_number"] = "SN1";
    body["duration_sec"] = 0;
    body["files"] = Json::array({file});
    return body;
}

} // namespace

Q_DECLARE_METATYPE(EndpointCall)

class ApiEndpointsTest : public QObject
{
    Q_OBJECT

    ApiFixture fx;

    Env env() const { return Env{fx.client(), fx.server->baseUrl(), fx.settings()}; }

    template <typename T> std::exception_ptr fail(QCoro::Task<T> task) { return failureOf(std::move(task)); }

private Q_SLOTS:
    void init() { fx.start(); }
    void cleanup() { fx.stop(); }

    // Method, path, exact body bytes (member order) and authorization of every call.
    void requests_data()
    {
        QTest::addColumn<EndpointCall>("endpoint");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("bearer");

        QTest::newRow("login") << call([](Env e) {
            return discard(OndrelApi::login(e.address, QStringLiteral("ann"), QStringLiteral("pw"), e.settings));
        }) << signIn << QByteArray("POST")
                               << QByteArray("/api/auth/login/password")
                               << QByteArray(R"({"username":"ann","password":"pw"})") << false;
        QTest::newRow("loginPhone") << call([](Env e) {
            return discard(
                OndrelApi::loginPhone(e.address, QStringLiteral("13800000000"), QStringLiteral("123456"), e.settings));
        }) << signIn << QByteArray("POST")
                                    << QByteArray("/api/auth/login")
                                    << QByteArray(R"({"phone":"13800000000","code":"123456"})") << false;
        QTest::newRow("requestOtp") << call([](Env e) {
            return discard(
                OndrelApi::requestOtp(e.address, QStringLiteral("138"), QStringLiteral("register"), e.settings));
        }) << QByteArray("{}") << QByteArray("POST")
                                    << QByteArray("/api/auth/otp")
                                    << QByteArray(R"({"phone":"138","purpose":"register"})") << false;
        QTest::newRow("register with organization id")
            << call([](Env e) {
                   return discard(OndrelApi::registerAccount(e.address, QStringLiteral("138"), QStringLiteral("1"),
                                                             QStringLiteral("安"), QStringLiteral("pw"),
                                                             9007199254740993LL, std::nullopt, e.settings));
               })
            << signIn << QByteArray("POST") << QByteArray("/api/auth/register")
            << QByteArray(
                   R"({"phone":"138","code":"1","display_name":"安","password":"pw","organization_id":9007199254740993})")
            << false;
        QTest::newRow("register with new organization")
            << call([](Env e) {
                   return discard(OndrelApi::registerAccount(e.address, QStringLiteral("138"), QStringLiteral("1"),
                                                             QStringLiteral("An"), QStringLiteral("pw"), std::nullopt,
                                                             QStringLiteral("新组织"), e.settings));
               })
            << signIn << QByteArray("POST") << QByteArray("/api/auth/register")
            << QByteArray(
                   R"({"phone":"138","code":"1","display_name":"An","password":"pw","organization_name":"新组织"})")
            << false;
        QTest::newRow("resetPassword") << call([](Env e) {
            return discard(OndrelApi::resetPassword(e.address, QStringLiteral("138"), QStringLiteral("1"),
                                                    QStringLiteral("new"), e.settings));
        }) << signIn << QByteArray("POST")
                                       << QByteArray("/api/auth/password/reset")
                                       << QByteArray(R"({"phone":"138","code":"1","password":"new"})") << false;
        QTest::newRow("registrationOrganizations")
            << call([](Env e) { return discard(OndrelApi::registrationOrganizations(e.address, e.settings)); })
            << QByteArray("[]") << QByteArray("GET") << QByteArray("/api/auth/organizations") << QByteArray() << false;
        QTest::newRow("me") << call([](Env e) { return discard(e.api->me()); }) << QByteArray("{}") << QByteArray("GET")
                            << QByteArray("/api/auth/me") << QByteArray() << true;
        QTest::newRow("updateProfile") << call([](Env e) {
            return discard(e.api->updateProfile(QStringLiteral("Ann")));
        }) << QByteArray("{}") << QByteArray("PATCH")
                                       << QByteArray("/api/auth/profile") << QByteArray(R"({"display_name":"Ann"})")
                                       << true;
        QTest::newRow("createUpload") << call([](Env e) { return discard(e.api->createUpload(uploadBody())); })
                                      << QByteArray(R"({"id":1,"files":[]})") << QByteArray("POST")
                                      << QByteArray("/api/collect/uploads") << dumped(uploadBody()) << true;
        QTest::newRow("session") << call([](Env e) { return discard(e.api->session(9007199254740993LL)); })
                                 << QByteArray("{}") << QByteArray("GET")
                                 << QByteArray("/api/collect/uploads/9007199254740993/detail") << QByteArray() << true;
        QTest::newRow("initFile") << call([](Env e) { return discard(e.api->initFile(5, 6)); }) << QByteArray("{}")
                                  << QByteArray("POST") << QByteArray("/api/collect/uploads/5/files/6/init")
                                  << QByteArray() << true;
        QTest::newRow("partUrl") << call([](Env e) { return discard(e.api->partUrl(5, 6, 3)); }) << QByteArray("{}")
                                 << QByteArray("GET") << QByteArray("/api/collect/uploads/5/files/6/parts/3")
                                 << QByteArray() << true;
        QTest::newRow("ackPart") << call([](Env e) { return e.api->ackPart(5, 6, 3, QStringLiteral("e1")); })
                                 << QByteArray("{}") << QByteArray("POST")
                                 << QByteArray("/api/collect/uploads/5/files/6/parts/3/ack")
                                 << QByteArray(R"({"etag":"e1"})") << true;
        QTest::newRow("completeFile with digest")
            << call([](Env e) { return e.api->completeFile(5, 6, QStringLiteral("ab12")); }) << QByteArray("{}")
            << QByteArray("POST") << QByteArray("/api/collect/uploads/5/files/6/complete")
            << QByteArray(R"({"sha256":"ab12"})") << true;
        QTest::newRow("completeFile without digest")
            << call([](Env e) { return e.api->completeFile(5, 6, std::nullopt); }) << QByteArray("{}")
            << QByteArray("POST") << QByteArray("/api/collect/uploads/5/files/6/complete") << QByteArray("{}") << true;
        QTest::newRow("commit") << call([](Env e) { return discard(e.api->commit(5, false)); }) << QByteArray("{}")
                                << QByteArray("POST") << QByteArray("/api/collect/uploads/5/commit")
                                << QByteArray(R"({"validate_data":false})") << true;
        QTest::newRow("labels") << call([](Env e) { return discard(e.api->labels()); }) << QByteArray("[]")
                                << QByteArray("GET") << QByteArray("/api/collect/labels") << QByteArray() << true;
        QTest::newRow("myDevices") << call([](Env e) { return discard(e.api->myDevices()); }) << QByteArray("{}")
                                   << QByteArray("GET") << QByteArray("/api/collect/me/devices") << QByteArray()
                                   << true;
        QTest::newRow("deviceNames") << call([](Env e) { return discard(e.api->deviceNames()); }) << QByteArray("[]")
                                     << QByteArray("GET") << QByteArray("/api/collect/device-names") << QByteArray()
                                     << true;
        QTest::newRow("createDevice, confirmed transfer of a new model")
            << call([](Env e) { return discard(e.api->createDevice(transferBody())); }) << QByteArray(R"({"name":"M"})")
            << QByteArray("POST") << QByteArray("/api/collect/devices")
            << QByteArray(
                   R"({"name":"Model X","serial_number":"SN1","device_type":"orbbec_ego","vendor":"Acme","kit":"quad","confirm_transfer":true,"expected_binding_id":9007199254740993,"expected_collector_id":42})")
            << true;
        QTest::newRow("appDecryptionPermission")
            << call([](Env e) { return discard(e.api->appDecryptionPermission(QStringLiteral("SN1"))); })
            << QByteArray("{}") << QByteArray("POST") << QByteArray("/api/customer-decryption/app-permission")
            << QByteArray(R"({"sn":"SN1"})") << true;
        QTest::newRow("appDecryptionPrivateKey")
            << call([](Env e) { return discard(e.api->appDecryptionPrivateKey(QStringLiteral("SN1"))); })
            << QByteArray("-----BEGIN PRIVATE KEY-----") << QByteArray("POST")
            << QByteArray("/api/customer-decryption/app-private-key") << QByteArray(R"({"sn":"SN1"})") << true;
        QTest::newRow("appPreviewTaskKey") << call([](Env e) {
            return discard(e.api->appPreviewTaskKey(QStringLiteral("SN1"), QStringLiteral("AAA=")));
        }) << QByteArray(R"({"algorithm":"AES-128-GCM","key_base64":"k"})")
                                           << QByteArray("POST")
                                           << QByteArray("/api/customer-decryption/app-preview-key")
                                           << QByteArray(R"({"sn":"SN1","envelope_base64":"AAA="})") << true;
    }

    void requests()
    {
        QFETCH(EndpointCall, endpoint);
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, bearer);
        fx.server->enqueue(ScriptedReply::json(200, reply));

        await(endpoint.run(env()));

        const auto request = fx.onlyRequest();
        QCOMPARE(request.method, method);
        QCOMPARE(request.path, path);
        QCOMPARE(request.body, body);
        QCOMPARE(request.header("Content-Type").has_value(), !body.isEmpty());
        if (!body.isEmpty()) QCOMPARE(*request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), bearer ? std::optional(QByteArray("Bearer tok")) : std::nullopt);
        // Front ends refuse a POST, PUT or PATCH without a length (411), even when it has no body.
        if (method != "GET") QCOMPARE(request.header("Content-Length"), std::optional(QByteArray::number(body.size())));
    }

    // Calls made once: an error status is not retried.
    void sentOnce_data()
    {
        QTest::addColumn<EndpointCall>("endpoint");
        QTest::newRow("login") << call([](Env e) {
            return discard(OndrelApi::login(e.address, QStringLiteral("a"), QStringLiteral("b"), e.settings));
        });
        QTest::newRow("me") << call([](Env e) { return discard(e.api->me()); });
        QTest::newRow("uploaderVersion") << call(
            [](Env e) { return discard(OndrelApi::uploaderVersion(e.address, e.settings)); });
        QTest::newRow("createDevice") << call([](Env e) { return discard(e.api->createDevice(transferBody())); });
        QTest::newRow("appDecryptionPrivateKey")
            << call([](Env e) { return discard(e.api->appDecryptionPrivateKey(QStringLiteral("SN1"))); });
        QTest::newRow("appPreviewTaskKey") << call(
            [](Env e) { return discard(e.api->appPreviewTaskKey(QStringLiteral("SN1"), QStringLiteral("A"))); });
    }

    void sentOnce()
    {
        QFETCH(EndpointCall, endpoint);
        fx.server->setFallback(
            [](const RecordedRequest &) { return ScriptedReply::json(503, R"({"detail":"down"})"); });

        const auto error = failureAs<ApiException>(failureOf(endpoint.run(env())));

        QVERIFY(error);
        QCOMPARE(error->statusCode, 503);
        QCOMPARE(error->message(), QStringLiteral("down"));
        QCOMPARE(fx.server->requestCount(), 1);
    }

    void signInResults_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("valid");
        QTest::newRow("token and user")
            << QByteArray(R"({"access_token":"T","user":{"id":9007199254740993,"organization_id":null}})") << true;
        QTest::newRow("integer organization")
            << QByteArray(R"({"access_token":"T","user":{"organization_id":3}})") << true;
        QTest::newRow("no token") << QByteArray(R"({"user":{}})") << false;
        QTest::newRow("token not a string") << QByteArray(R"({"access_token":5,"user":{}})") << false;
        QTest::newRow("no user") << QByteArray(R"({"access_token":"T"})") << false;
        QTest::newRow("user not an object") << QByteArray(R"({"access_token":"T","user":[]})") << false;
        QTest::newRow("organization id text")
            << QByteArray(R"({"access_token":"T","user":{"organization_id":"3"}})") << false;
        QTest::newRow("organization id fraction")
            << QByteArray(R"({"access_token":"T","user":{"organization_id":1.5}})") << false;
        QTest::newRow("not JSON") << QByteArray("welcome") << false;
    }

    void signInResults()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, valid);
        fx.server->enqueue(ScriptedReply::json(200, reply));

        auto task =
            OndrelApi::loginPhone(fx.server->baseUrl(), QStringLiteral("1"), QStringLiteral("2"), fx.settings());
        if (!valid) {
            const auto error = failureAs<TypeError>(failureOf(std::move(task)));
            QVERIFY(error);
            QVERIFY(!error->message().isEmpty());
            return;
        }
        const SignInResult result = await(std::move(task));
        QCOMPARE(result.token, QStringLiteral("T"));
        QCOMPARE(dumped(result.user), dumped(Json::parse(reply.toStdString())["user"]));
    }

    void devCode_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("code"); // null: nothing
        QTest::newRow("code") << QByteArray(R"({"dev_code":"123456"})") << QStringLiteral("123456");
        QTest::newRow("empty code") << QByteArray(R"({"dev_code":""})") << QString();
        QTest::newRow("code not a string") << QByteArray(R"({"dev_code":123456})") << QString();
        QTest::newRow("no code") << QByteArray(R"({"sent":true})") << QString();
    }

    void devCode()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, code);
        fx.server->enqueue(ScriptedReply::json(200, reply));

        const auto result = await(
            OndrelApi::requestOtp(fx.server->baseUrl(), QStringLiteral("1"), QStringLiteral("login"), fx.settings()));

        QCOMPARE(result.has_value(), !code.isNull());
        if (result) QCOMPARE(*result, code);
    }

    void uploaderVersion_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("error");
        QTest::newRow("version") << QByteArray(R"({"minimum_version":"1.5.4"})") << QStringLiteral("1.5.4")
                                 << QString();
        QTest::newRow("build suffix") << QByteArray(R"({"minimum_version":"2.0.10+77"})") << QStringLiteral("2.0.10+77")
                                      << QString();
        QTest::newRow("two components") << QByteArray(R"({"minimum_version":"1.5"})") << QString()
                                        << QStringLiteral("Invalid uploader version");
        QTest::newRow("leading zero") << QByteArray(R"({"minimum_version":"1.05.4"})") << QString()
                                      << QStringLiteral("Invalid uploader version");
        QTest::newRow("number") << QByteArray(R"({"minimum_version":154})") << QString()
                                << QStringLiteral("Invalid uploader version policy");
        QTest::newRow("array") << QByteArray(R"(["1.5.4"])") << QString()
                               << QStringLiteral("Invalid uploader version policy");
        QTest::newRow("missing") << QByteArray(R"({})") << QString()
                                 << QStringLiteral("Invalid uploader version policy");
        QTest::newRow("text") << QByteArray("1.5.4") << QString() << QStringLiteral("Invalid uploader version policy");
    }

    void uploaderVersion()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, version);
        QFETCH(QString, error);
        fx.server->enqueue(ScriptedReply::json(200, reply));

        auto task = OndrelApi::uploaderVersion(fx.server->baseUrl(), fx.settings());
        if (error.isEmpty()) {
            QCOMPARE(await(std::move(task)), version);
        } else {
            const auto failure = failureAs<FormatError>(failureOf(std::move(task)));
            QVERIFY(failure);
            QCOMPARE(failure->message(), error);
        }
        const auto request = fx.onlyRequest();
        QCOMPARE(request.header("Cache-Control"), std::optional(QByteArray("no-cache")));
        QVERIFY(!request.header("Authorization"));
    }

    void organizations()
    {
        fx.server->enqueue(ScriptedReply::json(503, "{}"));
        fx.server->enqueue(ScriptedReply::json(200, R"([{"id":9007199254740993,"name":"B"},{"id":1,"name":"A"}])"));

        const auto list = await(OndrelApi::registrationOrganizations(fx.server->baseUrl(), fx.settings()));

        QCOMPARE(fx.server->requestCount(), 2); // a GET is retried
        QCOMPARE(list.size(), std::size_t(2));
        QCOMPARE(list[0].id, 9007199254740993LL);
        QCOMPARE(list[0].name, QStringLiteral("B"));
        QCOMPARE(list[1].name, QStringLiteral("A"));
    }

    // Shapes the callers cannot use fail with a type error instead of a result.
    void wrongShapes_data()
    {
        QTest::addColumn<EndpointCall>("endpoint");
        QTest::addColumn<QByteArray>("reply");
        const auto organizations =
            call([](Env e) { return discard(OndrelApi::registrationOrganizations(e.address, e.settings)); });
        QTest::newRow("organizations object") << organizations << QByteArray(R"({"items":[]})");
        QTest::newRow("organization id text") << organizations << QByteArray(R"([{"id":"1","name":"A"}])");
        QTest::newRow("organization without name") << organizations << QByteArray(R"([{"id":1}])");
        QTest::newRow("me array") << call([](Env e) { return discard(e.api->me()); }) << QByteArray("[]");
        QTest::newRow("createUpload without id")
            << call([](Env e) { return discard(e.api->createUpload(Json::object())); })
            << QByteArray(R"({"files":[]})");
        QTest::newRow("session text") << call([](Env e) { return discard(e.api->session(1)); }) << QByteArray("ok");
        QTest::newRow("labels object") << call([](Env e) { return discard(e.api->labels()); }) << QByteArray("{}");
        QTest::newRow("deviceNames object")
            << call([](Env e) { return discard(e.api->deviceNames()); }) << QByteArray(R"({"names":[]})");
        QTest::newRow("deviceNames element")
            << call([](Env e) { return discard(e.api->deviceNames()); }) << QByteArray(R"([{"name":"A"},"B"])");
        QTest::newRow("permission array")
            << call([](Env e) { return discard(e.api->appDecryptionPermission(QStringLiteral("S"))); })
            << QByteArray("[]");
        QTest::newRow("preview key text")
            << call([](Env e) { return discard(e.api->appPreviewTaskKey(QStringLiteral("S"), QStringLiteral("E"))); })
            << QByteArray("key");
    }

    void wrongShapes()
    {
        QFETCH(EndpointCall, endpoint);
        QFETCH(QByteArray, reply);
        fx.server->enqueue(ScriptedReply::json(200, reply));

        const auto error = failureAs<TypeError>(failureOf(endpoint.run(env())));

        QVERIFY(error);
        QVERIFY(!error->message().isEmpty());
    }

    void myDevicesAndModelsKeepContent()
    {
        fx.server->enqueue(ScriptedReply::json(200, R"({"devices":null})"));
        fx.server->enqueue(ScriptedReply::json(200, R"([{"name":"B","kit":"quad"},{"name":"A","client_model":null}])"));
        const auto api = fx.client();

        const Json mine = await(api->myDevices());
        const auto models = await(api->deviceNames());

        QVERIFY(mine["devices"].is_null());
        QCOMPARE(models.size(), std::size_t(2));
        QCOMPARE(dumped(models[0]), QByteArray(R"({"name":"B","kit":"quad"})"));
        QCOMPARE(dumped(models[1]), QByteArray(R"({"name":"A","client_model":null})"));
    }

    // The conflict answer keeps the identifiers exact for the confirmed second request.
    void transferConflictKeepsDetail()
    {
        fx.server->enqueue(ScriptedReply::json(
            409,
            R"({"detail":{"code":"device_bound_to_other","binding_id":9007199254740993,"collector_id":42,"collector_name":"王"}})"));

        const auto error = failureAs<ApiException>(failureOf(fx.client()->createDevice(transferBody())));

        QVERIFY(error);
        QCOMPARE(error->statusCode, 409);
        QVERIFY(error->detail);
        QCOMPARE((*error->detail)["binding_id"].get<qint64>(), 9007199254740993LL);
        QCOMPARE((*error->detail)["collector_id"].get<qint64>(), 42);
        QCOMPARE(fx.server->requestCount(), 1);
    }

    // A short-lived client releases its connection whether the call succeeds or fails.
    void shortLivedClientsAreClosed_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::newRow("success") << ScriptedReply::json(200, signIn);
        QTest::newRow("error status") << ScriptedReply::json(401, R"({"detail":"wrong"})");
        QTest::newRow("wrong shape") << ScriptedReply::json(200, "[]");
    }

    void shortLivedClientsAreClosed()
    {
        QFETCH(ScriptedReply, reply);
        fx.server->enqueue(reply);

        failureOf(OndrelApi::login(fx.server->baseUrl(), QStringLiteral("a"), QStringLiteral("b"), fx.settings()));

        QCOMPARE(fx.server->requestCount(), 1);
        QTRY_COMPARE(fx.server->openConnections(), 0);
    }

    void rejectedAddressSendsNothing_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("error");
        QTest::newRow("other service") << QStringLiteral("https://example.com") << QStringLiteral("kelvane_only");
        QTest::newRow("not an address") << QStringLiteral("ftp://127.0.0.1") << QStringLiteral("invalid_server");
        // Points at the test server itself, so a request that slipped through would be seen.
        QTest::newRow("credentials on a loopback address")
            << QStringLiteral("http://user:pw@127.0.0.1:%1") << QStringLiteral("invalid_server");
    }

    void rejectedAddressSendsNothing()
    {
        QFETCH(QString, address);
        QFETCH(QString, error);
        if (address.contains(QLatin1String("%1"))) address = address.arg(fx.server->port());

        const auto failure = failureAs<FormatError>(
            failureOf(OndrelApi::login(address, QStringLiteral("a"), QStringLiteral("b"), fx.settings())));

        QVERIFY(failure);
        QCOMPARE(failure->message(), error);
        QCOMPARE(fx.server->requestCount(), 0);
    }

    void putPresignedResults_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QString>("etag");
        QTest::addColumn<int>("status"); // 0: success
        QTest::addColumn<QString>("message");
        QTest::newRow("quoted tag") << ScriptedReply::empty(200, {{"ETag", "\"9b2cf535f27731c974343645a3985328\""}})
                                    << QStringLiteral("9b2cf535f27731c974343645a3985328") << 0 << QString();
        QTest::newRow("lower-case header, inner quotes")
            << ScriptedReply::empty(200, {{"etag", "a\"b\""}}) << QStringLiteral("ab") << 0 << QString();
        QTest::newRow("no tag") << ScriptedReply::empty(200) << QString() << 0 << QString();
        QTest::newRow("403 empty") << ScriptedReply::empty(403) << QString() << 403
                                   << QStringLiteral("presign PUT failed");
        QTest::newRow("403 with body") << ScriptedReply::text(403, "<Error>SignatureDoesNotMatch</Error>",
                                                              "application/xml")
                                       << QString() << 403 << QStringLiteral("<Error>SignatureDoesNotMatch</Error>");
        // A redirect that is not followed stored nothing, whatever tag it carries.
        QTest::newRow("300 with a tag") << ScriptedReply::empty(300, {{"ETag", "\"t\""}}) << QString() << 300
                                        << QStringLiteral("presign PUT failed");
        QTest::newRow("302 elsewhere") << ScriptedReply::empty(302, {{"ETag", "\"t\""}, {"Location", "/b/other"}})
                                       << QString() << 302 << QStringLiteral("presign PUT failed");
        QTest::newRow("407") << ScriptedReply::text(407, "proxy") << QString() << 407 << QStringLiteral("proxy");
    }

    void putPresignedResults()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QString, etag);
        QFETCH(int, status);
        QFETCH(QString, message);
        fx.server->enqueue(reply);

        auto task = fx.client()->putPresigned(fx.server->baseUrl() + QStringLiteral("/b/k"), QByteArray("part"),
                                              Json::object());
        if (status == 0) {
            QCOMPARE(await(std::move(task)), etag);
            return;
        }
        const auto error = failureAs<ApiException>(failureOf(std::move(task)));
        QVERIFY(error);
        QCOMPARE(error->statusCode, status);
        QCOMPARE(error->message(), message);
    }

    // Exactly the given headers, no bearer token, the signed query untouched, and retried like any PUT; on the
    // run's transport as on one made for the call.
    void putPresignedRequest_data()
    {
        QTest::addColumn<bool>("runTransport");
        QTest::newRow("transport of the call") << false;
        QTest::newRow("transport of the run") << true;
    }

    void putPresignedRequest()
    {
        QFETCH(bool, runTransport);
        fx.server->enqueue(ScriptedReply::empty(503));
        fx.server->enqueue(ScriptedReply::empty(200, {{"ETag", "\"t\""}}));
        QByteArray part(1 << 20, '\0');
        for (int i = 0; i < part.size(); ++i)
            part[i] = char(i * 7);
        Json headers = Json::object();
        headers["Content-Type"] = "application/octet-stream";
        headers["x-amz-meta-part"] = 5;
        const QString url = fx.server->baseUrl() + QStringLiteral("/bucket/obj?X-Amz-Signature=a%2Fb&X-Amz-Expires=60");
        const auto transport = runTransport ? std::make_shared<PartTransport>() : nullptr;

        QCOMPARE(await(fx.client()->putPresigned(url, part, headers, {}, transport)), QStringLiteral("t"));

        const auto requests = fx.server->requests();
        QCOMPARE(requests.size(), 2);
        const auto &request = requests[1];
        QCOMPARE(request.method, QByteArray("PUT"));
        QCOMPARE(request.path, QByteArray("/bucket/obj"));
        QCOMPARE(request.query, QByteArray("X-Amz-Signature=a%2Fb&X-Amz-Expires=60"));
        QVERIFY(request.body == part);
        QCOMPARE(request.header("Content-Type"), std::optional(QByteArray("application/octet-stream")));
        QCOMPARE(request.header("x-amz-meta-part"), std::optional(QByteArray("5")));
        auto names = request.headerNames();
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (QList<QByteArray>{"content-length", "content-type", "host", "x-amz-meta-part"}));
        QCOMPARE(fx.clock->waits.size(), 1);
    }

    // Object stores sign addresses with characters a strict parser refuses; the part goes to them as received.
    void putPresignedTakesUnencodedCharacters()
    {
        fx.server->enqueue(ScriptedReply::empty(200, {{"ETag", "\"t\""}}));
        const QString url = fx.server->baseUrl() + QStringLiteral("/b/k|x[1]{2}?X-Amz-Signature=a|b{c}");

        QCOMPARE(await(fx.client()->putPresigned(url, QByteArray("part"), Json())), QStringLiteral("t"));

        const auto request = fx.onlyRequest();
        QCOMPARE(QByteArray::fromPercentEncoding(request.path), QByteArray("/b/k|x[1]{2}"));
        QCOMPARE(QByteArray::fromPercentEncoding(request.query), QByteArray("X-Amz-Signature=a|b{c}"));
        QCOMPARE(request.body, QByteArray("part"));
    }

    // The engine reads every part into one reused buffer: a reference kept after the call would make the next read
    // copy the whole part.
    void partBodyIsReleased_data()
    {
        QTest::addColumn<bool>("presigned");
        QTest::addColumn<bool>("runTransport");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("paused");
        const auto stored = ScriptedReply::json(200, "{}", {{"ETag", "\"t\""}});
        for (const bool presigned : {true, false}) {
            for (const bool runTransport : {false, true}) {
                const QByteArray name = QByteArray(presigned ? "presigned" : "service") +
                                        (runTransport ? ", run's transport" : ", call's transport");
                QTest::newRow(name + ", stored") << presigned << runTransport << stored << false;
                QTest::newRow(name + ", refused")
                    << presigned << runTransport << ScriptedReply::json(403, R"({"detail":"no"})") << false;
                QTest::newRow(name + ", paused") << presigned << runTransport << ScriptedReply::silent() << true;
            }
        }
    }

    void partBodyIsReleased()
    {
        QFETCH(bool, presigned);
        QFETCH(bool, runTransport);
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, paused);
        fx.server->enqueue(reply);
        QByteArray buffer(4 * 1024 * 1024, 'p');
        const char *before = buffer.constData();
        ScriptedHttpServer *server = fx.server.get();
        const CancelCheck cancelled = [server, paused] { return paused && server->requestCount() > 0; };
        const auto transport = runTransport ? std::make_shared<PartTransport>() : nullptr;

        if (presigned) {
            failureOf(fx.client()->putPresigned(fx.server->baseUrl() + QStringLiteral("/o"), buffer, Json(), cancelled,
                                                transport));
        } else {
            failureOf(fx.client()->putPart(1, 2, 3, buffer, cancelled, transport));
        }

        QCOMPARE(fx.server->requestCount(), 1);
        buffer.data(); // detaches, and so copies, only if someone still shares it
        QCOMPARE(buffer.constData(), before);
    }

    void putPresignedWithoutHeadersAddsNoContentType()
    {
        fx.server->enqueue(ScriptedReply::empty(200));
        await(fx.client()->putPresigned(fx.server->baseUrl() + QStringLiteral("/o"), QByteArray("x"), Json()));
        QVERIFY(!fx.onlyRequest().header("Content-Type"));
    }

    void putPresignedRefusesOtherSchemes()
    {
        // The network layer would write a local file for a file: address.
        const QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("part"));
        const auto error = failureAs<FormatError>(
            failureOf(fx.client()->putPresigned(QUrl::fromLocalFile(target).toString(), QByteArray("x"), Json())));
        QVERIFY(error);
        QVERIFY(!QFileInfo::exists(target));
    }

    void putPartSendsRawBytes()
    {
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        const QByteArray part("\0\1\2raw", 6);

        await(fx.client()->putPart(5, 6, 2, part));

        const auto request = fx.onlyRequest();
        QCOMPARE(request.method, QByteArray("PUT"));
        QCOMPARE(request.path, QByteArray("/api/collect/uploads/5/files/6/parts/2"));
        QCOMPARE(request.body, part);
        QCOMPARE(request.header("Content-Type"), std::optional(QByteArray("application/octet-stream")));
        QCOMPARE(request.header("Authorization"), std::optional(QByteArray("Bearer tok")));
        auto names = request.headerNames();
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (QList<QByteArray>{"authorization", "content-length", "content-type", "host"}));
    }

    // Only a success stores a part; a redirect that was not followed is an error like any other.
    void putPartResults_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("status"); // 0: stored
        QTest::addColumn<QString>("message");
        QTest::newRow("stored") << ScriptedReply::json(200, R"({"part":2})") << 0 << QString();
        QTest::newRow("300") << ScriptedReply::json(300, R"({"part":2})") << 300 << QStringLiteral(R"({"part":2})");
        QTest::newRow("303 elsewhere") << ScriptedReply::empty(303, {{"Location", "/api/other"}}) << 303
                                       << QStringLiteral("request failed");
        QTest::newRow("409") << ScriptedReply::json(409, R"({"detail":"part exists"})") << 409
                             << QStringLiteral("part exists");
    }

    void putPartResults()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(int, status);
        QFETCH(QString, message);
        fx.server->enqueue(reply);

        auto task = fx.client()->putPart(5, 6, 2, QByteArray("part"));
        if (status == 0) {
            QCOMPARE(dumped(await(std::move(task))), reply.body);
            return;
        }
        const auto error = failureAs<ApiException>(failureOf(std::move(task)));
        QVERIFY(error);
        QCOMPARE(error->statusCode, status);
        QCOMPARE(error->message(), message);
        QCOMPARE(fx.server->requestCount(), 1);
    }

    void lookupDevice_data()
    {
        QTest::addColumn<QList<ScriptedReply>>("replies");
        QTest::addColumn<QByteArray>("device"); // the device returned, or empty
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        const auto notFound = ScriptedReply::json(404, R"({"detail":"Not Found"})");
        QTest::newRow("found") << QList{ScriptedReply::json(200, R"({"serial_number":"SN1","collector_id":3})")}
                               << QByteArray(R"({"serial_number":"SN1","collector_id":3})") << 0 << QString();
        QTest::newRow("retried when busy")
            << QList{ScriptedReply::json(503, "{}"), ScriptedReply::json(200, R"({"serial_number":"SN1"})")}
            << QByteArray(R"({"serial_number":"SN1"})") << 0 << QString();
        QTest::newRow("list match with blanks")
            << QList{notFound,
                     ScriptedReply::json(
                         200,
                         R"([{"serial_number":null},{"serial_number":"SN2","collector_id":1},{"serial_number":"  SN1 ","collector_id":7}])")}
            << QByteArray(R"({"serial_number":"  SN1 ","collector_id":7})") << 0 << QString();
        QTest::newRow("first match has no collector")
            << QList{notFound,
                     ScriptedReply::json(
                         200,
                         R"([{"serial_number":"SN1","collector_id":null},{"serial_number":"SN1","collector_id":2}])")}
            << QByteArray() << 400 << QStringLiteral("设备未绑定采集员");
        QTest::newRow("match without collector member")
            << QList{notFound, ScriptedReply::json(200, R"([{"serial_number":"SN1"}])")} << QByteArray() << 400
            << QStringLiteral("设备未绑定采集员");
        QTest::newRow("no match") << QList{notFound,
                                           ScriptedReply::json(200, R"([{"serial_number":"SN9","collector_id":1}])")}
                                  << QByteArray() << 400 << QStringLiteral("设备未登记");
        QTest::newRow("other error") << QList{ScriptedReply::json(500, R"({"detail":"boom"})")} << QByteArray() << 500
                                     << QStringLiteral("boom");
        QTest::newRow("list fails") << QList{notFound, ScriptedReply::json(403, R"({"detail":"denied"})")}
                                    << QByteArray() << 403 << QStringLiteral("denied");
    }

    void lookupDevice()
    {
        QFETCH(QList<ScriptedReply>, replies);
        QFETCH(QByteArray, device);
        QFETCH(int, status);
        QFETCH(QString, message);
        for (const auto &reply : replies)
            fx.server->enqueue(reply);

        auto task = fx.client()->lookupDevice(QStringLiteral(" SN1"));
        if (status == 0) {
            QCOMPARE(dumped(await(std::move(task))), device);
        } else {
            const auto error = failureAs<ApiException>(failureOf(std::move(task)));
            QVERIFY(error);
            QCOMPARE(error->statusCode, status);
            QCOMPARE(error->message(), message);
        }
        const auto requests = fx.server->requests();
        QCOMPARE(requests.size(), replies.size());
        QCOMPARE(requests[0].path, QByteArray("/api/collect/devices/lookup"));
        QCOMPARE(requests[0].query, QByteArray("serial=%20SN1"));
        QCOMPARE(requests[0].header("Authorization"), std::optional(QByteArray("Bearer tok")));
        if (replies.size() == 2 && replies[0].status == 404)
            QCOMPARE(requests[1].path, QByteArray("/api/collect/devices"));
    }

    void lookupSerialCannotAddParameters()
    {
        fx.server->enqueue(ScriptedReply::json(200, "{}"));
        await(fx.client()->lookupDevice(QStringLiteral("A B&admin=1+é/#")));
        QCOMPARE(fx.onlyRequest().query, QByteArray("serial=A%20B%26admin%3D1%2B%C3%A9%2F%23"));
    }

    void partSize_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("size"); // -1: type error
        QTest::newRow("absent") << QByteArray(R"({"complete":false})") << qint64(33554432);
        QTest::newRow("null") << QByteArray(R"({"part_size":null})") << qint64(33554432);
        QTest::newRow("given") << QByteArray(R"({"part_size":8388608})") << qint64(8388608);
        QTest::newRow("text") << QByteArray(R"({"part_size":"8"})") << qint64(-1);
    }

    void partSize()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qint64, size);
        fx.server->enqueue(ScriptedReply::json(200, reply));
        const Json started = await(fx.client()->initFile(1, 2));
        if (size < 0) {
            QVERIFY_THROWS_EXCEPTION(TypeError, partSizeOf(started));
        } else {
            QCOMPARE(partSizeOf(started), size);
        }
    }

    void privateKey_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("status"); // 0: the body is the key
        QTest::addColumn<QString>("message");
        const QString invalid = QStringLiteral("设备私钥响应无效");
        QTest::newRow("16384 bytes") << ScriptedReply::text(200, QByteArray(16384, 'k')) << 0 << QString();
        QTest::newRow("16385 bytes") << ScriptedReply::text(200, QByteArray(16385, 'k')) << 200 << invalid;
        QTest::newRow("204") << ScriptedReply::empty(204) << 204 << invalid;
        QTest::newRow("201") << ScriptedReply::text(201, "key") << 201 << invalid;
        QTest::newRow("not UTF-8") << ScriptedReply::text(200, "key\xff") << 200 << invalid;
        QTest::newRow("403") << ScriptedReply::json(403, R"({"detail":"export not allowed"})") << 403
                             << QStringLiteral("export not allowed");
    }

    void privateKey()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(int, status);
        QFETCH(QString, message);
        fx.server->enqueue(reply);

        auto task = fx.client()->appDecryptionPrivateKey(QStringLiteral("SN1"));
        if (status == 0) {
            QCOMPARE(await(std::move(task)), reply.body);
            return;
        }
        const auto error = failureAs<ApiException>(failureOf(std::move(task)));
        QVERIFY(error);
        QCOMPARE(error->statusCode, status);
        QCOMPARE(error->message(), message);
    }

    void previewKey_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status"); // 0: success
        QTest::addColumn<QString>("text");
        const QString invalid = QStringLiteral("预览密钥响应无效");
        QTest::newRow("key") << QByteArray(R"({"algorithm":"AES-128-GCM","key_base64":"AAECAwQFBgcICQoLDA0ODw=="})")
                             << 0 << QStringLiteral("AAECAwQFBgcICQoLDA0ODw==");
        QTest::newRow("other algorithm") << QByteArray(R"({"algorithm":"AES-256-GCM","key_base64":"AA=="})") << 502
                                         << invalid;
        QTest::newRow("no algorithm") << QByteArray(R"({"key_base64":"AA=="})") << 502 << invalid;
        QTest::newRow("key not a string")
            << QByteArray(R"({"algorithm":"AES-128-GCM","key_base64":5})") << 502 << invalid;
        QTest::newRow("no key") << QByteArray(R"({"algorithm":"AES-128-GCM"})") << 502 << invalid;
    }

    void previewKey()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QString, text);
        fx.server->enqueue(ScriptedReply::json(200, reply));

        auto task = fx.client()->appPreviewTaskKey(QStringLiteral("SN1"), QStringLiteral("E"));
        if (status == 0) {
            QCOMPARE(await(std::move(task)), text);
            return;
        }
        const auto error = failureAs<ApiException>(failureOf(std::move(task)));
        QVERIFY(error);
        QCOMPARE(error->statusCode, status);
        QCOMPARE(error->message(), text);
    }
};

QTEST_GUILESS_MAIN(ApiEndpointsTest)
#include "test_api_endpoints.moc"
