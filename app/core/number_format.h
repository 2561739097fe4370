#pragma once

#include <QString>

#include <optional>

namespace ondrel {

// Rounds to the nearest integer, an exact half away from zero; nothing for NaN or a result outside qint64.
std::optional<qint64> roundHalfAwayFromZero(double value);

// `value` with `decimals` digits after the point (0 to 15), taking the decimal nearest to the exact binary value
// and rounding an exact half away from zero.
QString formatFixed(double value, int decimals);

} // namespace ondrel
