#pragma once

#include <QString>

#include <algorithm>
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

inline bool isAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

} // namespace ondrel
