#pragma once

#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace ondrel {

// An integral JSON number that fits in qint64, else nothing. nlohmann stores every non-negative integer as
// unsigned, so the unsigned form needs its own range check.
inline std::optional<qint64> int64Value(const nlohmann::ordered_json &value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
        return static_cast<qint64>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

} // namespace ondrel
