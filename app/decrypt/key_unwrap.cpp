#include "decrypt/key_unwrap.h"

#include "core/errors.h"
#include "decrypt/encrypted_layout.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <memory>
#include <string_view>

namespace ondrel {

namespace {

// Any cause below ends in the same message, so the steps throw this and _unwrap translates it once.
struct UnwrapFailed
{
};

template <typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *p) const noexcept { Free(p); }
};
using BigNumber = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;

// The parsed elements hold copies of the key's numbers: they are wiped before they are freed.
void wipeAndFree(ASN1_TYPE *element)
{
    if (element->type != V_ASN1_BOOLEAN && element->type != V_ASN1_OBJECT && element->type != V_ASN1_NULL &&
        element->value.asn1_string != nullptr)
        OPENSSL_cleanse(element->value.asn1_string->data, static_cast<std::size_t>(element->value.asn1_string->length));
    ASN1_TYPE_free(element);
}
// The parameter list holds copies of the key's numbers: they are wiped before the list is freed.
void wipeAndFreeParams(OSSL_PARAM *params)
{
    for (OSSL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p)
        if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
}
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, wipeAndFreeParams>>;

void freeSequence(ASN1_SEQUENCE_ANY *sequence)
{
    sk_ASN1_TYPE_pop_free(sequence, wipeAndFree);
}
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, Deleter<ASN1_SEQUENCE_ANY, freeSequence>>;

void require(bool condition)
{
    if (!condition) throw UnwrapFailed{};
}

constexpr std::string_view pkcs8BeginMarker = "-----BEGIN PRIVATE KEY-----";

// Steps 1 and 2: the text starts with the PKCS#8 marker; marker lines and whitespace go, the rest is Base64.
SecretBytes derOfPem(std::span<const std::uint8_t> pem)
{
    const std::string_view text(reinterpret_cast<const char *>(pem.data()), pem.size());
    require(text.starts_with(pkcs8BeginMarker));
    SecretBytes base64(pem.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size();) {
        // A marker: five dashes, then as much of the line as possible up to the last five dashes on it.
        if (text.compare(i, 5, "-----") == 0) {
            const std::size_t lineEnd = std::min(text.find_first_of("\r\n", i), text.size());
            const std::size_t close = lineEnd >= i + 11 ? text.rfind("-----", lineEnd - 5) : std::string_view::npos;
            if (close != std::string_view::npos && close >= i + 6) {
                i = close + 5;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isspace(c)) base64.data()[kept++] = c;
        ++i;
    }
    require(kept > 0 && kept % 4 == 0 && kept <= static_cast<std::size_t>(INT_MAX));
    SecretBytes der(kept / 4 * 3);
    const int decoded = EVP_DecodeBlock(der.data(), base64.data(), static_cast<int>(kept));
    require(decoded >= 0);
    // EVP_DecodeBlock counts padding as zero bytes; only '=' at the very end may be padding.
    std::size_t padding = 0;
    if (base64.data()[kept - 1] == '=') ++padding;
    if (base64.data()[kept - 2] == '=') ++padding;
    for (std::size_t i = 0; i + padding < kept; ++i)
        require(base64.data()[i] != '=');
    der.resize(static_cast<std::size_t>(decoded) - padding);
    return der;
}

Sequence parseSequence(const unsigned char *bytes, long length)
{
    const unsigned char *cursor = bytes;
    Sequence sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, length));
    require(sequence != nullptr);
    return sequence;
}

BigNumber integerAt(const ASN1_SEQUENCE_ANY *sequence, int index)
{
    require(sk_ASN1_TYPE_num(sequence) > index);
    const ASN1_TYPE *element = sk_ASN1_TYPE_value(sequence, index);
    require(element->type == V_ASN1_INTEGER);
    BigNumber number(ASN1_INTEGER_to_BN(element->value.integer, nullptr));
    require(number != nullptr);
    BN_set_flags(number.get(), BN_FLG_CONSTTIME);
    return number;
}

struct RsaPrivateKey
{
    BigNumber n, e, d, p, q;
};

// Steps 3 and 4: PrivateKeyInfo's third element is an OCTET STRING holding an RSAPrivateKey; its elements 1 to 5
// are n, e, d, p and q. The version and the algorithm identifier are not looked at.
RsaPrivateKey rsaKeyOfDer(const SecretBytes &der)
{
    const Sequence outer = parseSequence(der.data(), static_cast<long>(der.size()));
    require(sk_ASN1_TYPE_num(outer.get()) > 2);
    const ASN1_TYPE *third = sk_ASN1_TYPE_value(outer.get(), 2);
    require(third->type == V_ASN1_OCTET_STRING);
    const ASN1_OCTET_STRING *octets = third->value.octet_string;
    const Sequence inner = parseSequence(ASN1_STRING_get0_data(octets), ASN1_STRING_length(octets));
    return {integerAt(inner.get(), 1), integerAt(inner.get(), 2), integerAt(inner.get(), 3), integerAt(inner.get(), 4),
            integerAt(inner.get(), 5)};
}

// Step 5, in this order: n has 2048 bits, p × q = n, e = 65537.
void checkKey(const RsaPrivateKey &key, BN_CTX *ctx)
{
    require(BN_num_bits(key.n.get()) == 2048);
    const BigNumber product(BN_new());
    require(product && BN_mul(product.get(), key.p.get(), key.q.get(), ctx) == 1);
    require(BN_cmp(product.get(), key.n.get()) == 0);
    require(BN_is_word(key.e.get(), 65537));
}

// The CRT values are derived from d, p and q so that OpenSSL takes its usual path; the stored ones are not used.
Pkey pkeyOf(const RsaPrivateKey &key, BN_CTX *ctx)
{
    const BigNumber one(BN_new()), pMinusOne(BN_new()), qMinusOne(BN_new()), dmp1(BN_new()), dmq1(BN_new());
    require(one && pMinusOne && qMinusOne && dmp1 && dmq1 && BN_one(one.get()) == 1 &&
            BN_sub(pMinusOne.get(), key.p.get(), one.get()) == 1 &&
            BN_sub(qMinusOne.get(), key.q.get(), one.get()) == 1 &&
            BN_mod(dmp1.get(), key.d.get(), pMinusOne.get(), ctx) == 1 &&
            BN_mod(dmq1.get(), key.d.get(), qMinusOne.get(), ctx) == 1);
    const BigNumber iqmp(BN_mod_inverse(nullptr, key.q.get(), key.p.get(), ctx));
    require(iqmp != nullptr);

    const ParamBuilder builder(OSSL_PARAM_BLD_new());
    require(builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, key.n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, key.e.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, key.d.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, key.p.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, key.q.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) == 1);
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    require(params != nullptr);
    const PkeyContext fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *made = nullptr;
    require(fromData && EVP_PKEY_fromdata_init(fromData.get()) == 1 &&
            EVP_PKEY_fromdata(fromData.get(), &made, EVP_PKEY_KEYPAIR, params.get()) == 1);
    return Pkey(made);
}

// Step 6 and 7: RSAES-OAEP, SHA-256 for hash and mask, empty label; the result is exactly 16 bytes.
SecretBytes oaepDecrypt(EVP_PKEY *pkey, std::span<const std::uint8_t> wrappedKey)
{
    const PkeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    require(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1);
    std::size_t length = 0;
    require(EVP_PKEY_decrypt(ctx.get(), nullptr, &length, wrappedKey.data(), wrappedKey.size()) == 1);
    SecretBytes plain(length);
    require(EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, wrappedKey.data(), wrappedKey.size()) == 1);
    require(length == contentKeyBytes);
    plain.resize(length);
    return plain;
}

} // namespace

SecretBytes _unwrap(std::span<const std::uint8_t> wrappedKey, std::span<const std::uint8_t> privateKeyPem)
{
    try {
        const SecretBytes der = derOfPem(privateKeyPem);
        const RsaPrivateKey key = rsaKeyOfDer(der);
        const BnContext ctx(BN_CTX_secure_new());
        require(ctx != nullptr);
        checkKey(key, ctx.get());
        const Pkey pkey = pkeyOf(key, ctx.get());
        return oaepDecrypt(pkey.get(), wrappedKey);
    } catch (const UnwrapFailed &) {
        // Every cause is reported alike, so that nothing about the key leaks through the message.
    } catch (const std::bad_alloc &) {
        // Also reported as a failed unwrap: the steps ran out of memory on a hostile key.
    }
    throw FormatError(QStringLiteral("任务密钥解封失败，请核对设备及密钥"));
}

} // namespace ondrel
