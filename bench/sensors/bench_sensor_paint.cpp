// One full repaint of the three sensor plots at 1920 x 400 into an image, on the offscreen platform: with a full
// record (4096 IMU rows, 1600 audio peaks) and a cursor that moves between repaints, as it does while the video
// plays. The painters are timed on the bodies of three side-by-side cards; with the panel built, the whole panel
// (card headers included) is timed too.
#include "decrypt_bench_support.h"
#include "ui/sensors/sensor_painter.h"
#ifdef ONDREL_BENCH_PANEL
#include "ui/sensors/sensor_preview_panel.h"
#endif

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <cmath>
#include <memory>

using namespace ondrel;
using namespace ondrel::bench;

namespace {

const char *const usage = "bench_sensor_paint [--rows N] [--peaks N] [--width N] [--height N] [--rounds N]\n"
                          "  --rows    IMU rows of the record (default 4096)\n"
                          "  --peaks   audio peaks of the record (default 1600)\n"
                          "  --width   image width (default 1920)\n"
                          "  --height  image height (default 400)\n"
                          "  --rounds  repaints timed, median reported (default 500)";

// Side-by-side cards as the panel lays them out: 10-pixel gaps, a header line and a 6-pixel gap above each body.
constexpr int cardGap = 10;
constexpr int headerHeight = 22;

SharedSensorData fullRecord(std::size_t rows, std::size_t peaks, double seconds)
{
    auto data = std::make_shared<SensorPreviewData>();
    data->imuRows.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        const double t = seconds * double(row) / double(rows);
        const double wobble = std::sin(double(row) * 12.9898) * 0.05;
        data->imuRows.push_back({t, 0.35 * std::sin(t * 1.3) + wobble, 0.2 * std::cos(t * 0.7) - wobble,
                                 9.80665 + 0.1 * std::sin(t * 2.1), 0.02 * std::sin(t * 0.9) + wobble * 0.1,
                                 -0.015 * std::cos(t * 1.7), 0.01 * std::sin(t * 0.3) - wobble * 0.1});
    }
    data->audioPeaks.reserve(peaks);
    for (std::size_t peak = 0; peak < peaks; ++peak)
        data->audioPeaks.push_back(0.15 + 0.8 * std::fabs(std::sin(double(peak) * 0.37)));
    data->audioSeconds = seconds;
    return data;
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The cursor position of repaint `round`: it sweeps the capture as playback would.
double positionAt(int round, int rounds, double seconds)
{
    return seconds * double(round % rounds) / double(rounds);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Arguments arguments(
        argc, argv, {{"rows", 4096}, {"peaks", 1600}, {"width", 1920}, {"height", 400}, {"rounds", 500}}, {}, usage);
    const int width = int(arguments["width"]);
    const int height = int(arguments["height"]);
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    if (width < 100 || height < 50) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }
    const double seconds = 600;
    const SharedSensorData data = fullRecord(std::size_t(arguments["rows"]), std::size_t(arguments["peaks"]), seconds);

    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    const int cardWidth = (width - 2 * cardGap) / 3;
    const QSize body(cardWidth, height - headerHeight - 6);
    const SensorPlotColours colours = SensorPlotColours::forTheme(true);
    const SensorKind kinds[3] = {SensorKind::acceleration, SensorKind::angularVelocity, SensorKind::audio};

    // A new painter per repaint, as the panel makes one whenever the position changes.
    const auto paintPlots = [&](double position) {
        image.fill(Qt::black);
        QPainter painter(&image);
        for (int card = 0; card < 3; ++card) {
            painter.save();
            painter.translate(card * (cardWidth + cardGap), headerHeight + 6);
            const SensorPainter plot(data, kinds[card], position, colours);
            plot.paint(painter, body);
            painter.restore();
        }
    };

    const QByteArray loadBefore = loadAverage();
    for (int round = 0; round < 20; ++round)
        paintPlots(positionAt(round, rounds, seconds));
    std::vector<double> plots;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        paintPlots(positionAt(round, rounds, seconds));
        plots.push_back(millisecondsSince(start));
    }

#ifdef ONDREL_BENCH_PANEL
    SensorPreviewPanel panel;
    panel.resize(width, height);
    panel.setInputs(data, 0.0, false);
    panel.ensurePolished();
    std::vector<double> panelTimes;
    for (int round = -20; round < rounds; ++round) {
        panel.setInputs(data, positionAt(std::max(round, 0) + 1, rounds, seconds), false);
        const auto start = std::chrono::steady_clock::now();
        image.fill(Qt::black);
        panel.render(&image);
        if (round >= 0) panelTimes.push_back(millisecondsSince(start));
    }
#endif

    std::printf("bench_sensor_paint: %zu IMU rows, %zu peaks, %d x %d, %d repaint(s), nproc %d, load average %s "
                "before, %s after, platform %s\n",
                data->imuRows.size(), data->audioPeaks.size(), width, height, rounds, QThread::idealThreadCount(),
                loadBefore.constData(), loadAverage().constData(), qPrintable(QGuiApplication::platformName()));
    const auto printSide = [](const char *side, const std::vector<double> &ms) {
        std::printf("  %-40s median %7.3f ms (min %.3f, max %.3f) (target under 8 ms)\n", side, median(ms),
                    *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
    };
    printSide("three SensorPainter::paint into a QImage", plots);
#ifdef ONDREL_BENCH_PANEL
    printSide("SensorPreviewPanel::render into a QImage", panelTimes);
#else
    std::printf("  (the panel was not built; only the painters were timed)\n");
#endif
    return 0;
}
