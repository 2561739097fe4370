// The AES-GCM backend everywhere but Windows: OpenSSL EVP with the key scheduled once per instance.
#ifndef _WIN32

#include "core/errors.h"
#include "decrypt/encrypted_layout.h"
#include "decrypt/native_aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace ondrel {

namespace {

// Lets unique_ptr own the OpenSSL context, so it is freed even when the constructor throws after
// allocating it.
struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

class OpenSslAesGcm final : public AesGcmBackend
{
public:
    explicit OpenSslAesGcm(std::span<const std::uint8_t> key) : ctx(EVP_CIPHER_CTX_new())
    {
        // The order matters: the cipher comes first because the nonce length is set on it, and the
        // key comes last. The key schedule then stays in the context for every later decrypt.
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(gcmNonceBytes), nullptr) != 1 ||
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1)
            throw StateError("OpenSSL AES-GCM setup failed");
    }

    void decrypt(std::span<const std::uint8_t> block, std::span<const std::uint8_t, 12> nonce,
                 std::span<std::uint8_t> plaintext) override
    {
        if (!ctx) throw StateError("Cipher closed");
        // For a block shorter than the tag this unsigned subtraction wraps to a huge value, which
        // the INT_MAX check refuses; that check also keeps the casts to int exact.
        const std::size_t cipherBytes = block.size() - gcmTagBytes;
        if (cipherBytes > INT_MAX) throw FormatError("Invalid AES-GCM block or nonce length");
        // The tag must be handed over before the final call; EVP wants a writable pointer but only reads it.
        std::array<std::uint8_t, gcmTagBytes> tag{};
        std::copy_n(block.data() + cipherBytes, gcmTagBytes, tag.begin());
        int produced = 0;
        int finalBytes = 0;
        // Passing only the nonce starts a new message and keeps the cipher and key set by the
        // constructor.
        if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
            EVP_DecryptUpdate(ctx.get(), plaintext.data(), &produced, block.data(), static_cast<int>(cipherBytes)) !=
                1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagBytes), tag.data()) != 1)
            throw StateError("OpenSSL AES-GCM failed");
        // The tag is compared here, after DecryptUpdate has written to plaintext, so the output
        // counts only once decrypt returns normally.
        if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + produced, &finalBytes) != 1) throw AuthenticationError();
        if (static_cast<std::size_t>(produced + finalBytes) != cipherBytes)
            throw StateError("Invalid decrypted length");
    }

    // A later decrypt throws StateError, and a second close does nothing.
    void close() noexcept override { ctx.reset(); }

private:
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx;
};

} // namespace

std::unique_ptr<AesGcmBackend> makeAesGcmBackend(std::span<const std::uint8_t> key)
{
    return std::make_unique<OpenSslAesGcm>(key);
}

} // namespace ondrel

#endif
