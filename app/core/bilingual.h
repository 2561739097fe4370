#pragma once

#include <QString>

namespace ondrel {

// Every user-visible text is written once as a pair, next to the code that shows it.
inline QString tr2(bool zh, const char *zhText, const char *enText)
{
    return QString::fromUtf8(zh ? zhText : enText);
}

} // namespace ondrel
