#pragma once

#include "core/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ondrel {

// The platform's AES-128-GCM, one key per instance: Windows CNG under _WIN32, OpenSSL EVP elsewhere.
class AesGcmBackend
{
public:
    AesGcmBackend() = default;
    virtual ~AesGcmBackend() = default;
    AesGcmBackend(const AesGcmBackend &) = delete;
    AesGcmBackend &operator=(const AesGcmBackend &) = delete;

    // Decrypts `block` (ciphertext, then the 16-byte tag) into `plaintext`, which holds block.size() - 16 bytes and
    // either lies apart from `block` or starts exactly where it does (in place).
    // Lengths were checked by the caller. Throws AuthenticationError on a tag mismatch, StateError on any other
    // failure of the system.
    virtual void decrypt(std::span<const std::uint8_t> block, std::span<const std::uint8_t, 12> nonce,
                         std::span<std::uint8_t> plaintext) = 0;
    // Releases the system's handles; idempotent, statuses ignored.
    virtual void close() noexcept = 0;
};

// Throws what the platform raises while setting the key up, after releasing whatever it had made.
std::unique_ptr<AesGcmBackend> makeAesGcmBackend(std::span<const std::uint8_t> key);

// Decrypts and authenticates one block of an encrypted capture file at a time. One instance per thread; never
// shared between threads.
class NativeAesGcm final
{
public:
    // Throws FormatError "Invalid AES key length" unless the key is 16 bytes.
    explicit NativeAesGcm(std::span<const std::uint8_t> key);
    ~NativeAesGcm();
    NativeAesGcm(const NativeAesGcm &) = delete;
    NativeAesGcm &operator=(const NativeAesGcm &) = delete;

    // Plaintext of `block` (ciphertext followed by its 16-byte tag). Checks, in this order: StateError "Cipher
    // closed" after close(); FormatError "Invalid AES-GCM block or nonce length" for a block of 16 bytes or less or a
    // nonce other than 12 bytes. A wrong tag throws AuthenticationError.
    SecretBytes decrypt(std::span<const std::uint8_t> block, std::span<const std::uint8_t> nonce);
    // The same into a buffer the caller reuses from block to block; it is resized to the plaintext's length, and on
    // failure it holds no plaintext.
    void decryptInto(std::span<const std::uint8_t> block, std::span<const std::uint8_t> nonce, SecretBytes &plaintext);

    // The same with the plaintext written over the ciphertext at the start of `block` (the tag stays where it is);
    // returns the plaintext's length. On failure the first block.size() - 16 bytes are wiped.
    std::size_t decryptInPlace(std::span<std::uint8_t> block, std::span<const std::uint8_t> nonce);

    // Idempotent: marks the cipher closed, releases the backend and wipes the key copy.
    void close() noexcept;
    bool isClosed() const noexcept { return closed; }

private:
    SecretBytes key;
    std::unique_ptr<AesGcmBackend> backend;
    bool closed = false;
};

} // namespace ondrel
