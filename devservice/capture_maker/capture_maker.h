#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace ondrel::dev {

struct CaptureRequest
{
    QString parentDir;
    QString kit;           // "stereo" | "quad"
    qint64 videoBytes = 0; // total of all channel videos
    QString serial;        // empty: the demo seed's device of that kit bound to "collector"
    // Set for an encrypted capture: the device's RSA-2048 public key (PEM) for the serial the capture gets, asked
    // for before the folder is made. The channel videos are then the built-in sample clips (two segments per
    // channel, "chN_video_partM.enc") with a batch.key whose content key is wrapped with that key; videoBytes is
    // not used.
    std::function<QByteArray(const QString &serial)> devicePublicKey = {};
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
// calibration, meta and overview files carrying the serial and duration. An encrypted capture has real, playable
// videos instead (see CaptureRequest::devicePublicKey), named by channel for either kit; its other files stay plain.
// Throws ondrel::ArgumentError for a bad request and ondrel::FormatError when the folder cannot be written; what
// devicePublicKey throws passes through.
MadeCapture makeCapture(const CaptureRequest &request);

// The built-in clip of one channel (0 to 3) and segment (1 or 2), as committed under clips/.
QByteArray sampleClip(int channel, int segment);
inline constexpr int sampleClipSegments = 2;
inline constexpr int sampleClipSeconds = 4;
inline constexpr int sampleClipFrameRate = 15;

} // namespace ondrel::dev
