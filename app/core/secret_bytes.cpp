/*
 * Owns a heap buffer whose used length may be smaller than its capacity, and zeroes it before the
 * memory goes back. Construction, copying and growth build a fresh buffer, and move assignment
 * then hands it over after wiping the target's old one. An empty object has no buffer at all.
 */
#include "core/secret_bytes.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#elif defined(__GLIBC__)
#include <string.h>
#else
#include <openssl/crypto.h>
#endif

namespace ondrel {

void wipeMemory(void *data, std::size_t size) noexcept
{
    // Lets wipe run on an empty or moved-from object, whose buffer is null.
    if (data == nullptr || size == 0) return;
#ifdef _WIN32
    SecureZeroMemory(data, size);
#elif defined(__GLIBC__)
    // A plain memset the compiler must keep; OpenSSL's cleanse goes a byte at a time, which shows on 1 MiB blocks.
    explicit_bzero(data, size);
#else
    OPENSSL_cleanse(data, size);
#endif
}

SecretBytes::SecretBytes(std::size_t size)
    : buffer(size == 0 ? nullptr : std::make_unique<std::uint8_t[]>(size)), length(size), capacity(size)
{
}

SecretBytes SecretBytes::forOverwrite(std::size_t size)
{
    SecretBytes bytes;
    if (size == 0) return bytes;
    bytes.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    bytes.length = size;
    bytes.capacity = size;
    return bytes;
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size())
{
    // memcpy must not be given null pointers, even for zero bytes, and an empty buffer is null.
    if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(const SecretBytes &other) : SecretBytes(other.span()) {}

SecretBytes &SecretBytes::operator=(const SecretBytes &other)
{
    if (this != &other) {
        // The copy is made first, so a failed allocation leaves this object's contents as they
        // were.
        SecretBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : buffer(std::move(other.buffer)), length(other.length), capacity(other.capacity)
{
    // Moving the pointer leaves the plain numbers behind; without this the source would report a
    // size with no buffer.
    other.length = 0;
    other.capacity = 0;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        // Assigning the pointer frees the old memory without zeroing it, so the wipe has to come
        // first.
        wipe();
        buffer = std::move(other.buffer);
        length = other.length;
        capacity = other.capacity;
        other.length = 0;
        other.capacity = 0;
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

void SecretBytes::resize(std::size_t newSize)
{
    if (newSize <= capacity) {
        // Shrinking from 16 to 4 zeroes bytes 4 to 15 and keeps the capacity of 16; growing to 8
        // then reuses that memory.
        if (newSize < length)
            wipeMemory(buffer.get() + newSize, length - newSize);
        else if (newSize > length)
            std::memset(buffer.get() + length, 0, newSize - length);
        length = newSize;
        return;
    }
    SecretBytes grown(newSize);
    if (length > 0) std::memcpy(grown.buffer.get(), buffer.get(), length);
    *this = std::move(grown);
}

void SecretBytes::wipe() noexcept
{
    // Uses capacity, not length, to cover the whole allocation.
    wipeMemory(buffer.get(), capacity);
    buffer.reset();
    length = 0;
    capacity = 0;
}

bool SecretBytes::operator==(const SecretBytes &other) const noexcept
{
    if (length != other.length) return false;
    // Collects differing bits from every byte instead of stopping at the first mismatch, so timing
    // does not tell where contents differ. Only a length mismatch returns early.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(buffer[i] ^ other.buffer[i]);
    return difference == 0;
}

} // namespace ondrel
