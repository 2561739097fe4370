#pragma once

// What the galleries share: their command line and look, how a picture is written, and the generated sensor files
// of a capture.
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace ondrel::gallery {

// How a picture's name tells its theme and language: "light-zh", "dark-en" and so on.
inline QString lookSuffix(bool dark, bool zh)
{
    return QStringLiteral("%1-%2").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                       zh ? QStringLiteral("zh") : QStringLiteral("en"));
}

// Writes the picture as NAME.png into the folder and prints the file's path.
inline void savePicture(const QPixmap &picture, const QString &folder, const QString &name)
{
    const QString file = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (!picture.save(file)) throw std::runtime_error("cannot write " + file.toStdString());
    std::printf("%s\n", qPrintable(file));
    std::fflush(stdout);
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// An IMU table as a capture stores it, `rate` rows a second with timestamps in nanoseconds; `sample` gives the
// acceleration and angular velocity at a time in seconds.
inline QByteArray imuCsv(double seconds, int rate, const std::function<std::array<double, 6>(double)> &sample)
{
    QByteArray csv = "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n";
    const qint64 step = 1'000'000'000LL / rate;
    const int rows = static_cast<int>(seconds * rate);
    for (int i = 0; i < rows; ++i) {
        csv += QByteArray::number(static_cast<qint64>(1'700'000'000'000'000'000LL + step * i));
        for (const double value : sample(static_cast<double>(i) / rate))
            csv += ',' + QByteArray::number(value, 'f', 5);
        csv += '\n';
    }
    return csv;
}

// Mono 16-bit PCM of the samples, clipped to [-1, 1].
inline QByteArray wavFile(const std::vector<double> &samples, int rate)
{
    const int frames = static_cast<int>(samples.size());
    QByteArray data(frames * 2, '\0');
    for (int i = 0; i < frames; ++i) {
        const double value = std::clamp(samples[static_cast<std::size_t>(i)], -1.0, 1.0);
        qToLittleEndian<qint16>(static_cast<qint16>(std::lround(value * 32767)), data.data() + 2 * i);
    }
    QByteArray wav(44, '\0');
    char *h = wav.data();
    std::memcpy(h, "RIFF", 4);
    qToLittleEndian<quint32>(static_cast<quint32>(36 + data.size()), h + 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    qToLittleEndian<quint32>(16, h + 16);
    qToLittleEndian<quint16>(1, h + 20); // integer PCM
    qToLittleEndian<quint16>(1, h + 22); // mono
    qToLittleEndian<quint32>(static_cast<quint32>(rate), h + 24);
    qToLittleEndian<quint32>(static_cast<quint32>(rate * 2), h + 28);
    qToLittleEndian<quint16>(2, h + 32);
    qToLittleEndian<quint16>(16, h + 34);
    std::memcpy(h + 36, "data", 4);
    qToLittleEndian<quint32>(static_cast<quint32>(data.size()), h + 40);
    return wav + data;
}

// The sensor files of capture A1: the overview with its length, the IMU table and the audio.
inline void writeSensorFiles(const QDir &folder, int seconds, const QByteArray &imu, const QByteArray &wav)
{
    writeFile(folder.filePath(QStringLiteral("A1_task_overview.json")),
              "{\"duration_s\": " + QByteArray::number(seconds) + '}');
    writeFile(folder.filePath(QStringLiteral("A1_imu.csv")), imu);
    writeFile(folder.filePath(QStringLiteral("A1_audio.wav")), wav);
}

// The program around a gallery: the application's style and font, the output folder made, a failure reported.
inline int galleryMain(int argc, char **argv, const char *name, void (*run)(const QString &out))
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrelStyle());
    QApplication::setFont(ondrelFont(QApplication::font()));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", name);
        return 2;
    }
    try {
        const QString out = QString::fromLocal8Bit(argv[1]);
        QDir().mkpath(out);
        run(out);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    return 0;
}

} // namespace ondrel::gallery
