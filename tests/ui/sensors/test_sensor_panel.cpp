/*
 * Checks the sensor plots pixel by pixel and the panel that arranges three of them. Painter tests
 * draw a small made-up record into an in-memory image and look for colours at positions computed
 * by hand. Panel tests pass a record, a position and a language to setInputs(), then read texts,
 * geometry or paint counts from the cards. Records travel as shared pointers to constant data, and
 * repainting depends on which record is held, not on its contents, so tests that expect no repaint
 * must pass the same pointer again.
 */
#include "ui/sensors/sensor_card.h"
#include "ui/sensors/sensor_painter.h"
#include "ui/sensors/sensor_preview_panel.h"

#include <QImage>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <memory>

using namespace ondrel;

// These let the types serve as test table columns, which are stored as QVariant. The macro has to
// stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(ondrel::SensorKind)
Q_DECLARE_METATYPE(ondrel::SharedSensorData)

namespace {

// 237 × 123 gives a plot area of exactly 200 × 100 at (33, 3).
const QSize canvas(237, 123);
// First row below the plot: 3 + 100. The last row inside is 102. It holds only for images of the
// canvas size.
constexpr int plotBottom = 103;

// An empty position, with which the painter draws no cursor.
std::optional<double> none()
{
    return std::nullopt;
}

// NaN stands for "no position" in test tables.
std::optional<double> positionOf(double value)
{
    // Table columns hold a plain double, so NaN carries the empty case. It needs isnan(), because
    // NaN does not equal even itself.
    return std::isnan(value) ? none() : std::optional<double>(value);
}

// A record without IMU rows. The length and the peaks are independent: the cursor tests give a
// length but no peaks, so no bars get in their way.
SharedSensorData audioRecord(double seconds, std::vector<double> peaks = {})
{
    auto data = std::make_shared<SensorPreviewData>();
    data->audioSeconds = seconds;
    data->audioPeaks = std::move(peaks);
    return data;
}

// IMU rows every 0.1 s up to `seconds` (one row at 0 when it is 0), all six values `value`.
SharedSensorData imuRecord(double seconds, double value)
{
    auto data = std::make_shared<SensorPreviewData>();
    // Both ends are included, so 4.0 s gives 41 rows and 0 s gives a single row, hence a span of
    // zero. Rounding keeps a product just below a whole number from losing a row.
    const int steps = static_cast<int>(std::lround(seconds * 10));
    for (int i = 0; i <= steps; ++i)
        data->imuRows.push_back({i / 10.0, value, value, value, value, value, value});
    return data;
}

// Has data for all three kinds, with IMU and audio both spanning 10 s. Each call returns a new
// record, so a test that relies on the same record must keep the pointer.
SharedSensorData fullRecord()
{
    auto data = std::make_shared<SensorPreviewData>();
    for (int i = 0; i <= 100; ++i) {
        const double t = i / 10.0;
        // The order is time, the three accelerations, then the three angular velocities.
        data->imuRows.push_back({t, std::sin(t), std::cos(t), 9.8, 0.1 * t, -0.1 * t, 0.0});
    }
    data->audioPeaks = {0.2, 0.9, 0.4, 0.6};
    data->audioSeconds = 10.0;
    return data;
}

// The plot drawn in the dark colours on black, where only the cursor is near white.
QImage render(const SensorPainter &painter, QSize size = canvas)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter canvasPainter(&image);
    painter.paint(canvasPainter, size);
    return image;
}

// Uses the weakest channel, so a pixel counts only when red, green and blue are all at least 128.
// A strongly coloured line has one weak channel and is left out.
QList<int> whiteColumns(const QImage &image, int y)
{
    QList<int> columns;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::min({c.red(), c.green(), c.blue()}) >= 128) columns << x;
    }
    return columns;
}

// The limit applies to each channel separately and includes the tolerance itself. Thin lines mix
// with the background at their edges, so a check on such a line passes a wider tolerance than the
// default.
bool near(const QColor &a, const QColor &b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The row of column x inside the plot area whose pixel comes closest to `colour`.
int closestRow(const QImage &image, int x, const QColor &colour)
{
    // Returns a row from 3 to 102 even when the colour does not occur at all, so callers must
    // check that the row is where they expect it. On a tie the upper row wins.
    int best = -1;
    int bestDistance = 0;
    for (int y = 3; y < plotBottom; ++y) {
        const QColor c = image.pixelColor(x, y);
        const int distance = std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                             std::abs(c.blue() - colour.blue());
        if (best < 0 || distance < bestDistance) {
            best = y;
            bestDistance = distance;
        }
    }
    return best;
}

// Tells coloured series from black, white and grey, whose channels are equal or nearly so. For
// example (200, 80, 80) has a spread of 120 and counts, while (90, 90, 90) has 0 and does not.
bool saturated(const QColor &c)
{
    return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 60;
}

// Built during static initialisation, before main() creates the application, so forTheme() must
// not depend on one.
const SensorPlotColours dark = SensorPlotColours::forTheme(true);

} // namespace

// Painter tests come first and need no widget; the card and panel tests follow. The class has no
// fields, so each test builds its own records and panels.
class SensorPanelTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cursorStandsAtItsTime_data()
    {
        QTest::addColumn<SensorKind>("kind");
        QTest::addColumn<SharedSensorData>("data");
        QTest::addColumn<double>("position");
        QTest::addColumn<QList<int>>("columns");

        // A 1.4 wide line on a whole-pixel x covers the two pixels beside it; the plot area clips what lies outside.
        const auto audio = audioRecord(10.0);
        // x = 33 + 200 * 5 / 10 = 133, and the line reaches from 132.3 to 133.7. It covers about
        // 70 % of each of the two columns, enough to pass the threshold of whiteColumns().
        QTest::newRow("middle") << SensorKind::audio << audio << 5.0 << QList<int>{132, 133};
        QTest::newRow("quarter") << SensorKind::audio << audio << 2.5 << QList<int>{82, 83};
        // x = 33 is the plot's left edge, so the half in column 32 is clipped away.
        QTest::newRow("start: left edge") << SensorKind::audio << audio << 0.0 << QList<int>{33};
        // The end of the span still belongs to it: x = 233, where only column 232 lies inside the
        // plot.
        QTest::newRow("exactly the span: right edge") << SensorKind::audio << audio << 10.0 << QList<int>{232};
        // For IMU data the span comes from the rows: 1 s of 4 s gives x = 33 + 50 = 83.
        QTest::newRow("imu span") << SensorKind::acceleration << imuRecord(4.0, 1.0) << 1.0 << QList<int>{82, 83};
        // A position outside the span is not moved to the nearest edge; no cursor is drawn. The
        // same holds just past the end.
        QTest::newRow("before the start") << SensorKind::audio << audio << -0.01 << QList<int>{};
        QTest::newRow("past the span") << SensorKind::audio << audio << 10.01 << QList<int>{};
        QTest::newRow("no position") << SensorKind::audio << audio << qQNaN() << QList<int>{};
        // A span of zero gives no scale to place a time on. Position 0 therefore draws nothing
        // here, although it draws at the left edge when the span is 10 s.
        QTest::newRow("no audio length") << SensorKind::audio << audioRecord(0.0) << 0.0 << QList<int>{};
        // One row at time 0 leads to the same zero span, this time on the IMU side.
        QTest::newRow("single imu row") << SensorKind::angularVelocity << imuRecord(0.0, 1.0) << 0.0 << QList<int>{};
    }

    void cursorStandsAtItsTime()
    {
        QFETCH(SensorKind, kind);
        QFETCH(SharedSensorData, data);
        QFETCH(double, position);
        QFETCH(QList<int>, columns);

        const QImage image = render(SensorPainter(data, kind, positionOf(position), dark));
        // Top, middle and bottom rows of the plot area, off the horizontal grid lines.
        for (const int y : {4, 40, plotBottom - 1}) {
            // The IMU records used here hold one constant value, drawn flat at mid-height around
            // row 53, so the sampled rows do not meet it.
            QCOMPARE(whiteColumns(image, y), columns);
        }
        // Clipped to the plot area: nothing of it above or below.
        QCOMPARE(whiteColumns(image, 1), QList<int>{});
        QCOMPARE(whiteColumns(image, plotBottom + 1), QList<int>{});
    }

    void lightThemeCursorKeepsItsWhiteCore()
    {
        // render() fills with black and whiteColumns() looks for near-white pixels, so neither
        // helps on a white background. The lightness of neighbouring columns is compared instead.
        QImage image(canvas, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        SensorPainter(audioRecord(10.0), SensorKind::audio, 5.0, SensorPlotColours::forTheme(false))
            .paint(painter, canvas);
        // Finishes the drawing before any pixel is read.
        painter.end();
        // The cursor covers columns 132 and 133; the shadow either side is what makes it show on a white card.
        const auto lightness = [&](int x) { return image.pixelColor(x, 40).lightness(); };
        // White has lightness 255, so the shadow must darken the card by more than 20, and the
        // core must then be more than 20 lighter than the shadow beside it.
        QVERIFY(lightness(131) < 235);
        QVERIFY(lightness(134) < 235);
        QVERIFY(lightness(132) > lightness(131) + 20);
        QVERIFY(lightness(133) > lightness(134) + 20);
    }

    void plotAreaNeverVanishes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRectF>("area");

        QTest::newRow("regular") << canvas << QRectF(33, 3, 200, 100);
        // The margins take 37 of the width and 23 of the height, and each side is kept at 1 or
        // more. Here 20 - 37 would be negative and becomes 1, while the height is 80 - 23 = 57.
        QTest::newRow("narrower than 38") << QSize(20, 80) << QRectF(33, 3, 1, 57);
        // The smallest width that needs no correction: 38 - 37 = 1.
        QTest::newRow("exactly 38 wide") << QSize(38, 80) << QRectF(33, 3, 1, 57);
        QTest::newRow("lower than 24") << QSize(300, 10) << QRectF(33, 3, 263, 1);
        QTest::newRow("empty") << QSize(0, 0) << QRectF(33, 3, 1, 1);
    }

    void plotAreaNeverVanishes()
    {
        QFETCH(QSize, size);
        QFETCH(QRectF, area);

        QCOMPARE(SensorPainter::plotArea(size), area);
        // Every kind draws into such a canvas without failing (the sanitizers watch the arithmetic).
        const SharedSensorData data = fullRecord();
        for (const SensorKind kind : {SensorKind::acceleration, SensorKind::angularVelocity, SensorKind::audio}) {
            // A 0 × 0 QImage is null and cannot be painted on, so the image is at least 1 × 1
            // while the painter is still told the real size.
            QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
            image.fill(Qt::black);
            QPainter painter(&image);
            // Position 5 lies within the 10 s record, so the cursor's arithmetic runs on the tiny
            // areas as well.
            SensorPainter(data, kind, 5.0, dark).paint(painter, size);
        }
    }

    void constantValuesLieFlatInTheMiddle()
    {
        const QImage image = render(SensorPainter(imuRecord(10.0, 2.0), SensorKind::acceleration, none(), dark));
        // pad 0.01 either side puts a constant exactly halfway: y = 3 + 100 / 2.
        for (const int x : {50, 100, 200}) {
            QList<int> rows;
            for (int y = 3; y < plotBottom; ++y) {
                // The line is centred on y = 53, the border between rows 52 and 53, so only these
                // two may be coloured. Uncoloured pixels such as the background are skipped.
                if (saturated(image.pixelColor(x, y))) rows << y;
            }
            QVERIFY2(!rows.isEmpty(), qPrintable(QStringLiteral("no line at x=%1").arg(x)));
            QVERIFY2(rows.first() >= 52 && rows.last() <= 53,
                     qPrintable(QStringLiteral("line at x=%1 spans %2..%3").arg(x).arg(rows.first()).arg(rows.last())));
        }
        // Z is drawn last, over X and Y.
        QVERIFY(near(image.pixelColor(100, 53), dark.series[2], 110));
    }

    void imuSeriesSpanTheirRange()
    {
        // X rises from 0 to 1 over ten seconds, Y and Z stay at 0.5: lo = -0.08, hi = 1.08.
        auto data = std::make_shared<SensorPreviewData>();
        // One row per second; only the first acceleration value changes.
        for (int i = 0; i <= 10; ++i)
            data->imuRows.push_back({i * 1.0, i / 10.0, 0.5, 0.5, 0.0, 0.0, 0.0});
        const QImage image = render(SensorPainter(data, SensorKind::acceleration, none(), dark));
        // Where x = 33 + 20 t: X at y = 103 - (t / 10 + 0.08) / 1.16 * 100, Y and Z at 53.
        for (const double t : {0.5, 2.0, 5.5, 9.5}) {
            // For t = 2, x = 33 + 40 = 73 and y = 103 - 0.28 / 1.16 * 100, about 78.9. The chosen
            // times all give whole pixels, and they keep clear of t = 5, where X crosses the other
            // two lines and is covered by them.
            const int x = 33 + static_cast<int>(20 * t);
            const double y = plotBottom - (t / 10 + 0.08) / 1.16 * 100;
            // Adding 0.5 turns the row number into the centre of its pixel, which can be compared
            // with the exact y. The 1.5 leaves room for line width and smoothing.
            QVERIFY2(std::abs(closestRow(image, x, dark.series[0]) + 0.5 - y) <= 1.5,
                     qPrintable(QStringLiteral("X at t=%1 is not near y=%2").arg(t).arg(y)));
            // Y has the same values as Z and lies beneath it, so only Z's colour can be looked
            // for.
            QVERIFY2(std::abs(closestRow(image, x, dark.series[2]) + 0.5 - 53) <= 1.5,
                     qPrintable(QStringLiteral("Z at t=%1 is not in the middle").arg(t)));
        }
    }

    void audioBarsAreSymmetricAroundTheMiddle()
    {
        // Four peaks over 200 pixels: bars 50 wide centred on x = 33, 83, 133, 183.
        const QImage image =
            render(SensorPainter(audioRecord(4.0, {1.0, 0.0, 0.5, 0.0}), SensorKind::audio, none(), dark));
        // The four bars cover x = 8..58, 58..108, 108..158 and 158..208. The probes at 45, 70 and
        // 120 thus fall well inside the first, second and third.
        const auto bar = [&](int x, int y) { return near(image.pixelColor(x, y), dark.audio); };
        QVERIFY(bar(45, 4));   // a peak of 1 spans the whole height
        QVERIFY(bar(45, 101)); // ...
        QVERIFY(!bar(25, 53)); // and is clipped at the left edge of the plot
        // Half of the 100 rows around the middle at 53 gives 53 - 25 = 28 to 53 + 25 = 78.
        QVERIFY(bar(120, 30)); // a peak of 0.5 spans half: y 28..78
        QVERIFY(bar(120, 76));
        QVERIFY(!bar(120, 20));
        QVERIFY(!bar(120, 85));
        QVERIFY(!bar(70, 40)); // a peak of 0 draws nothing
    }

    void shouldRepaint_data()
    {
        QTest::addColumn<bool>("sameRecord");
        QTest::addColumn<double>("previousPosition");
        QTest::addColumn<double>("position");
        QTest::addColumn<SensorKind>("previousKind");
        QTest::addColumn<SensorKind>("kind");
        QTest::addColumn<bool>("expected");

        // Turned into an empty position by positionOf().
        const double absent = qQNaN();
        const SensorKind acc = SensorKind::acceleration;
        QTest::newRow("same record, no positions") << true << absent << absent << acc << acc << false;
        QTest::newRow("same record, same position") << true << 1.0 << 1.0 << acc << acc << false;
        // Records are compared by pointer: a copy with the same contents still asks for a repaint.
        QTest::newRow("equal copy of the record") << false << absent << absent << acc << acc << true;
        QTest::newRow("position appears") << true << absent << 1.0 << acc << acc << true;
        QTest::newRow("position goes") << true << 1.0 << absent << acc << acc << true;
        QTest::newRow("position moves") << true << 1.0 << 2.0 << acc << acc << true;
        // Record and position are unchanged, so the kind alone must trigger the repaint.
        QTest::newRow("other kind") << true << 1.0 << 1.0 << acc << SensorKind::audio << true;
        QTest::newRow("gyro vs acc") << true << absent << absent << SensorKind::angularVelocity << acc << true;
    }

    void shouldRepaint()
    {
        QFETCH(bool, sameRecord);
        QFETCH(double, previousPosition);
        QFETCH(double, position);
        QFETCH(SensorKind, previousKind);
        QFETCH(SensorKind, kind);
        QFETCH(bool, expected);

        const SharedSensorData record = fullRecord();
        // The copy has equal contents at a new address, which is exactly the difference the "equal
        // copy" row needs.
        const SharedSensorData next = sameRecord ? record : std::make_shared<const SensorPreviewData>(*record);
        const SensorPainter previous(record, previousKind, positionOf(previousPosition));
        // Both painters use the default colours, so colours play no part in the result.
        QCOMPARE(SensorPainter(next, kind, positionOf(position)).shouldRepaint(previous), expected);
    }

    void cardTexts_data()
    {
        QTest::addColumn<SharedSensorData>("data");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QStringList>("messages"); // per card; empty where the plot is shown

        const QString loadingZh = QStringLiteral("读取中…");
        // A null record means that reading is still going on, which applies to all three cards.
        QTest::newRow("loading zh") << SharedSensorData() << true << QStringList{loadingZh, loadingZh, loadingZh};
        QTest::newRow("loading en") << SharedSensorData() << false
                                    << QStringList{QStringLiteral("Loading…"), QStringLiteral("Loading…"),
                                                   QStringLiteral("Loading…")};

        // Starts from a mutable copy, because the pointer from fullRecord() gives read-only
        // access.
        auto noAudio = std::make_shared<SensorPreviewData>(*fullRecord());
        noAudio->audioPeaks.clear();
        noAudio->audioSeconds = 0;
        // Neither data nor an error: the audio card says so in the chosen language, while the IMU
        // cards keep their plots.
        QTest::newRow("no audio file zh")
            << SharedSensorData(noAudio) << true << QStringList{QString(), QString(), QStringLiteral("无数据")};
        QTest::newRow("no audio file en")
            << SharedSensorData(noAudio) << false << QStringList{QString(), QString(), QStringLiteral("No data")};

        auto badImu = std::make_shared<SensorPreviewData>(*fullRecord());
        badImu->imuRows.clear();
        // One IMU error serves both IMU cards. It is shown as it stands, so it stays Chinese even
        // in an English panel.
        badImu->imuError = QStringLiteral("IMU 列格式不支持");
        QTest::newRow("imu error en") << SharedSensorData(badImu) << false
                                      << QStringList{*badImu->imuError, *badImu->imuError, QString()};

        auto badAudio = std::make_shared<SensorPreviewData>();
        // The tags must come through in the message unchanged. The record is otherwise empty but
        // not null, so the IMU cards say "No data" rather than "Loading…".
        badAudio->audioError = QStringLiteral("<b>WAV</b> 文件截断");
        QTest::newRow("audio error en, nothing read")
            << SharedSensorData(badAudio) << false
            << QStringList{QStringLiteral("No data"), QStringLiteral("No data"), *badAudio->audioError};
    }

    void cardTexts()
    {
        QFETCH(SharedSensorData, data);
        QFETCH(bool, chinese);
        QFETCH(QStringList, messages);

        SensorPreviewPanel panel;
        // The panel is not shown, so the texts have to be in place as soon as setInputs() returns.
        panel.setInputs(data, 1.0, chinese);
        for (const SensorKind kind : {SensorKind::acceleration, SensorKind::angularVelocity, SensorKind::audio}) {
            const SensorCard &card = panel.card(kind);
            // The kind's numeric value is the index into the row's list, so the lists must follow
            // the enumerators' order: acceleration, angular velocity, audio.
            const QString &expected = messages[static_cast<int>(kind)];
            QCOMPARE(card.message(), expected);
            // A card shows either its message or its plot, not both.
            QCOMPARE(card.showsPlot(), expected.isEmpty());
            QCOMPARE(card.title(), SensorCard::titleOf(kind, chinese));
        }
    }

    void cardsArrangeByWidth_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("stacked");
        QTest::addColumn<QList<QRect>>("cards");

        // Just below the limit of 700. Two gaps of 6 leave (500 - 12) / 3, rounded down to 162, so
        // the tops are at 0, 168 and 336.
        QTest::newRow("699 wide: stacked")
            << QSize(699, 500) << true
            << QList<QRect>{QRect(0, 0, 699, 162), QRect(0, 168, 699, 162), QRect(0, 336, 699, 162)};
        // At the limit itself the cards stand side by side. Two gaps of 10 leave (700 - 20) / 3,
        // rounded down to 226; the two spare pixels remain at the right.
        QTest::newRow("700 wide: side by side")
            << QSize(700, 260) << false
            << QList<QRect>{QRect(0, 0, 226, 260), QRect(236, 0, 226, 260), QRect(472, 0, 226, 260)};
        // (1200 - 20) / 3 rounds down to 393, which puts the lefts at 0, 403 and 806.
        QTest::newRow("1200 wide") << QSize(1200, 260) << false
                                   << QList<QRect>{QRect(0, 0, 393, 260), QRect(403, 0, 393, 260),
                                                   QRect(806, 0, 393, 260)};
    }

    void cardsArrangeByWidth()
    {
        QFETCH(QSize, size);
        QFETCH(bool, stacked);
        QFETCH(QList<QRect>, cards);

        SensorPreviewPanel panel;
        panel.setInputs(fullRecord(), none(), true);
        panel.resize(size);
        panel.show();
        // Geometry is read only after the window is on screen, when the layout for the requested
        // size has been applied.
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(panel.isStacked(), stacked);
        for (const SensorKind kind : {SensorKind::acceleration, SensorKind::angularVelocity, SensorKind::audio}) {
            const SensorCard &card = panel.card(kind);
            // Card positions are relative to the panel; the plot and header rectangles below are
            // relative to the card.
            QCOMPARE(card.geometry(), cards[static_cast<int>(kind)]);
            // The plot fills the card under its header.
            const QRect plot = card.plot().geometry();
            QVERIFY(plot.width() > card.width() - 40);
            QVERIFY(plot.bottom() > card.height() - 20);
            const QRect header = card.findChild<QWidget *>(QStringLiteral("SensorCardHeader"))->geometry();
            // QRect::bottom() is the last row inside the rectangle, so one is added to get the
            // first row beneath the header.
            QCOMPARE(plot.top(), header.bottom() + 1 + SensorCard::headerGap);
        }
    }

    void equalInputsDoNotRedraw()
    {
        const SharedSensorData record = fullRecord();
        SensorPreviewPanel panel;
        panel.setInputs(record, 2.0, true);
        panel.resize(900, 240);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // Lists the paint counts in card order, so single plots can be compared by index.
        const auto counts = [&] {
            QList<int> n;
            for (const SensorKind kind : {SensorKind::acceleration, SensorKind::angularVelocity, SensorKind::audio})
                n << panel.card(kind).plot().paintCount();
            return n;
        };
        // A count of 0 means a plot has not been drawn yet; a baseline taken then would mistake
        // the first paint for a redraw.
        QVERIFY(QTest::qWaitFor([&] { return !counts().contains(0); }));
        // update() only queues a repaint. Delivering the posted events and running the event loop
        // lets a repaint that was asked for happen before the counts are read.
        const auto settle = [] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        };
        settle();
        const QList<int> before = counts();
        // An idle round first: the counts must hold still by themselves, or the equal counts after
        // setInputs() would prove nothing.
        settle();
        QCOMPARE(counts(), before);
        panel.setInputs(record, 2.0, true);
        settle();
        QCOMPARE(counts(), before);
        panel.setInputs(record, 2.0, false); // the language is the header's, not the plot's
        settle();
        QCOMPARE(counts(), before);

        // An equal copy is another record: the plots draw it.
        panel.setInputs(std::make_shared<const SensorPreviewData>(*record), 2.0, false);
        // Here a repaint is expected, so the test waits for it, and all three plots must have gone
        // up.
        QVERIFY(QTest::qWaitFor([&] {
            const QList<int> now = counts();
            return now[0] > before[0] && now[1] > before[1] && now[2] > before[2];
        }));
    }

    void positionRedraws()
    {
        const SharedSensorData record = fullRecord();
        SensorPreviewPanel panel;
        panel.setInputs(record, none(), true);
        panel.resize(900, 240);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        const SensorPlotView &audio = panel.card(SensorKind::audio).plot();
        // The first paint has to be over before the baseline is taken, or it could pass for the
        // redraw caused by the new position.
        QVERIFY(QTest::qWaitFor([&] { return audio.paintCount() > 0; }));
        const int before = audio.paintCount();
        panel.setInputs(record, 4.0, true);
        // Only the position changes, from none to 4.0, and that must be enough to draw again.
        QVERIFY(QTest::qWaitFor([&] { return audio.paintCount() > before; }));
        QCOMPARE(audio.painter().position(), std::optional<double>(4.0));
        // Compares pointers: the plot still holds the very record that was passed in.
        QCOMPARE(audio.painter().data(), record);
    }
};

// Supplies main() and the application object that the widget tests need.
QTEST_MAIN(SensorPanelTest)
#include "test_sensor_panel.moc"
