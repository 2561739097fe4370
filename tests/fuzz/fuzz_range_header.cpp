// Range header of the preview server. The input is read as
//   8 bytes   the video's length (big-endian; fewer bytes are padded with zeros, and 0 counts as 1),
//   then the value of the "range" header, any bytes at all.
// Each decision is checked against a second reading of the rule that works on the digits as text and on 128-bit
// numbers, so that neither overflow nor a loose parse can hide; a request without the header must get the whole
// file.

#include "preview/range_request.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using ondrel::decideRange;
using ondrel::RangeDecision;

__extension__ typedef __int128 Wide;

void require(bool condition, const char *what)
{
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The value of a run of digits, or nothing when it exceeds the largest signed 64-bit value; compared as text.
std::optional<Wide> valueOf(std::string_view digits)
{
    const auto nonZero = digits.find_first_not_of('0');
    digits = nonZero == std::string_view::npos ? std::string_view("0") : digits.substr(nonZero);
    constexpr std::string_view largest = "9223372036854775807";
    if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) return std::nullopt;
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    require(parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size(), "digits parse");
    return static_cast<Wide>(value);
}

RangeDecision expected(std::string_view header, std::uint64_t length)
{
    const RangeDecision unsatisfiable{416, 0, 0};
    constexpr std::string_view unit = "bytes=";
    constexpr std::string_view digitSet = "0123456789";
    if (!header.starts_with(unit)) return unsatisfiable;
    const auto dash = header.find_first_not_of(digitSet, unit.size());
    if (dash == std::string_view::npos || header[dash] != '-') return unsatisfiable;
    if (header.find_first_not_of(digitSet, dash + 1) != std::string_view::npos) return unsatisfiable;
    const std::string_view first = header.substr(unit.size(), dash - unit.size());
    const std::string_view last = header.substr(dash + 1);
    if (first.empty() && last.empty()) return unsatisfiable;

    const Wide size = length;
    Wide start = 0;
    Wide end = size - 1;
    if (!first.empty()) {
        start = valueOf(first).value_or(size);
        if (!last.empty()) end = std::min(size - 1, valueOf(last).value_or(-1));
    } else {
        start = std::max<Wide>(size - valueOf(last).value_or(0), 0);
    }
    if (start < 0 || start >= size || end < start) return unsatisfiable;
    return {206, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i)
        length = (length << 8) | (i < size ? data[i] : 0);
    length = std::max<std::uint64_t>(length, 1);
    const std::size_t headerStart = std::min<std::size_t>(size, 8);
    const std::string_view header(reinterpret_cast<const char *>(data) + headerStart, size - headerStart);

    const RangeDecision whole = decideRange(std::nullopt, length);
    require(whole == RangeDecision{200, 0, length - 1}, "no header: 200 with the whole file");

    const RangeDecision decision = decideRange(header, length);
    require(decision.status == 206 || decision.status == 416, "206 or 416 for a header");
    if (decision.status == 206) require(decision.start <= decision.end && decision.end < length, "bytes in the file");
    // A 416 carries no bytes, so only its status is compared.
    const RangeDecision want = expected(header, length);
    require(decision.status == want.status, "the rule's status");
    require(decision.status == 416 || decision == want, "the rule's bytes");
    return 0;
}
