#include "decryption.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace ondrel::dev {

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
};
struct CtxFree
{
    void operator()(EVP_PKEY_CTX *p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct BioFree
{
    void operator()(BIO *p) const noexcept { BIO_free(p); }
};
struct BnFree
{
    void operator()(BIGNUM *p) const noexcept { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

std::string bioText(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Pkey parsePrivateKey(const std::string &pem)
{
    if (pem.rfind("-----BEGIN PRIVATE KEY-----", 0) != 0) throw std::invalid_argument("not a PKCS#8 PEM key");
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 2048)
        throw std::invalid_argument("not an RSA-2048 key");
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &raw) != 1) throw std::invalid_argument("no exponent");
    const std::unique_ptr<BIGNUM, BnFree> e(raw);
    if (!BN_is_word(e.get(), 65537)) throw std::invalid_argument("exponent must be 65537");
    return key;
}

PkeyCtx oaepContext(EVP_PKEY *key, bool encrypt)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
        throw std::runtime_error("RSA-OAEP setup failed");
    return ctx;
}

} // namespace

std::string generateRsaKeyPem()
{
    Pkey key(EVP_RSA_gen(2048));
    if (!key) throw std::runtime_error("RSA key generation failed");
    Bio bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("PEM encoding failed");
    return bioText(bio.get());
}

void DecryptionKeys::clear()
{
    const std::lock_guard lock(mutex);
    keys.clear();
    grants.clear();
}

void DecryptionKeys::setDeviceKey(const std::string &serial, const std::string &pem)
{
    parsePrivateKey(pem);
    const std::lock_guard lock(mutex);
    keys[serial] = pem;
}

std::string DecryptionKeys::keyLocked(const std::string &serial)
{
    auto it = keys.find(serial);
    if (it == keys.end()) it = keys.emplace(serial, generateRsaKeyPem()).first;
    return it->second;
}

std::string DecryptionKeys::privateKeyPem(const std::string &serial)
{
    const std::lock_guard lock(mutex);
    return keyLocked(serial);
}

std::string DecryptionKeys::publicKeyPem(const std::string &serial)
{
    const Pkey key = parsePrivateKey(privateKeyPem(serial));
    Bio bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw std::runtime_error("PEM encoding failed");
    return bioText(bio.get());
}

std::string DecryptionKeys::wrap(const std::string &serial, const std::string &plain)
{
    const Pkey key = parsePrivateKey(privateKeyPem(serial));
    const PkeyCtx ctx = oaepContext(key.get(), true);
    std::size_t length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(plain.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) != 1)
        throw std::runtime_error("RSA-OAEP encryption failed");
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, in, plain.size()) != 1)
        throw std::runtime_error("RSA-OAEP encryption failed");
    out.resize(length);
    return out;
}

std::string DecryptionKeys::unwrap(const std::string &serial, const std::string &wrapped)
{
    const Pkey key = parsePrivateKey(privateKeyPem(serial));
    const PkeyCtx ctx = oaepContext(key.get(), false);
    std::size_t length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(wrapped.data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, wrapped.size()) != 1)
        throw std::runtime_error("RSA-OAEP decryption failed");
    std::string out(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, in, wrapped.size()) != 1)
        throw std::runtime_error("RSA-OAEP decryption failed");
    out.resize(length);
    return out;
}

void DecryptionKeys::grant(std::int64_t accountId, const std::string &serial, DecryptionPermission permission)
{
    const std::lock_guard lock(mutex);
    grants[{accountId, serial}] = permission;
}

DecryptionPermission DecryptionKeys::permission(std::int64_t accountId, const std::string &serial) const
{
    const std::lock_guard lock(mutex);
    auto it = grants.find({accountId, serial});
    if (it == grants.end()) it = grants.find({accountId, "*"});
    return it == grants.end() ? DecryptionPermission{} : it->second;
}

} // namespace ondrel::dev
