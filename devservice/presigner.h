#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ondrel::dev {

// Signs object-store part addresses: one upload, file and part, until an expiry time. The secret is random per run.
class Presigner final
{
public:
    Presigner();

    struct Target
    {
        std::int64_t upload = 0;
        std::int64_t file = 0;
        int part = 0;
    };

    // The path and query of a signed PUT address, e.g. "/objects/3/7/1?expires=...&signature=...".
    std::string signedPath(const Target &target, std::chrono::system_clock::time_point expires) const;
    enum class Verdict { valid, badSignature, expired };
    Verdict verify(const Target &target, const std::string &expires, const std::string &signature,
                   std::chrono::system_clock::time_point now) const;

private:
    std::string signature(const Target &target, const std::string &expires) const;
    std::string secret;
};

} // namespace ondrel::dev
