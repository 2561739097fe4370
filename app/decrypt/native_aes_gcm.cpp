/*
 * Checks lengths and the closed state before handing a block to the platform backend, and wipes
 * what a failed decryption left behind. decrypt() goes through decryptInto(), while
 * decryptInPlace() repeats the checks for a caller's own buffer. The key copy and the backend live
 * until close(), which the destructor also calls.
 */
#include "decrypt/native_aes_gcm.h"

#include "core/errors.h"
#include "decrypt/encrypted_layout.h"

namespace ondrel {

NativeAesGcm::NativeAesGcm(std::span<const std::uint8_t> keyBytes) : key(keyBytes)
{
    if (key.size() != contentKeyBytes) {
        // The destructor does not run for a constructor that throws, so close() is not reached and
        // the key is wiped here.
        key.wipe();
        throw FormatError("Invalid AES key length");
    }
    try {
        backend = makeAesGcmBackend(key.span());
    } catch (...) {
        key.wipe();
        throw;
    }
}

NativeAesGcm::~NativeAesGcm()
{
    close();
}

SecretBytes NativeAesGcm::decrypt(std::span<const std::uint8_t> block, std::span<const std::uint8_t> nonce)
{
    SecretBytes plaintext;
    decryptInto(block, nonce, plaintext);
    return plaintext;
}

void NativeAesGcm::decryptInto(std::span<const std::uint8_t> block, std::span<const std::uint8_t> nonce,
                               SecretBytes &plaintext)
{
    // Whatever the buffer held from an earlier block goes on every failure.
    if (closed) {
        plaintext.resize(0);
        throw StateError("Cipher closed");
    }
    // A block of 16 bytes is a tag alone and is refused; 17 bytes give one byte of plaintext. The
    // nonce check must precede first<gcmNonceBytes>(), which is undefined on a shorter span.
    if (block.size() <= gcmTagBytes || nonce.size() != gcmNonceBytes) {
        plaintext.resize(0);
        throw FormatError("Invalid AES-GCM block or nonce length");
    }
    plaintext.resize(block.size() - gcmTagBytes);
    try {
        backend->decrypt(block, nonce.first<gcmNonceBytes>(), plaintext.span());
    } catch (...) {
        plaintext.resize(0);
        throw;
    }
}

std::size_t NativeAesGcm::decryptInPlace(std::span<std::uint8_t> block, std::span<const std::uint8_t> nonce)
{
    if (closed) throw StateError("Cipher closed");
    if (block.size() <= gcmTagBytes || nonce.size() != gcmNonceBytes)
        throw FormatError("Invalid AES-GCM block or nonce length");
    const std::span<std::uint8_t> plaintext = block.first(block.size() - gcmTagBytes);
    try {
        backend->decrypt(block, nonce.first<gcmNonceBytes>(), plaintext);
    } catch (...) {
        // Whatever was written is unauthenticated.
        wipeMemory(plaintext.data(), plaintext.size());
        throw;
    }
    return plaintext.size();
}

void NativeAesGcm::close() noexcept
{
    if (closed) return;
    closed = true;
    if (backend) backend->close();
    backend.reset();
    key.wipe();
}

} // namespace ondrel
