#pragma once

#include <QString>

namespace ondrel {

inline QString clientVersion() { return QStringLiteral("1.5.4"); }

} // namespace ondrel
