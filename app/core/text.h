#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace ondrel {

// Conversions between QString and UTF-8 std::string (the text of JSON values and wire bodies).
inline QString toQString(const std::string &utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string toStd(const QString &text)
{
    return text.toUtf8().toStdString();
}

// The text form of a JSON value as the service's values are compared: a string is itself, anything else its JSON
// spelling (null gives "null").
inline QString jsonTextForm(const nlohmann::ordered_json &value)
{
    return toQString(value.is_string() ? value.get_ref<const std::string &>() : value.dump());
}

// A string member of a JSON object, or nothing when the member is absent or not a string (the service's loose
// fields: a wrong type counts as not given).
inline std::optional<QString> stringMember(const nlohmann::ordered_json &object, const char *key)
{
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return toQString(it->get_ref<const std::string &>());
}

// True only for a member that is the JSON value true (absent, null or another type count as false).
inline bool isTrueMember(const nlohmann::ordered_json &object, const char *key)
{
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

inline bool isAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

} // namespace ondrel
