// The desktop client's service layer against the development service: both sides of every call are ours, so
// this is where a disagreement between them about paths, bodies or shapes shows up.
#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "crypto.h"
#include "devservice/service_fixture.h"
#include "support/coro_wait.h"

#include "support/wine.h"
#include <QTest>

using namespace ondrel;
using ondrel::testing::await;
using ondrel::testing::failureOf;

namespace {

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

template <typename E> const E *failureAs(const std::exception_ptr &failure, E &storage)
{
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const E &e) {
        storage = e;
        return &storage;
    } catch (...) {
        return nullptr; // a different failure: the caller reports it as such
    }
    return nullptr;
}

Json fileEntry(const std::string &role, const std::string &name, std::size_t size, const std::string &mime)
{
    return Json{{"role", role}, {"filename", name}, {"size_bytes", size}, {"sha256", ""}, {"mime", mime}};
}

Json uploadBody(const std::string &session, Json files)
{
    return Json{{"session_id", session},       {"label_id", 111},   {"title", session},
                {"serial_number", "ST2A0001"}, {"duration_sec", 3}, {"files", std::move(files)}};
}

} // namespace

class ClientRoundTripTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<dev::testing::RunningService> running;
    QString base;

    std::shared_ptr<OndrelApi> signIn(const QString &user)
    {
        const SignInResult result =
            await(OndrelApi::login(base, user, QString::fromLatin1(dev::testing::demoPassword)));
        return OndrelApi::create(base, result.token, OndrelApi::sessionTimeout);
    }

private Q_SLOTS:
    void init()
    {
        dev::ServiceOptions options;
        options.partSize = 65'536;
        options.minimumVersion = "1.5.2";
        running = std::make_unique<dev::testing::RunningService>(std::move(options));
        base = qs(running->service().baseUrl());
    }

    void cleanup() { running.reset(); }

    void publicCallsAndBothSignIns()
    {
        QCOMPARE(await(OndrelApi::uploaderVersion(base)), QStringLiteral("1.5.2"));
        QVERIFY(!await(OndrelApi::registrationOrganizations(base)).empty());

        const std::optional<QString> code =
            await(OndrelApi::requestOtp(base, QStringLiteral("13800000001"), QStringLiteral("login")));
        QVERIFY(code.has_value());
        const SignInResult byCode = await(OndrelApi::loginPhone(base, QStringLiteral("13800000001"), *code));
        QVERIFY(!byCode.token.isEmpty());

        ApiException wrong(0, {});
        QVERIFY(
            failureAs(failureOf(OndrelApi::login(base, QStringLiteral("collector"), QStringLiteral("nope"))), wrong));
        QCOMPARE(wrong.statusCode, 401);
        QVERIFY(!wrong.message().isEmpty());
    }

    void accountDevicesAndLookupFallback()
    {
        const auto api = signIn(QStringLiteral("collector"));
        QVERIFY(await(api->me())["username"] == "collector");
        QVERIFY(!await(api->labels()).empty());

        const Json found = await(api->lookupDevice(QStringLiteral("ST2A0001")));
        QVERIFY(found["collector_id"].is_number_integer());
        running->service().faults().setLookupAvailable(false);
        const Json fromList = await(api->lookupDevice(QStringLiteral("ST2A0001")));
        QVERIFY(fromList["collector_id"] == found["collector_id"]);

        QVERIFY(!await(api->myDevices())["devices"].empty());
        QVERIFY(!await(api->deviceNames()).empty());

        ApiException conflict(0, {});
        QVERIFY(failureAs(failureOf(api->createDevice(
                              Json{{"name", "Vav 4"}, {"serial_number", "VSE4A0002"}, {"device_type", "orbbec_ego"}})),
                          conflict));
        QCOMPARE(conflict.statusCode, 409);
        QVERIFY(conflict.detail.has_value());
        QVERIFY((*conflict.detail)["code"] == "device_bound_to_other");
        api->close();
    }

    // Presigned and direct parts mixed in one file; the stored file must be the original byte for byte.
    void uploadStoresEveryByte()
    {
        const auto api = signIn(QStringLiteral("collector"));
        const std::string bytes = dev::randomBytes(150'000);
        const Json created = await(api->createUpload(uploadBody(
            "roundtrip", Json::array({fileEntry("video_left", "camera_left.mp4", bytes.size(), "video/mp4")}))));
        const qint64 upload = created["id"].get<qint64>();
        const qint64 file = created["files"][0]["id"].get<qint64>();
        QCOMPARE(await(api->session(upload))["id"].get<qint64>(), upload);

        const qint64 partSize = partSizeOf(await(api->initFile(upload, file)));
        QCOMPARE(partSize, 65'536);
        int part = 0;
        for (std::size_t offset = 0; offset < bytes.size(); offset += std::size_t(partSize)) {
            ++part;
            const QByteArray body = QByteArray::fromStdString(bytes.substr(offset, std::size_t(partSize)));
            if (part == 2) {
                await(api->putPart(upload, file, part, body));
                continue;
            }
            const Json target = await(api->partUrl(upload, file, part));
            const QString etag =
                await(api->putPresigned(qs(target["url"].get<std::string>()), body, target["headers"]));
            QCOMPARE(QString(etag).remove(QLatin1Char('"')),
                     qs(dev::testing::md5Hex(bytes.substr(offset, std::size_t(partSize)))));
            await(api->ackPart(upload, file, part, etag));
        }
        QCOMPARE(part, 3);
        await(api->completeFile(upload, file, qs(dev::sha256Hex(bytes))));
        await(api->commit(upload, true));

        const auto stored = running->service().uploads().storedFile(upload, "camera_left.mp4");
        QVERIFY(stored.has_value());
        QCOMPARE(dev::testing::readWholeFile(stored->string()), bytes);
        api->close();
    }

    void untrustedPresignedAddressIsATlsFailure()
    {
        ONDREL_SKIP_UNDER_WINE("its Schannel (over GnuTLS) cannot load the test's own certificate chain");
        const auto api = signIn(QStringLiteral("collector"));
        running->service().faults().setPresignTls(true);
        const Json created = await(
            api->createUpload(uploadBody("tls", Json::array({fileEntry("meta", "meta.json", 2, "application/json")}))));
        const qint64 upload = created["id"].get<qint64>();
        const qint64 file = created["files"][0]["id"].get<qint64>();
        await(api->initFile(upload, file));
        const Json target = await(api->partUrl(upload, file, 1));
        QVERIFY(target["url"].get<std::string>().starts_with("https://"));

        TransportError tls(QNetworkReply::NoError, {});
        QVERIFY(failureAs(
            failureOf(api->putPresigned(qs(target["url"].get<std::string>()), QByteArray("{}"), target["headers"])),
            tls));
        QVERIFY(tls.isTlsFailure());
        api->close();
    }

    void decryptionKeysAndExpiredSession()
    {
        const auto api = signIn(QStringLiteral("collector"));
        const Json permission = await(api->appDecryptionPermission(QStringLiteral("ST2A0001")));
        QVERIFY(permission["preview_allowed"] == true);
        QVERIFY(permission["allowed"] == false);

        const std::string taskKey = dev::randomBytes(16);
        const QString envelope = qs(dev::base64Encode(running->service().decryption().wrap("ST2A0001", taskKey)));
        const QString unwrapped = await(api->appPreviewTaskKey(QStringLiteral("ST2A0001"), envelope));
        QCOMPARE(dev::base64Decode(unwrapped.toStdString()), taskKey);

        ApiException refused(0, {});
        QVERIFY(failureAs(failureOf(api->appDecryptionPrivateKey(QStringLiteral("ST2A0001"))), refused));
        QCOMPARE(refused.statusCode, 403);

        const auto admin = signIn(QStringLiteral("admin"));
        const QByteArray pem = await(admin->appDecryptionPrivateKey(QStringLiteral("ST2A0001")));
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----"));

        running->service().accounts().expireAllTokens();
        ApiException expired(0, {});
        QVERIFY(failureAs(failureOf(api->me()), expired));
        QCOMPARE(expired.statusCode, 401);
        api->close();
        admin->close();
    }
};

QTEST_GUILESS_MAIN(ClientRoundTripTest)
#include "test_client_roundtrip.moc"
