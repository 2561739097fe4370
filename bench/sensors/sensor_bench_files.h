#pragma once

// The sensor files of a long capture, written once into a benchmark's work folder: an IMU table with the widths a
// device writes (nanosecond timestamps at 200 Hz, six axes with six decimals, a temperature column) and a
// 48 kHz stereo 16-bit WAV of a voice-like envelope.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtEndian>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel::bench {

inline void writeOrThrow(QFile &file, const QByteArray &bytes)
{
    if (file.write(bytes) != bytes.size()) throw std::runtime_error("cannot write " + file.fileName().toStdString());
}

// An IMU table of at most `maxBytes` bytes (lines are never cut); returns the number of data lines.
inline std::int64_t writeImuTable(const QString &path, std::int64_t maxBytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot create " + path.toStdString());
    const QByteArray header = "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z,temperature\n";
    writeOrThrow(file, header);
    std::int64_t written = header.size();
    std::int64_t lines = 0;
    QByteArray block;
    block.reserve(1 << 20);
    std::uint64_t noise = 0x9e3779b97f4a7c15ULL;
    const auto jitter = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 7;
        noise ^= noise << 17;
        return double(noise % 20001) / 10000.0 - 1.0; // -1 .. 1
    };
    char line[160];
    for (;;) {
        const double t = double(lines) / 200.0;
        const long long stamp = 1734451200000000000LL + lines * 5000000LL;
        const int size =
            std::snprintf(line, sizeof line, "%lld,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.2f\n", stamp,
                          0.35 * std::sin(t * 1.3) + 0.05 * jitter(), 0.2 * std::cos(t * 0.7) + 0.05 * jitter(),
                          9.80665 + 0.1 * std::sin(t * 2.1) + 0.05 * jitter(),
                          0.02 * std::sin(t * 0.9) + 0.004 * jitter(), -0.015 * std::cos(t * 1.7) + 0.004 * jitter(),
                          0.01 * std::sin(t * 0.3) + 0.004 * jitter(), 36.5 + 0.5 * std::sin(t / 600.0));
        if (written + size > maxBytes) break;
        block.append(line, size);
        written += size;
        ++lines;
        if (block.size() >= (1 << 20) - 256) {
            writeOrThrow(file, block);
            block.clear();
        }
    }
    writeOrThrow(file, block);
    return lines;
}

// A 16-bit stereo WAV at 48 kHz of `seconds` seconds.
inline void writeWav(const QString &path, std::int64_t seconds)
{
    constexpr quint32 rate = 48000;
    constexpr quint16 channels = 2;
    constexpr quint16 blockAlign = channels * 2;
    const std::int64_t dataBytes = seconds * rate * blockAlign;
    if (dataBytes > 0xffffffffLL - 36) throw std::runtime_error("a WAV this long does not fit its 32-bit sizes");
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot create " + path.toStdString());

    QByteArray header(44, '\0');
    char *h = header.data();
    std::memcpy(h, "RIFF", 4);
    qToLittleEndian(quint32(36 + dataBytes), h + 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    qToLittleEndian(quint32(16), h + 16);
    qToLittleEndian(quint16(1), h + 20);
    qToLittleEndian(channels, h + 22);
    qToLittleEndian(rate, h + 24);
    qToLittleEndian(quint32(rate * blockAlign), h + 28);
    qToLittleEndian(blockAlign, h + 32);
    qToLittleEndian(quint16(16), h + 34);
    std::memcpy(h + 36, "data", 4);
    qToLittleEndian(quint32(dataBytes), h + 40);
    writeOrThrow(file, header);

    // One second of a 220 Hz tone with a syllable-like envelope, its loudness changing from second to second.
    QByteArray second(qsizetype(rate) * blockAlign, '\0');
    for (std::int64_t s = 0; s < seconds; ++s) {
        const double loudness = 0.15 + 0.8 * std::fabs(std::sin(double(s) * 0.37));
        char *out = second.data();
        for (quint32 frame = 0; frame < rate; ++frame) {
            const double x = double(frame) / rate;
            const double envelope = loudness * std::fabs(std::sin(x * std::numbers::pi * 4.0));
            const double value = envelope * std::sin(2.0 * std::numbers::pi * 220.0 * x);
            qToLittleEndian(qint16(std::lround(value * 32767.0)), out);
            qToLittleEndian(qint16(std::lround(value * 0.8 * 32767.0)), out + 2);
            out += blockAlign;
        }
        writeOrThrow(file, second);
    }
}

} // namespace ondrel::bench
