#pragma once

#include <QString>

#include <optional>

namespace ondrel {

// The line that tells how far a decrypted export is: what it is preparing before the first fraction, then the
// share decrypted, the seconds elapsed and an estimate of the seconds left once there is enough to go on.
QString exportStatusLine(bool zh, std::optional<double> fraction, qint64 elapsedSeconds);

} // namespace ondrel
