#include "core/errors.h"
#include "decrypt/key_unwrap.h"
#include "support/encrypted_capture.h"

#include <QTest>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

using namespace ondrel;
using ondrel::testing::testDeviceKey;
using ondrel::testing::wrapWithPublicKey;

namespace {

const QString unwrapFailed = QStringLiteral("任务密钥解封失败，请核对设备及密钥");

struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree
{
    void operator()(BIO *p) const { BIO_free(p); }
};
struct BnFree
{
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using BigNumber = std::unique_ptr<BIGNUM, BnFree>;

Pkey generateRsa(unsigned int bits, unsigned long exponent)
{
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const BigNumber e(BN_new());
    EVP_PKEY *key = nullptr;
    if (ctx && e && BN_set_word(e.get(), exponent) == 1 && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) == 1)
        EVP_PKEY_keygen(ctx.get(), &key);
    return Pkey(key);
}

Pkey readPrivateKey(const QByteArray &pem)
{
    const Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

template <typename Write> QByteArray pemOf(Write &&write)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray pkcs8Pem(EVP_PKEY *key)
{
    return pemOf(
        [key](BIO *bio) { return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

QByteArray publicPem(EVP_PKEY *key)
{
    return pemOf([key](BIO *bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

QByteArray pkcs1Pem(EVP_PKEY *key)
{
    return pemOf([key](BIO *bio) {
        return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

QByteArray encryptedPkcs8Pem(EVP_PKEY *key)
{
    return pemOf([key](BIO *bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), "passphrase", 10, nullptr, nullptr);
    });
}

// The Base64 body of a PEM text, without marker lines and line breaks.
QByteArray bodyOf(const QByteArray &pem)
{
    QByteArray body;
    for (const QByteArray &line : pem.split('\n'))
        if (!line.startsWith("-----")) body += line.trimmed();
    return body;
}

// A PEM text with the given label around a body, in lines of 64 characters.
QByteArray pemWith(const QByteArray &label, const QByteArray &body)
{
    QByteArray pem = "-----BEGIN " + label + "-----\n";
    for (qsizetype i = 0; i < body.size(); i += 64)
        pem += body.mid(i, 64) + '\n';
    return pem + "-----END " + label + "-----\n";
}

std::span<const std::uint8_t> spanOf(const QByteArray &bytes)
{
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

} // namespace

class TestKeyUnwrap : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void unwraps_data();
    void unwraps();
    void refuses_data();
    void refuses();

private:
    QByteArray contentKey = ondrel::testing::randomContentKey();
    QByteArray wrapped; // contentKey under the device key
    QByteArray otherKeyPem;
    QByteArray rsa3072Pem;
    QByteArray rsa3072Wrapped;
    QByteArray exponent3Pem;
    QByteArray exponent3Wrapped;
    QByteArray pkcs1DevicePem;
    QByteArray encryptedDevicePem;
};

void TestKeyUnwrap::initTestCase()
{
    const auto &device = testDeviceKey();
    QVERIFY(device.privateKeyPem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
    wrapped = wrapWithPublicKey(contentKey, device.publicKeyPem);
    QCOMPARE(wrapped.size(), 256);

    const Pkey deviceKey = readPrivateKey(device.privateKeyPem);
    QVERIFY(deviceKey);
    pkcs1DevicePem = pkcs1Pem(deviceKey.get());
    QVERIFY(pkcs1DevicePem.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    encryptedDevicePem = encryptedPkcs8Pem(deviceKey.get());
    QVERIFY(encryptedDevicePem.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));

    // Keys that would decrypt their own wrapped keys fine if the unwrap did not hold them to RSA-2048 and 65537.
    const Pkey other = generateRsa(2048, 65537);
    const Pkey rsa3072 = generateRsa(3072, 65537);
    const Pkey exponent3 = generateRsa(2048, 3);
    QVERIFY(other && rsa3072 && exponent3);
    otherKeyPem = pkcs8Pem(other.get());
    rsa3072Pem = pkcs8Pem(rsa3072.get());
    rsa3072Wrapped = wrapWithPublicKey(contentKey, publicPem(rsa3072.get()));
    exponent3Pem = pkcs8Pem(exponent3.get());
    exponent3Wrapped = wrapWithPublicKey(contentKey, publicPem(exponent3.get()));
    QVERIFY(!otherKeyPem.isEmpty() && !rsa3072Pem.isEmpty() && !exponent3Pem.isEmpty());
}

void TestKeyUnwrap::unwraps_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<QByteArray>("wrappedKey");

    const QByteArray pem = testDeviceKey().privateKeyPem;
    const QByteArray body = bodyOf(pem);
    QTest::newRow("device key") << pem << wrapped;
    QTest::newRow("CRLF line endings") << QByteArray(pem).replace("\n", "\r\n") << wrapped;
    QTest::newRow("CR line endings") << QByteArray(pem).replace("\n", "\r") << wrapped;
    QTest::newRow("no final line break") << pem.chopped(1) << wrapped;
    QTest::newRow("body on one line") << "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n"
                                      << wrapped;
    QTest::newRow("spaces and tabs in the body")
        << "-----BEGIN PRIVATE KEY-----\n" + body.left(100) + " \t " + body.mid(100, 50) + "\n  " + body.mid(150) +
               "\n-----END PRIVATE KEY-----\n"
        << wrapped;
}

void TestKeyUnwrap::unwraps()
{
    QFETCH(QByteArray, pem);
    QFETCH(QByteArray, wrappedKey);
    const SecretBytes key = _unwrap(spanOf(wrappedKey), spanOf(pem));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(key.data()), static_cast<qsizetype>(key.size())), contentKey);
}

void TestKeyUnwrap::refuses_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<QByteArray>("wrappedKey");

    const auto &device = testDeviceKey();
    const QByteArray pem = device.privateKeyPem;
    const QByteArray body = bodyOf(pem);

    QTest::newRow("leading space") << " " + pem << wrapped;
    QTest::newRow("leading line break") << "\n" + pem << wrapped;
    QTest::newRow("leading CRLF") << "\r\n" + pem << wrapped;
    QTest::newRow("byte order mark") << "\xef\xbb\xbf" + pem << wrapped;
    QTest::newRow("empty text") << QByteArray() << wrapped;
    QTest::newRow("markers only") << pemWith("PRIVATE KEY", {}) << wrapped;
    QTest::newRow("marker in lower case") << QByteArray(pem).replace("PRIVATE KEY", "private key") << wrapped;
    QTest::newRow("public key") << device.publicKeyPem << wrapped;

    QTest::newRow("RSA-3072 key") << rsa3072Pem << rsa3072Wrapped;
    QTest::newRow("RSA-3072 key, 256-byte wrapped key") << rsa3072Pem << wrapped;
    QTest::newRow("exponent 3") << exponent3Pem << exponent3Wrapped;
    QTest::newRow("another RSA-2048 key") << otherKeyPem << wrapped;

    QTest::newRow("PKCS#1 PEM") << pkcs1DevicePem << wrapped;
    QTest::newRow("PKCS#1 body under the PKCS#8 label") << pemWith("PRIVATE KEY", bodyOf(pkcs1DevicePem)) << wrapped;
    QTest::newRow("encrypted PKCS#8 PEM") << encryptedDevicePem << wrapped;
    QTest::newRow("encrypted body under the plain label")
        << pemWith("PRIVATE KEY", bodyOf(encryptedDevicePem)) << wrapped;

    QTest::newRow("15-byte content key") << pem << wrapWithPublicKey(contentKey.left(15), device.publicKeyPem);
    QTest::newRow("17-byte content key") << pem << wrapWithPublicKey(contentKey + 'x', device.publicKeyPem);
    QTest::newRow("empty content key") << pem << wrapWithPublicKey({}, device.publicKeyPem);
    QByteArray corrupted = wrapped;
    corrupted[100] = static_cast<char>(corrupted[100] ^ 0x01);
    QTest::newRow("corrupted wrapped key") << pem << corrupted;
    QTest::newRow("wrapped key one byte short") << pem << wrapped.left(255);
    QTest::newRow("empty wrapped key") << pem << QByteArray();

    QTest::newRow("body's last line missing")
        << pemWith("PRIVATE KEY", body.left(body.size() / 64 * 64 - 64)) << wrapped;
    QTest::newRow("body cut in half") << pemWith("PRIVATE KEY", body.left(body.size() / 2 / 4 * 4)) << wrapped;
    QTest::newRow("text cut in half") << pem.left(pem.size() / 2) << wrapped;
    QTest::newRow("Base64 garbage") << pemWith("PRIVATE KEY", "this is *not* Base64!") << wrapped;
    QTest::newRow("invalid character in the body")
        << pemWith("PRIVATE KEY", QByteArray(body).replace(200, 1, "*")) << wrapped;
    QTest::newRow("padding in the middle of the body")
        << pemWith("PRIVATE KEY", QByteArray(body).replace(200, 4, "AA==")) << wrapped;
}

void TestKeyUnwrap::refuses()
{
    QFETCH(QByteArray, pem);
    QFETCH(QByteArray, wrappedKey);
    QString outcome = QStringLiteral("(unwrapped)");
    try {
        _unwrap(spanOf(wrappedKey), spanOf(pem));
    } catch (const FormatError &error) {
        outcome = error.message();
    }
    QCOMPARE(outcome, unwrapFailed);
}

QTEST_GUILESS_MAIN(TestKeyUnwrap)
#include "test_key_unwrap.moc"
