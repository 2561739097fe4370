#include "support/encrypted_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace ondrel::testing {

namespace {

constexpr qsizetype plainBlock = 1048576;
constexpr int tagBytes = 16;

struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree
{
    void operator()(BIO *p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const char *what)
{
    std::string text = std::string("test fixture: ") + what;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256] = {};
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

void check(bool ok, const char *what)
{
    if (!ok) fail(what);
}

QByteArray bioContents(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

DeviceKey makeDeviceKey()
{
    const Pkey key(EVP_RSA_gen(2048));
    check(key != nullptr, "RSA key generation");

    DeviceKey result;
    const Bio privateBio(BIO_new(BIO_s_mem()));
    check(privateBio != nullptr &&
              PEM_write_bio_PKCS8PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the PKCS#8 private key");
    result.privateKeyPem = bioContents(privateBio.get());

    const Bio publicBio(BIO_new(BIO_s_mem()));
    check(publicBio != nullptr && PEM_write_bio_PUBKEY(publicBio.get(), key.get()) == 1, "writing the public key");
    result.publicKeyPem = bioContents(publicBio.get());
    return result;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    check(RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), size) == 1, "random bytes");
    return bytes;
}

const unsigned char *bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

void writeFile(const QString &path, const QByteArray &contents)
{
    check(QDir().mkpath(QFileInfo(path).absolutePath()), "creating a folder");
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "opening a file for writing");
    check(file.write(contents) == contents.size(), "writing a file");
}

} // namespace

const DeviceKey &testDeviceKey()
{
    static const DeviceKey key = makeDeviceKey();
    return key;
}

QByteArray wrapWithPublicKey(QByteArrayView plain, const QByteArray &publicKeyPem)
{
    const Bio bio(BIO_new_mem_buf(publicKeyPem.constData(), static_cast<int>(publicKeyPem.size())));
    check(bio != nullptr, "reading the public key");
    const Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "parsing the public key");

    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    check(ctx != nullptr && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1,
          "setting up RSA-OAEP");
    std::size_t size = 0;
    check(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, bytesOf(plain), static_cast<std::size_t>(plain.size())) == 1,
          "sizing the OAEP ciphertext");
    QByteArray wrapped(static_cast<qsizetype>(size), '\0');
    check(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(wrapped.data()), &size, bytesOf(plain),
                           static_cast<std::size_t>(plain.size())) == 1,
          "RSA-OAEP encryption");
    wrapped.resize(static_cast<qsizetype>(size));
    return wrapped;
}

QByteArray randomContentKey()
{
    return randomBytes(16);
}

QByteArray randomIv()
{
    return randomBytes(12);
}

QByteArray encryptBlocks(QByteArrayView plaintext, QByteArrayView contentKey, QByteArrayView iv)
{
    check(contentKey.size() == 16 && iv.size() >= 8, "content key or IV of the wrong size");
    const qsizetype blocks = (plaintext.size() + plainBlock - 1) / plainBlock;
    QByteArray out;
    out.reserve(plaintext.size() + blocks * tagBytes);

    const CipherCtx ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "cipher context");
    for (qsizetype index = 0; index < blocks; ++index) {
        unsigned char nonce[12] = {};
        std::copy_n(bytesOf(iv), 8, nonce);
        const auto counter = static_cast<quint32>(index);
        nonce[8] = static_cast<unsigned char>(counter >> 24);
        nonce[9] = static_cast<unsigned char>(counter >> 16);
        nonce[10] = static_cast<unsigned char>(counter >> 8);
        nonce[11] = static_cast<unsigned char>(counter);

        const QByteArrayView block =
            plaintext.sliced(index * plainBlock, qMin(plainBlock, plaintext.size() - index * plainBlock));
        const qsizetype start = out.size();
        out.resize(start + block.size() + tagBytes);
        auto *target = reinterpret_cast<unsigned char *>(out.data() + start);
        int written = 0;
        int finalWritten = 0;
        check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytesOf(contentKey), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), target, &written, bytesOf(block), static_cast<int>(block.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), target + written, &finalWritten) == 1 &&
                  written + finalWritten == block.size() &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagBytes, target + block.size()) == 1,
              "AES-128-GCM encryption");
    }
    return out;
}

QByteArray batchKeyBytes(QByteArrayView wrappedKey, const QList<BatchRecord> &records)
{
    QByteArray out("V309BKEY");
    out.append("\x00\x01\x00\x01\x00\x00\x01\x00", 8);
    out.append(wrappedKey);
    for (const BatchRecord &record : records) {
        const auto length = static_cast<quint16>(record.name.size());
        out.append(static_cast<char>(length >> 8));
        out.append(static_cast<char>(length & 0xff));
        out.append(record.name);
        out.append(record.iv);
    }
    return out;
}

EncryptedCapture writeEncryptedCapture(const QString &folder, const QMap<QString, QByteArray> &encryptedPlaintexts,
                                       const QMap<QString, QByteArray> &plainFiles, const DeviceKey &deviceKey)
{
    check(QDir().mkpath(folder), "creating the capture folder");
    EncryptedCapture capture;
    capture.folder = folder;
    capture.contentKey = randomContentKey();

    QList<BatchRecord> records;
    QSet<QByteArray> prefixes;
    for (auto it = encryptedPlaintexts.cbegin(); it != encryptedPlaintexts.cend(); ++it) {
        // A repeated IV prefix would make the key file invalid; random 8-byte prefixes practically never repeat.
        QByteArray iv;
        do {
            iv = randomIv();
        } while (prefixes.contains(iv.left(8)));
        prefixes.insert(iv.left(8));

        capture.ivs.insert(it.key(), iv);
        records.append({it.key().toUtf8(), iv});
        writeFile(QDir(folder).filePath(it.key()), encryptBlocks(it.value(), capture.contentKey, iv));
    }
    for (auto it = plainFiles.cbegin(); it != plainFiles.cend(); ++it)
        writeFile(QDir(folder).filePath(it.key()), it.value());

    const QByteArray wrapped = wrapWithPublicKey(capture.contentKey, deviceKey.publicKeyPem);
    writeFile(QDir(folder).filePath(QStringLiteral("batch.key")), batchKeyBytes(wrapped, records));
    return capture;
}

QByteArray fillerBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // xorshift32; the state must never be zero.
    quint32 state = seed ^ 0x9e3779b9u;
    if (state == 0) state = 1;
    char *out = bytes.data();
    qsizetype i = 0;
    while (i < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        for (int shift = 0; shift < 32 && i < size; shift += 8, ++i)
            out[i] = static_cast<char>((state >> shift) & 0xff);
    }
    return bytes;
}

} // namespace ondrel::testing
