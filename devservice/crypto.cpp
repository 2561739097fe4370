#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ondrel::dev {

namespace {

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("openssl: ") + what);
}

} // namespace

std::string randomBytes(std::size_t count)
{
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(count)) != 1)
        fail("RAND_bytes");
    return out;
}

std::string randomToken(std::size_t bytes)
{
    std::string text = base64Encode(randomBytes(bytes));
    for (char &c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

std::string toHex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string base64Encode(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) throw std::invalid_argument("base64 length");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alnum && c != '+' && c != '/' && !pad) throw std::invalid_argument("base64 character");
    }
    std::string out(3 * text.size() / 4, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::invalid_argument("base64");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string sha256Hex(std::string_view bytes)
{
    StreamDigest digest(StreamDigest::Algorithm::sha256);
    digest.update(bytes.data(), bytes.size());
    return digest.finishHex();
}

std::string hmacSha256(std::string_view key, std::string_view message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(message.data()), message.size(), out, &length))
        fail("HMAC");
    return std::string(reinterpret_cast<const char *>(out), length);
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length)
{
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char *>(out.data())) != 1)
        fail("PKCS5_PBKDF2_HMAC");
    return out;
}

bool equalSecrets(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void StreamDigest::Free::operator()(evp_md_ctx_st *p) const noexcept
{
    EVP_MD_CTX_free(p);
}

StreamDigest::StreamDigest(Algorithm algorithm) : ctx(EVP_MD_CTX_new())
{
    const EVP_MD *type = algorithm == Algorithm::md5 ? EVP_md5() : EVP_sha256();
    if (!ctx || EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1) fail("EVP_DigestInit_ex");
}

void StreamDigest::update(const void *data, std::size_t size)
{
    if (size > 0 && EVP_DigestUpdate(ctx.get(), data, size) != 1) fail("EVP_DigestUpdate");
}

std::string StreamDigest::finishHex()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1) fail("EVP_DigestFinal_ex");
    return toHex(std::string_view(reinterpret_cast<const char *>(out), length));
}

} // namespace ondrel::dev
