#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace ondrel {

// The text form of a JSON value as the service's values are compared: a string is itself, anything else its JSON
// spelling (null gives "null").
inline QString jsonTextForm(const nlohmann::ordered_json &value)
{
    const std::string text = value.is_string() ? value.get_ref<const std::string &>() : value.dump();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace ondrel
