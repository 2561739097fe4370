/*
 * Turns UTF-8 std::string text into QString for comparison with QStringLiteral values.
 */
#pragma once

#include <QString>

#include <string>

namespace ondrel::dev::testing {

inline QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace ondrel::dev::testing
