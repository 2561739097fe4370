#include "core/number_format.h"

#include "core/errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace ondrel {
namespace {

constexpr std::array<double, 16> powersOfTen{1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The digits of a non-negative integral value with `decimals` of them after the point.
QString withPoint(double integral, int decimals, bool negative)
{
    QString digits = QString::number(integral, 'f', 0);
    if (decimals > 0) {
        if (digits.size() <= decimals) digits = QString(decimals + 1 - digits.size(), u'0') + digits;
        digits.insert(digits.size() - decimals, u'.');
    }
    return negative ? u'-' + digits : digits;
}

} // namespace

std::optional<qint64> roundHalfAwayFromZero(double value)
{
    const double rounded = std::round(value);
    // 2^63 is exact as a double; the negated test also turns NaN away.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return std::nullopt;
    return static_cast<qint64>(rounded);
}

QString formatFixed(double value, int decimals)
{
    if (decimals < 0 || decimals > 15) throw RangeError(QStringLiteral("decimals must be 0 to 15"));
    if (!std::isfinite(value)) return QString::number(value);
    const double scale = powersOfTen.at(static_cast<size_t>(decimals));
    const double magnitude = std::fabs(value);
    // The product is exact when its rounding error is zero; only then can the value sit exactly on a half.
    const double scaled = magnitude * scale;
    const double error = std::fma(magnitude, scale, -scaled);
    if (error == 0.0 && scaled < 9.0e15 && scaled - std::floor(scaled) == 0.5) {
        const double up = std::floor(scaled) + 1.0;
        return withPoint(up, decimals, std::signbit(value));
    }
    // Not a tie: the correctly rounded conversion of the exact binary value is the nearest decimal.
    std::array<char, 400> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return QString::number(value, 'f', decimals);
    QString text = QString::fromLatin1(buffer.data(), static_cast<qsizetype>(result.ptr - buffer.data()));
    // "-0.0" reads as a plain zero.
    if (text.startsWith(u'-') &&
        std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'1' && c <= u'9'; }))
        text.remove(0, 1);
    return text;
}

} // namespace ondrel
