/*
 * Encrypts the files of a session with OpenSSL and builds the key file that goes with them. A
 * caller makes one content key, wraps it with the device's public key, draws an IV per file
 * against those already used, encrypts each file under that key and IV, and finally lists names
 * and IVs next to the wrapped key. No state is kept between calls, so key reuse, IV bookkeeping
 * and wiping rest with the caller. Every failed step goes through require, which throws.
 */
#include "capture_encryption.h"

#include "core/errors.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace ondrel::dev {

namespace {

constexpr qsizetype contentKeyBytes = 16;
constexpr qsizetype ivBytes = 12;
constexpr qsizetype ivPrefixBytes = 8;
constexpr qsizetype wrappedKeyBytes = 256;
constexpr qsizetype plainBlockBytes = 1 << 20;
constexpr int tagBytes = 16;

// This and the deleters below let unique_ptr release OpenSSL objects when require throws halfway
// through a function.
struct PkeyFree
{
    void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct BioFree
{
    void operator()(BIO *p) const noexcept { BIO_free(p); }
};

void require(bool ok, const char *what)
{
    if (!ok) throw FormatError(QStringLiteral("encrypting the capture: ") + QLatin1String(what));
}

const unsigned char *bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    require(RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(size)) == 1,
            "no random bytes");
    return bytes;
}

} // namespace

QByteArray newContentKey()
{
    return randomBytes(contentKeyBytes);
}

void wipeBytes(QByteArray &bytes) noexcept
{
    // OPENSSL_cleanse is used because a plain memset before destruction may be optimized away. The
    // non-const data() detaches a shared QByteArray, so the caller must hold the sole copy;
    // otherwise just a fresh duplicate is wiped.
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// The last four nonce bytes are the block counter, so two files with the same prefix under one key
// would repeat nonces, which GCM must not do. The list is not updated here: the caller appends the
// result before asking again.
QByteArray newFileIv(const QList<QByteArray> &taken)
{
    for (;;) {
        QByteArray iv = randomBytes(ivBytes);
        const bool clash = std::any_of(taken.cbegin(), taken.cend(), [&](const QByteArray &other) {
            return other.left(ivPrefixBytes) == iv.left(ivPrefixBytes);
        });
        if (!clash) return iv;
    }
}

QByteArray wrapContentKey(QByteArrayView contentKey, QByteArrayView publicKeyPem)
{
    // The BIO reads the caller's memory without copying it, so the view must stay valid until the
    // key is parsed.
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    require(bio != nullptr, "cannot read the device key");
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // A 2048-bit modulus makes the wrapped key exactly 256 bytes, the length batchKeyFile insists
    // on.
    require(key != nullptr && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key.get()) == 2048,
            "the device key is not an RSA-2048 public key in PEM");

    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    require(ctx != nullptr && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1,
            "RSA-OAEP setup failed");
    // The first call, with no output buffer, reports the size needed; the second encrypts and sets
    // size to the bytes written.
    std::size_t size = 0;
    const auto plainSize = static_cast<std::size_t>(contentKey.size());
    require(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, bytesOf(contentKey), plainSize) == 1, "RSA-OAEP failed");
    QByteArray wrapped(static_cast<qsizetype>(size), '\0');
    require(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(wrapped.data()), &size, bytesOf(contentKey),
                             plainSize) == 1 &&
                static_cast<qsizetype>(size) == wrappedKeyBytes,
            "RSA-OAEP failed");
    return wrapped;
}

QByteArray encryptBlocks(QByteArrayView plaintext, QByteArrayView contentKey, QByteArrayView iv)
{
    require(contentKey.size() == contentKeyBytes && iv.size() == ivBytes, "wrong content key or IV length");
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, "no cipher context");

    // Rounds up: 2.5 MiB (2621440 bytes) gives 3 blocks and 2621440 + 3 * 16 = 2621488 bytes of
    // output. Empty input gives no blocks and an empty result, without a tag.
    const qsizetype blocks = (plaintext.size() + plainBlockBytes - 1) / plainBlockBytes;
    QByteArray out(plaintext.size() + blocks * tagBytes, Qt::Uninitialized);
    for (qsizetype index = 0; index < blocks; ++index) {
        unsigned char nonce[ivBytes] = {};
        std::copy_n(bytesOf(iv), ivPrefixBytes, nonce);
        // Written high byte first: block 258 (0x102) ends its nonce with 00 00 01 02.
        const auto counter = static_cast<quint32>(index);
        for (int k = 0; k < 4; ++k)
            nonce[ivPrefixBytes + k] = static_cast<unsigned char>(counter >> (24 - 8 * k));

        const QByteArrayView block = plaintext.sliced(
            index * plainBlockBytes, std::min(plainBlockBytes, plaintext.size() - index * plainBlockBytes));
        // Blocks before the last are full, so a fixed stride works: block 1 starts at 1048576 + 16
        // = 1048592.
        auto *target = reinterpret_cast<unsigned char *>(out.data() + index * (plainBlockBytes + tagBytes));
        int written = 0;
        int finalWritten = 0;
        // Setting cipher, key and nonce again restarts the reused context for each block. The tag
        // can be fetched only after the final call, and it lands right behind the ciphertext.
        require(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytesOf(contentKey), nonce) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), target, &written, bytesOf(block), static_cast<int>(block.size())) ==
                        1 &&
                    EVP_EncryptFinal_ex(ctx.get(), target + written, &finalWritten) == 1 &&
                    written + finalWritten == block.size() &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagBytes, target + block.size()) == 1,
                "AES-128-GCM failed");
    }
    return out;
}

QByteArray batchKeyFile(QByteArrayView wrappedKey, const QList<BatchEntry> &entries)
{
    require(wrappedKey.size() == wrappedKeyBytes, "the wrapped key is not 256 bytes");
    QByteArray out("V309BKEY");
    // Format version 1 and the length of the wrapped key that follows, as one fixed sequence.
    out.append("\x00\x01\x00\x01\x00\x00\x01\x00", 8);
    out.append(wrappedKey);
    for (const BatchEntry &entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        // The limit counts UTF-8 bytes, not characters. A record is a big-endian length, the name
        // and the IV: "ch0_video_part1.enc" has 19 bytes, so it starts with 00 13 and takes 2 + 19
        // + 12 = 33 bytes. No record count is written.
        require(!name.isEmpty() && name.size() <= 200 && entry.iv.size() == ivBytes, "bad batch.key record");
        const auto length = static_cast<quint16>(name.size());
        out.append(static_cast<char>(length >> 8));
        out.append(static_cast<char>(length & 0xFF));
        out.append(name);
        out.append(entry.iv);
    }
    return out;
}

} // namespace ondrel::dev
