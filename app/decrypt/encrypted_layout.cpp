#include "decrypt/encrypted_layout.h"

#include <algorithm>

namespace ondrel {

std::optional<EncryptedFileLayout> EncryptedFileLayout::of(std::uint64_t fileBytes) noexcept
{
    const std::uint64_t full = fileBytes / fullBlockBytes;
    const std::uint64_t rest = fileBytes % fullBlockBytes;
    if (fileBytes == 0 || (rest != 0 && rest <= gcmTagBytes) || full > 0xFFFFFFFFULL) return std::nullopt;
    EncryptedFileLayout layout;
    layout.fileBytes = fileBytes;
    layout.blockCount = full + (rest > 0 ? 1 : 0);
    layout.plaintextBytes = full * plainBlockBytes + (rest > 0 ? rest - gcmTagBytes : 0);
    return layout;
}

std::uint64_t EncryptedFileLayout::blockBytes(std::uint64_t index) const noexcept
{
    const std::uint64_t start = blockOffset(index);
    return start >= fileBytes ? 0 : std::min(fullBlockBytes, fileBytes - start);
}

GcmNonce blockNonce(std::span<const std::uint8_t, ivBytes> iv, std::uint32_t index) noexcept
{
    GcmNonce nonce{};
    std::copy_n(iv.begin(), 8, nonce.begin());
    nonce[8] = static_cast<std::uint8_t>(index >> 24);
    nonce[9] = static_cast<std::uint8_t>(index >> 16);
    nonce[10] = static_cast<std::uint8_t>(index >> 8);
    nonce[11] = static_cast<std::uint8_t>(index);
    return nonce;
}

} // namespace ondrel
