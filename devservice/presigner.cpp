/*
 * Builds and checks time-limited PUT addresses with an HMAC-SHA256 keyed by 32 random bytes drawn
 * per Presigner, so addresses from one instance fail in another. signedPath and verify share
 * signature, which keeps both on the same message.
 */
#include "presigner.h"

#include "crypto.h"

#include <charconv>

namespace ondrel::dev {

Presigner::Presigner() : secret(randomBytes(32)) {}

// The newlines keep the fields apart: upload 1, file 23 and upload 12, file 3 give different
// messages.
std::string Presigner::signature(const Target &t, const std::string &expires) const
{
    const std::string message = "PUT\n" + std::to_string(t.upload) + "\n" + std::to_string(t.file) + "\n" +
                                std::to_string(t.part) + "\n" + expires;
    return toHex(hmacSha256(secret, message));
}

std::string Presigner::signedPath(const Target &t, std::chrono::system_clock::time_point expires) const
{
    const std::string when =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
    return "/objects/" + std::to_string(t.upload) + "/" + std::to_string(t.file) + "/" + std::to_string(t.part) +
           "?expires=" + when + "&signature=" + signature(t, when);
}

Presigner::Verdict Presigner::verify(const Target &t, const std::string &expires, const std::string &sig,
                                     std::chrono::system_clock::time_point now) const
{
    std::int64_t when = 0;
    const auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), when);
    if (ec != std::errc() || end != expires.data() + expires.size()) return Verdict::badSignature;
    // Checked before the time, so expired is reported only when the signature matches; the expiry
    // text is signed exactly as received.
    if (!equalSecrets(signature(t, expires), sig)) return Verdict::badSignature;
    if (std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() > when)
        return Verdict::expired;
    return Verdict::valid;
}

} // namespace ondrel::dev
