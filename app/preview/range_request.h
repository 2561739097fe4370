#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ondrel {

// What a byte-range request for a video of `length` bytes gets: 200 with the whole file, 206 with the bytes from
// `start` to `end` (both included), or 416 (start and end then mean nothing).
struct RangeDecision
{
    int status = 200;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const RangeDecision &) const = default;
};

// Decides a "range" header (nothing when the request has none) against a video of `length` bytes (at least 1).
// Only "bytes=FIRST-LAST" with ASCII digits is understood, either number may be left out but not both; anything
// else is 416. A first number too large for a signed 64-bit value counts as `length`, a last number that large as
// -1, and a suffix length that large as 0, so each of them is unsatisfiable.
RangeDecision decideRange(std::optional<std::string_view> rangeHeader, std::uint64_t length) noexcept;

} // namespace ondrel
