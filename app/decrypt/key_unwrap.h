#pragma once

#include "core/secret_bytes.h"

#include <cstdint>
#include <span>

namespace ondrel {

// Opens the batch's wrapped content key with the device's private key: an unencrypted PKCS#8 PEM text of an
// RSA-2048 key with exponent 65537, RSA-OAEP with SHA-256 and MGF1-SHA-256. Returns the 16-byte content key. Every
// failure, whatever its cause, is the one FormatError "任务密钥解封失败，请核对设备及密钥". Intermediate key
// material is wiped before it returns.
SecretBytes _unwrap(std::span<const std::uint8_t> wrappedKey, std::span<const std::uint8_t> privateKeyPem);

} // namespace ondrel
