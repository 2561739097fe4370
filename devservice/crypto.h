#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ondrel::dev {

// Thin wrappers over OpenSSL for what the service needs; every failure throws std::runtime_error.
std::string randomBytes(std::size_t count);
std::string randomToken(std::size_t bytes); // URL-safe, unpadded Base64 of random bytes
std::string toHex(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
// Strict standard Base64 with padding; throws std::invalid_argument on anything else.
std::string base64Decode(std::string_view text);

std::string sha256Hex(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view message);
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);

// Constant-time comparison for secrets and signatures.
bool equalSecrets(std::string_view a, std::string_view b);

// Streaming digest over one EVP algorithm (MD5 for entity tags, SHA-256 for content checks).
class StreamDigest final
{
public:
    enum class Algorithm { md5, sha256 };
    explicit StreamDigest(Algorithm algorithm);
    StreamDigest(const StreamDigest &) = delete;
    StreamDigest &operator=(const StreamDigest &) = delete;

    void update(const void *data, std::size_t size);
    std::string finishHex();

private:
    struct Free
    {
        void operator()(evp_md_ctx_st *p) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx;
};

} // namespace ondrel::dev
