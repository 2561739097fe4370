// Renders the sensor panel from generated capture files (a minute of IMU samples at 200 Hz and of 48 kHz speech-
// like audio), in both arrangements, themes and languages, and writes one PNG per picture into the folder given.
// Runs offscreen: every picture is the panel's own grab.
#include "sensors/sensor_preview.h"
#include "support/coro_wait.h"
#include "ui/sensors/sensor_preview_panel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>

using namespace ondrel;

namespace {

constexpr double captureSeconds = 60.0;
constexpr int imuRate = 200;
constexpr int audioRate = 48000;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A hand-held device: slow sway on X and Y, gravity with walking bounce on Z, turns on the gyro axes; sensor noise
// on everything. Timestamps in nanoseconds, as a capture stores them.
QByteArray imuTable()
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double tau = 2 * std::numbers::pi;
    QByteArray csv = "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n";
    const int rows = static_cast<int>(captureSeconds * imuRate);
    for (int i = 0; i < rows; ++i) {
        const double t = static_cast<double>(i) / imuRate;
        const double walking = t > 15 && t < 45 ? 1.0 : 0.25;
        const double values[] = {
            0.8 * std::sin(tau * 0.11 * t) + 0.35 * walking * std::sin(tau * 1.8 * t) + 0.06 * noise(random),
            0.5 * std::sin(tau * 0.07 * t + 1.0) + 0.25 * walking * std::sin(tau * 0.9 * t) + 0.06 * noise(random),
            9.81 + 0.9 * walking * std::sin(tau * 1.8 * t + 0.4) + 0.08 * noise(random),
            0.3 * std::sin(tau * 0.23 * t) + 0.12 * walking * std::sin(tau * 1.8 * t) + 0.02 * noise(random),
            0.2 * std::sin(tau * 0.05 * t + 2.0) + 0.02 * noise(random),
            (t > 28 && t < 33 ? 0.9 * std::sin(tau * (t - 28) / 10) : 0.0) + 0.1 * std::sin(tau * 0.13 * t) +
                0.02 * noise(random),
        };
        csv += QByteArray::number(static_cast<qint64>(1'700'000'000'000'000'000LL + 5'000'000LL * i));
        for (const double value : values)
            csv += ',' + QByteArray::number(value, 'f', 5);
        csv += '\n';
    }
    return csv;
}

// Mono 16-bit PCM: syllables of a voiced tone with harmonics and breath noise, grouped into phrases of a few
// seconds with pauses between them.
QByteArray speechWav()
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int frames = static_cast<int>(captureSeconds * audioRate);
    std::vector<double> samples(static_cast<std::size_t>(frames), 0.0);
    const double tau = 2 * std::numbers::pi;
    double t = 0.8;
    while (t < captureSeconds - 1) {
        const double phraseEnd = std::min(t + 1.5 + 3.0 * uniform(random), captureSeconds - 0.5);
        while (t < phraseEnd) {
            const double length = 0.12 + 0.25 * uniform(random);
            const double loudness = 0.25 + 0.6 * uniform(random);
            const double pitch = 110 + 90 * uniform(random);
            const int first = static_cast<int>(t * audioRate);
            const int count = static_cast<int>(length * audioRate);
            for (int k = 0; k < count && first + k < frames; ++k) {
                const double s = static_cast<double>(k) / audioRate;
                const double envelope = std::sin(std::numbers::pi * s / length);
                const double voiced = std::sin(tau * pitch * s) + 0.5 * std::sin(tau * 2 * pitch * s) +
                                      0.25 * std::sin(tau * 3 * pitch * s);
                samples[static_cast<std::size_t>(first + k)] +=
                    loudness * envelope * (0.55 * voiced + 0.15 * (2 * uniform(random) - 1));
            }
            t += length + 0.03 + 0.08 * uniform(random);
        }
        t += 0.6 + 1.2 * uniform(random);
    }

    QByteArray data(frames * 2, '\0');
    for (int i = 0; i < frames; ++i) {
        const double noiseFloor = 0.004 * (2 * uniform(random) - 1);
        const double value = std::clamp(samples[static_cast<std::size_t>(i)] + noiseFloor, -1.0, 1.0);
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
    qToLittleEndian<quint32>(audioRate, h + 24);
    qToLittleEndian<quint32>(audioRate * 2, h + 28);
    qToLittleEndian<quint16>(2, h + 32);
    qToLittleEndian<quint16>(16, h + 34);
    std::memcpy(h + 36, "data", 4);
    qToLittleEndian<quint32>(static_cast<quint32>(data.size()), h + 40);
    return wav + data;
}

SharedSensorData generatedCapture()
{
    QTemporaryDir folder;
    if (!folder.isValid()) throw std::runtime_error("no temporary folder");
    writeFile(folder.filePath(QStringLiteral("A1_task_overview.json")), R"({"duration_s": 60})");
    writeFile(folder.filePath(QStringLiteral("A1_imu.csv")), imuTable());
    writeFile(folder.filePath(QStringLiteral("A1_audio.wav")), speechWav());
    return testing::await(loadSensorPreview(folder.path()));
}

// The panel on the screen background, as the preview screen shows it.
void shoot(const QString &file, const SharedSensorData &data, std::optional<double> position, bool chinese, QSize size)
{
    QWidget host;
    host.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&host);
    layout->setContentsMargins(16, 16, 16, 16);
    auto *panel = new SensorPreviewPanel(&host);
    panel->setFixedSize(size);
    layout->addWidget(panel);
    panel->setInputs(data, position, chinese);
    host.show();
    QApplication::processEvents();
    if (!host.grab().save(file)) throw std::runtime_error("cannot write " + file.toStdString());
    std::printf("%s\n", qPrintable(file));
}

void run(const QString &out)
{
    QDir().mkpath(out);
    const SharedSensorData data = generatedCapture();
    if (data->imuRows.empty() || data->audioPeaks.empty())
        throw std::runtime_error("the generated capture did not load: " +
                                 data->imuError.value_or(data->audioError.value_or(QString())).toStdString());
    std::printf("%zu IMU rows over %.1f s, %zu audio peaks over %.1f s\n", data->imuRows.size(),
                data->imuRows.back()[0], data->audioPeaks.size(), data->audioSeconds);

    auto failed = std::make_shared<SensorPreviewData>();
    failed->imuError = QStringLiteral("IMU 列格式不支持");

    const std::optional<double> cursor = 0.4 * data->imuRows.back()[0];
    for (const bool dark : {false, true}) {
        applyTheme(*qApp, ondrelTheme(dark));
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const bool chinese : {true, false}) {
            const QString suffix = theme + (chinese ? QStringLiteral("-zh") : QStringLiteral("-en"));
            const QDir dir(out);
            shoot(dir.filePath(QStringLiteral("sensors-wide-%1.png").arg(suffix)), data, cursor, chinese,
                  QSize(1200, 260));
            shoot(dir.filePath(QStringLiteral("sensors-stacked-%1.png").arg(suffix)), data, cursor, chinese,
                  QSize(600, 560));
            shoot(dir.filePath(QStringLiteral("sensors-empty-%1.png").arg(suffix)), failed, cursor, chinese,
                  QSize(1200, 160));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrelStyle());
    QApplication::setFont(ondrelFont(QApplication::font()));
    if (argc != 2) {
        std::fprintf(stderr, "usage: sensor_gallery OUTPUT-FOLDER\n");
        return 2;
    }
    try {
        run(QString::fromLocal8Bit(argv[1]));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sensor_gallery: %s\n", e.what());
        return 1;
    }
    return 0;
}
