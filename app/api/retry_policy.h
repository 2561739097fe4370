#pragma once

#include <QByteArray>

#include <chrono>
#include <optional>

namespace ondrel {

// Rate limiting and gateway failures are worth another attempt.
bool isRetryStatus(int statusCode);

// The wait a "retry-after" header asks for: whole seconds capped at 30, zero or less meaning at once.
// Dates and anything else unreadable count as no hint.
std::optional<std::chrono::milliseconds> retryAfterWait(const std::optional<QByteArray> &header);

// About 0.5 s, 1 s and 2 s before attempts 1, 2 and 3, with up to 249 ms of jitter.
std::chrono::milliseconds backoffWait(int attempt);

} // namespace ondrel
