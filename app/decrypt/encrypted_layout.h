#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ondrel {

// An encrypted video is nothing but AES-128-GCM blocks of 1 MiB plaintext each, every block followed by its tag.
inline constexpr std::size_t contentKeyBytes = 16;
inline constexpr std::size_t gcmNonceBytes = 12;
inline constexpr std::size_t gcmTagBytes = 16;
inline constexpr std::size_t ivBytes = 12;
inline constexpr std::uint64_t plainBlockBytes = 1048576;
inline constexpr std::uint64_t fullBlockBytes = plainBlockBytes + gcmTagBytes;

using FileIv = std::array<std::uint8_t, ivBytes>;
using GcmNonce = std::array<std::uint8_t, gcmNonceBytes>;

// Where the blocks of an encrypted file of a given length lie; only lengths that the format allows have one.
struct EncryptedFileLayout
{
    std::uint64_t fileBytes = 0;
    std::uint64_t blockCount = 0;
    std::uint64_t plaintextBytes = 0;

    // Nothing for 0 bytes, for a last block of 1 to 16 bytes (no room for plaintext) and for more than 2^32 blocks.
    static std::optional<EncryptedFileLayout> of(std::uint64_t fileBytes) noexcept;

    // Encrypted size of block `index` (tag included) and where it starts in the file.
    std::uint64_t blockBytes(std::uint64_t index) const noexcept;
    static constexpr std::uint64_t blockOffset(std::uint64_t index) noexcept { return index * fullBlockBytes; }
};

// The nonce of block `index`: the first 8 bytes of the file's IV, then the index as a big-endian 32-bit number.
// Bytes 8 to 11 of the IV take no part.
GcmNonce blockNonce(std::span<const std::uint8_t, ivBytes> iv, std::uint32_t index) noexcept;

} // namespace ondrel
