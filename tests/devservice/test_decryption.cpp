#include "crypto.h"
#include "seeds.h"
#include "service_fixture.h"
#include "test_support.h"

#include <QTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

using namespace ondrel::dev;
using namespace ondrel::dev::testing;

namespace {

const std::string base = "/api/customer-decryption";

// Opens an RSA-OAEP (SHA-256, MGF1-SHA-256) ciphertext with a PKCS#8 PEM key, as a client does locally.
std::string unwrapWithPem(const std::string &pem, const std::string &wrapped)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return {};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out(256, '\0');
    std::size_t length = out.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &length,
                                     reinterpret_cast<const unsigned char *>(wrapped.data()), wrapped.size()) == 1;
    const int bits = EVP_PKEY_get_bits(key);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok || bits != 2048) return {};
    out.resize(length);
    return out;
}

} // namespace

class TestDecryption final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void permissions_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("sn");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("preview");
        QTest::addColumn<bool>("exportAllowed");
        QTest::newRow("collector, own device")
            << QStringLiteral("collector") << QStringLiteral("ST2A0001") << 200 << true << false;
        QTest::newRow("collector, serial in lower case")
            << QStringLiteral("collector") << QStringLiteral("st2a0001") << 200 << true << false;
        QTest::newRow("collector, other device")
            << QStringLiteral("collector") << QStringLiteral("VSE4A0002") << 200 << false << false;
        QTest::newRow("org admin") << QStringLiteral("orgadmin") << QStringLiteral("VSE4A0002") << 200 << true << false;
        QTest::newRow("admin") << QStringLiteral("admin") << QStringLiteral("ST2A0002") << 200 << true << true;
        QTest::newRow("unknown device") << QStringLiteral("admin") << QStringLiteral("NOPE0001") << 404 << false
                                        << false;
    }

    void permissions()
    {
        QFETCH(QString, user);
        QFETCH(QString, sn);
        QFETCH(int, status);
        QFETCH(bool, preview);
        QFETCH(bool, exportAllowed);
        RunningService s;
        const HttpResult r =
            s.signedIn(user.toStdString()).post(base + "/app-permission", Json{{"sn", sn.toStdString()}});
        QCOMPARE(r.status, status);
        if (status != 200) return;
        const Json p = r.json();
        QCOMPARE(q(p["sn"].get<std::string>()), sn.toUpper());
        QCOMPARE(p["preview_allowed"].get<bool>(), preview);
        QCOMPARE(p["allowed"].get<bool>(), exportAllowed);
    }

    void privateKeyOpensWhatTheDeviceWrapped()
    {
        RunningService s;
        const std::string contentKey = randomBytes(16);
        const std::string wrapped = s.service().decryption().wrap("ST2A0001", contentKey);
        QCOMPARE(wrapped.size(), std::size_t(256));

        const HttpResult r = s.signedIn("admin").post(base + "/app-private-key", Json{{"sn", "ST2A0001"}});
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.rfind("-----BEGIN PRIVATE KEY-----\n", 0) == 0);
        QVERIFY(r.body.size() <= 16384);
        QVERIFY(unwrapWithPem(r.body, wrapped) == contentKey);
        // One key per device.
        const HttpResult other = s.signedIn("admin").post(base + "/app-private-key", Json{{"sn", "VSE4A0001"}});
        QVERIFY(other.body != r.body);
        QVERIFY(unwrapWithPem(other.body, wrapped).empty());
    }

    void privateKeyNeedsExportPermission()
    {
        RunningService s;
        const HttpResult r = s.signedIn("collector").post(base + "/app-private-key", Json{{"sn", "ST2A0001"}});
        QCOMPARE(r.status, 403);
        QVERIFY(r.body.find("PRIVATE KEY") == std::string::npos);
    }

    void previewKey_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("sn");
        QTest::addColumn<QString>("envelope"); // "good", "other device", "short", "not base64"
        QTest::addColumn<int>("status");
        QTest::newRow("collector, own device")
            << QStringLiteral("collector") << QStringLiteral("ST2A0001") << QStringLiteral("good") << 200;
        QTest::newRow("no preview permission")
            << QStringLiteral("collector2") << QStringLiteral("ST2A0001") << QStringLiteral("good") << 403;
        QTest::newRow("wrapped for another device")
            << QStringLiteral("admin") << QStringLiteral("ST2A0001") << QStringLiteral("other device") << 400;
        QTest::newRow("short envelope") << QStringLiteral("admin") << QStringLiteral("ST2A0001")
                                        << QStringLiteral("short") << 400;
        QTest::newRow("not base64") << QStringLiteral("admin") << QStringLiteral("ST2A0001")
                                    << QStringLiteral("not base64") << 400;
    }

    void previewKey()
    {
        QFETCH(QString, user);
        QFETCH(QString, sn);
        QFETCH(QString, envelope);
        QFETCH(int, status);
        RunningService s;
        const std::string contentKey = randomBytes(16);
        std::string text;
        if (envelope == QStringLiteral("good"))
            text = base64Encode(s.service().decryption().wrap("ST2A0001", contentKey));
        else if (envelope == QStringLiteral("other device"))
            text = base64Encode(s.service().decryption().wrap("VSE4A0001", contentKey));
        else if (envelope == QStringLiteral("short"))
            text = base64Encode(randomBytes(128));
        else
            text = "%%%not-base64%%%";

        const HttpResult r =
            s.signedIn(user.toStdString())
                .post(base + "/app-preview-key", Json{{"sn", sn.toStdString()}, {"envelope_base64", text}});
        QCOMPARE(r.status, status);
        if (status != 200) return;
        const Json reply = r.json();
        QCOMPARE(q(reply["algorithm"].get<std::string>()), QStringLiteral("AES-128-GCM"));
        QVERIFY(base64Decode(reply["key_base64"].get<std::string>()) == contentKey);
    }

    void seededKeyIsUsed()
    {
        const std::string pem = generateRsaKeyPem();
        Json seed = defaultSeed();
        seed["devices"][0]["private_key_pem"] = pem;
        ServiceOptions options;
        options.seed = seed;
        RunningService s(options);
        const HttpResult r = s.signedIn("admin").post(base + "/app-private-key", Json{{"sn", "ST2A0001"}});
        QVERIFY(r.body == pem);

        seed["devices"][0]["private_key_pem"] = "-----BEGIN RSA PRIVATE KEY-----\n...";
        ServiceOptions bad;
        bad.seed = seed;
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, RunningService{bad});
    }
};

#include "test_decryption.moc"

std::unique_ptr<QObject> makeDecryptionTests()
{
    return std::make_unique<TestDecryption>();
}
