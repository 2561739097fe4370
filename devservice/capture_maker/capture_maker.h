#pragma once

#include <QString>
#include <QStringList>

namespace ondrel::dev {

struct CaptureRequest
{
    QString parentDir;
    QString kit;           // "stereo" | "quad"
    qint64 videoBytes = 0; // total of all channel videos
    QString serial;        // empty: the demo seed's device of that kit bound to "collector"
};

struct MadeCapture
{
    QString folder;
    QString serial;
    QString sessionId;
    QStringList files; // full paths, sorted
};

// Writes a complete capture session folder under `parentDir`, named as the devices name theirs: per-channel videos
// (pseudo-random bytes adding up to `videoBytes`, written in blocks) with timestamp tables, IMU table, WAV audio,
// calibration, meta and overview files carrying the serial and duration.
// Throws ondrel::ArgumentError for a bad request and ondrel::FormatError when the folder cannot be written.
MadeCapture makeCapture(const CaptureRequest &request);

} // namespace ondrel::dev
