#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ondrel::dev {

struct DecryptionPermission
{
    bool previewAllowed = false;
    bool exportAllowed = false; // "allowed" on the wire
};

// One RSA-2048 key per device (made on first use unless a seed gave one) and per-account permissions.
// Thread-safe.
class DecryptionKeys final
{
public:
    void clear();
    // Throws std::invalid_argument unless the text is an unencrypted PKCS#8 PEM RSA-2048 key with exponent 65537.
    void setDeviceKey(const std::string &serial, const std::string &pkcs8Pem);
    std::string privateKeyPem(const std::string &serial);
    std::string publicKeyPem(const std::string &serial);
    // RSA-OAEP (SHA-256, MGF1-SHA-256) with the device's public key; what a device does to its content key.
    std::string wrap(const std::string &serial, const std::string &plain);
    // The reverse; throws std::runtime_error when the ciphertext does not open with the device's key.
    std::string unwrap(const std::string &serial, const std::string &wrapped);

    // serial "*" applies to every device; a grant for the exact serial wins over it.
    void grant(std::int64_t accountId, const std::string &serial, DecryptionPermission permission);
    DecryptionPermission permission(std::int64_t accountId, const std::string &serial) const;

private:
    std::string keyLocked(const std::string &serial);

    mutable std::mutex mutex;
    std::map<std::string, std::string> keys; // serial → PKCS#8 PEM
    std::map<std::pair<std::int64_t, std::string>, DecryptionPermission> grants;
};

// A fresh RSA-2048 key as unencrypted PKCS#8 PEM.
std::string generateRsaKeyPem();

} // namespace ondrel::dev
