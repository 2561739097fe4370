#pragma once

#include <QCoroTask>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QIODevice;

namespace ondrel {

// What the sensor plots of a capture folder draw, reduced once so that drawing needs no further work: at most
// 4096 IMU rows and 1600 audio peaks, whatever the length of the capture. Immutable once built; the plots compare
// it by identity, so it travels as a shared pointer to const.
struct SensorPreviewData
{
    // Seconds since the first accepted sample, then acc_x, acc_y, acc_z, gyro_x, gyro_y, gyro_z as stored.
    std::vector<std::array<double, 7>> imuRows;
    // Peak envelope, one value in 0..1 per bucket.
    std::vector<double> audioPeaks;
    // Frames ÷ sample rate; 0 when no audio header was accepted.
    double audioSeconds = 0.0;
    // The IMU time unit that was inferred, in ticks per second (1, 1000, 1000000 or 1000000000); absent without rows.
    std::optional<double> imuTickScale;
    // Why the rows or peaks are empty; absent when read, or when the folder has no such file.
    std::optional<QString> imuError;
    std::optional<QString> audioError;
};

using SharedSensorData = std::shared_ptr<const SensorPreviewData>;

inline constexpr std::size_t imuRowLimit = 4096;
inline constexpr std::size_t audioPeakLimit = 1600;
inline constexpr qint64 imuFileMaxBytes = 134217728;
inline constexpr qint64 overviewFileMaxBytes = 1048576;

// Loads the sensor data of `folderPath` on a worker thread of its own. A bad IMU or audio file is reported in the
// record (imuError, audioError); the task fails (FileSystemError) only when the folder cannot be listed or the
// audio file cannot be opened.
QCoro::Task<SharedSensorData> loadSensorPreview(QString folderPath);

// The worker's body, synchronous: listing, reference duration, IMU, audio.
SensorPreviewData _load(const QString &folderPath);

// The IMU table read from `device` (streamed, never held whole), with element 0 already in seconds; the time unit
// is inferred from `referenceDuration` (seconds) when there is one. Throws FormatError with the system's messages
// ("IMU 列格式不支持", "没有有效 IMU 数据", "IMU 文件过大" for a device larger than 128 MiB, or a text-decoding
// message); any other exception is a read failure. `tickScale`, when given, gets the inferred time unit.
std::vector<std::array<double, 7>> readImuTable(QIODevice &device, std::optional<double> referenceDuration,
                                                double *tickScale = nullptr);

// The audio peak envelope of a RIFF/WAVE file on a random-access `device`. `audioSeconds` is set as soon as the
// header was accepted, so it survives a later failure. Throws FormatError with the system's messages; any other
// exception is a read failure.
std::vector<double> readWavPeaks(QIODevice &device, double &audioSeconds);

// The time unit of an IMU table in ticks per second: from the span of the timestamps against a reference duration
// when both are positive, else from the first interval between samples.
double imuTickScale(double span, std::optional<double> referenceDuration, double firstInterval);

} // namespace ondrel
