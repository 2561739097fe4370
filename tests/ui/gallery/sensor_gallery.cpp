// Renders the sensor panel from generated capture files (a minute of IMU samples at 200 Hz and of 48 kHz speech-
// like audio), in both arrangements, themes and languages, and writes one PNG per picture into the folder given.
// Runs offscreen: every picture is the panel's own grab.
#include "gallery.h"
#include "sensors/sensor_preview.h"
#include "support/coro_wait.h"
#include "ui/sensors/sensor_preview_panel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

using namespace ondrel;
using namespace ondrel::gallery;

namespace {

constexpr double captureSeconds = 60.0;
constexpr int imuRate = 200;
constexpr int audioRate = 48000;

// A hand-held device: slow sway on X and Y, gravity with walking bounce on Z, turns on the gyro axes; sensor noise
// on everything.
QByteArray imuTable()
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double tau = 2 * std::numbers::pi;
    return imuCsv(captureSeconds, imuRate, [&](double t) {
        const double walking = t > 15 && t < 45 ? 1.0 : 0.25;
        return std::array{
            0.8 * std::sin(tau * 0.11 * t) + 0.35 * walking * std::sin(tau * 1.8 * t) + 0.06 * noise(random),
            0.5 * std::sin(tau * 0.07 * t + 1.0) + 0.25 * walking * std::sin(tau * 0.9 * t) + 0.06 * noise(random),
            9.81 + 0.9 * walking * std::sin(tau * 1.8 * t + 0.4) + 0.08 * noise(random),
            0.3 * std::sin(tau * 0.23 * t) + 0.12 * walking * std::sin(tau * 1.8 * t) + 0.02 * noise(random),
            0.2 * std::sin(tau * 0.05 * t + 2.0) + 0.02 * noise(random),
            (t > 28 && t < 33 ? 0.9 * std::sin(tau * (t - 28) / 10) : 0.0) + 0.1 * std::sin(tau * 0.13 * t) +
                0.02 * noise(random),
        };
    });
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
    // A faint noise floor under everything.
    for (double &sample : samples)
        sample += 0.004 * (2 * uniform(random) - 1);
    return wavFile(samples, audioRate);
}

SharedSensorData generatedCapture()
{
    QTemporaryDir folder;
    if (!folder.isValid()) throw std::runtime_error("no temporary folder");
    writeSensorFiles(QDir(folder.path()), static_cast<int>(captureSeconds), imuTable(), speechWav());
    return testing::await(loadSensorPreview(folder.path()));
}

// The panel on the screen background, as the preview screen shows it.
void shoot(const QString &out, const QString &name, const SharedSensorData &data, std::optional<double> position,
           bool chinese, QSize size)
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
    savePicture(host.grab(), out, name);
}

void run(const QString &out)
{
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
        for (const bool chinese : {true, false}) {
            const QString suffix = lookSuffix(dark, chinese);
            shoot(out, QStringLiteral("sensors-wide-") + suffix, data, cursor, chinese, QSize(1200, 260));
            shoot(out, QStringLiteral("sensors-stacked-") + suffix, data, cursor, chinese, QSize(600, 560));
            shoot(out, QStringLiteral("sensors-empty-") + suffix, failed, cursor, chinese, QSize(1200, 160));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    return galleryMain(argc, argv, "sensor_gallery", run);
}
