#include "preview/range_request.h"

#include <cstddef>
#include <limits>

namespace ondrel {

namespace {

constexpr std::uint64_t largestNumber = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One run of ASCII digits of a range header; `tooLarge` when its value does not fit a signed 64-bit number
// (leading zeros do not count against that).
struct Number
{
    bool given = false;
    bool tooLarge = false;
    std::uint64_t value = 0;
};

bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Reads the digits from `at` on, leaving `at` on the first byte that is not one.
Number readNumber(std::string_view text, std::size_t &at) noexcept
{
    Number number;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        number.given = true;
        if (number.tooLarge) continue;
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        if (number.value > (largestNumber - digit) / 10) {
            number.tooLarge = true;
            continue;
        }
        number.value = number.value * 10 + digit;
    }
    return number;
}

struct Parsed
{
    bool valid = false;
    Number first;
    Number last;
};

// "bytes=" (in this case), digits, "-", digits and nothing else: no spaces, no second range, no line end.
Parsed parse(std::string_view header) noexcept
{
    constexpr std::string_view unit = "bytes=";
    Parsed parsed;
    if (header.substr(0, unit.size()) != unit) return parsed;
    std::size_t at = unit.size();
    parsed.first = readNumber(header, at);
    if (at >= header.size() || header[at] != '-') return parsed;
    ++at;
    parsed.last = readNumber(header, at);
    parsed.valid = at == header.size();
    return parsed;
}

} // namespace

RangeDecision decideRange(std::optional<std::string_view> rangeHeader, std::uint64_t length) noexcept
{
    if (!rangeHeader) return {200, 0, length - 1};
    const RangeDecision unsatisfiable{416, 0, 0};
    const Parsed parsed = parse(*rangeHeader);
    if (!parsed.valid || (!parsed.first.given && !parsed.last.given)) return unsatisfiable;

    std::uint64_t start = 0;
    std::uint64_t end = length - 1;
    if (parsed.first.given) {
        // A first number too large counts as the length, past the last byte.
        if (parsed.first.tooLarge) return unsatisfiable;
        start = parsed.first.value;
        if (parsed.last.given) {
            // A last number too large counts as -1, before any start.
            if (parsed.last.tooLarge) return unsatisfiable;
            if (parsed.last.value < end) end = parsed.last.value;
        }
    } else {
        // A suffix too large counts as 0, which asks for no byte at all.
        const std::uint64_t suffix = parsed.last.tooLarge ? 0 : parsed.last.value;
        start = suffix >= length ? 0 : length - suffix;
    }
    if (start >= length || end < start) return unsatisfiable;
    return {206, start, end};
}

} // namespace ondrel
