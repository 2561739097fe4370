#include "ui/sensors/sensor_painter.h"

#include <QFontMetricsF>
#include <QLineF>
#include <QPaintDevice>
#include <QPainter>

#include <cmath>

#include <algorithm>
#include <utility>
#include <vector>

namespace ondrel {
namespace {

constexpr qreal gridWidth = 0.5;
constexpr qreal seriesWidth = 1.1;
constexpr qreal cursorWidth = 1.4;
constexpr int labelPixelSize = 9;

QColor withAlpha(QColor colour, float alpha)
{
    colour.setAlphaF(alpha);
    return colour;
}

// First of the three columns of an IMU row a plot draws (acc_x or gyro_x).
std::size_t firstColumn(SensorKind kind)
{
    return kind == SensorKind::acceleration ? 1 : 4;
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

// Small dim text with its top-left corner at `topLeft`.
void drawLabel(QPainter &painter, QPointF topLeft, const QString &text)
{
    painter.drawText(QRectF(topLeft, QSizeF(0, 0)), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, text);
}

// The series pen: 1.1 pixels wide, as whole device pixels on a cosmetic pen (one on an ordinary screen). Qt draws
// cosmetic lines on a fast path; a 1.1-pixel geometric pen put a full repaint of the three plots at 1920 x 400
// over 8 ms, a cosmetic one well under it, and the two cannot be told apart on screen.
QPen seriesPen(const QColor &colour, const QPainter &painter)
{
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    QPen pen(colour, std::max<qreal>(1.0, std::round(seriesWidth * ratio)), Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
    pen.setCosmetic(true);
    return pen;
}

} // namespace

SensorPlotColours SensorPlotColours::forTheme(bool dark)
{
    // Light accents are darkened far enough to read on white; dark ones lightened to read on the deep card.
    if (dark) {
        return {
            .grid = QColor::fromRgb(0x33, 0x42, 0x57),
            .text = QColor::fromRgb(0x7D, 0x8E, 0xA6),
            .series = {QColor::fromRgb(0xFF, 0x6B, 0x78), QColor::fromRgb(0x5E, 0xE0, 0x8F),
                       QColor::fromRgb(0x5C, 0xC8, 0xFF)},
            .audio = QColor::fromRgb(0x2E, 0xE6, 0xC7),
            .cursor = QColor(Qt::white),
            .cursorShadow = withAlpha(QColor(Qt::black), 0.6F),
        };
    }
    return {
        .grid = QColor::fromRgb(0xD3, 0xDE, 0xEA),
        .text = QColor::fromRgb(0x5B, 0x6D, 0x82),
        .series = {QColor::fromRgb(0xE0, 0x3E, 0x48), QColor::fromRgb(0x1F, 0x9D, 0x57),
                   QColor::fromRgb(0x1C, 0x8F, 0xD8)},
        .audio = QColor::fromRgb(0x0C, 0x9B, 0x86),
        .cursor = QColor(Qt::white),
        .cursorShadow = withAlpha(QColor::fromRgb(0x12, 0x20, 0x33), 0.45F),
    };
}

SensorPainter::SensorPainter(SharedSensorData data, SensorKind kind, std::optional<double> position,
                             const SensorPlotColours &plotColours)
    : record(std::move(data)), plotKind(kind), cursorAt(position), colours(plotColours)
{
}

bool SensorPainter::shouldRepaint(const SensorPainter &previous) const
{
    return record != previous.record || cursorAt != previous.cursorAt || plotKind != previous.plotKind;
}

SensorPainter SensorPainter::withColours(const SensorPlotColours &plotColours) const
{
    return SensorPainter(record, plotKind, cursorAt, plotColours);
}

QRectF SensorPainter::plotArea(QSize size)
{
    return {static_cast<qreal>(plotLeft), static_cast<qreal>(plotTop),
            static_cast<qreal>(std::max(size.width() - 37, 1)), static_cast<qreal>(std::max(size.height() - 23, 1))};
}

double SensorPainter::span() const
{
    if (!record) return 0.0;
    if (plotKind == SensorKind::audio) return record->audioSeconds;
    return record->imuRows.empty() ? 0.0 : record->imuRows.back()[0];
}

void SensorPainter::paint(QPainter &painter, QSize size) const
{
    if (!record) return;
    const QRectF area = plotArea(size);
    const double seconds = span();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QFont small = painter.font();
    small.setPixelSize(labelPixelSize);
    painter.setFont(small);

    paintGrid(painter, size, area, seconds);
    if (plotKind == SensorKind::audio)
        paintAudio(painter, area);
    else
        paintImu(painter, area);
    paintCursor(painter, area, seconds);
    painter.restore();
}

void SensorPainter::paintGrid(QPainter &painter, QSize size, const QRectF &area, double seconds) const
{
    painter.setPen(QPen(colours.grid, gridWidth));
    for (int i = 0; i <= 4; ++i) {
        const qreal x = area.left() + area.width() * i / 4;
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    }
    for (int j = 0; j <= 2; ++j) {
        const qreal y = area.top() + area.height() * j / 2;
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }

    painter.setPen(colours.text);
    const qreal maxLeft = std::max(size.width() - 35, 0);
    for (int i = 0; i <= 4; ++i) {
        const qreal x = area.left() + area.width() * i / 4;
        const QString text = oneDecimal(i * seconds / 4) + u's';
        drawLabel(painter, QPointF(std::clamp(x - 10, 0.0, maxLeft), area.bottom() + 4), text);
    }
}

void SensorPainter::paintAudio(QPainter &painter, const QRectF &area) const
{
    const std::vector<double> &peaks = record->audioPeaks;
    if (!peaks.empty()) {
        const auto n = static_cast<qreal>(peaks.size());
        const qreal mid = area.top() + area.height() / 2;
        // A bar is the rectangle its vertical line would cover. With more peaks than pixels the bars overlap
        // many times over; bars whose centres share a pixel column are symmetric about the middle, so their union
        // is the tallest of them. Each is filled as whole pixels, which the raster engine does at memory speed,
        // where some 1600 antialiased bars took milliseconds.
        const qreal barWidth = std::max(area.width() / n, 1.0);
        std::vector<QRect> bars;
        bars.reserve(peaks.size());
        qreal column = -1;
        qreal firstX = 0;
        qreal lastX = 0;
        double tallest = 0;
        const auto flushColumn = [&] {
            if (column < 0) return;
            const qreal half = tallest * area.height() / 2;
            const int left = static_cast<int>(std::floor(firstX - barWidth / 2 + 0.5));
            const int right = std::max(left + 1, static_cast<int>(std::floor(lastX + barWidth / 2 + 0.5)));
            const int top = static_cast<int>(std::floor(mid - half));
            const int bottom = std::max(top + 1, static_cast<int>(std::ceil(mid + half)));
            bars.emplace_back(QPoint(left, top), QPoint(right - 1, bottom - 1));
        };
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            const qreal x = area.left() + static_cast<qreal>(i) * area.width() / n;
            if (std::floor(x) != column) {
                flushColumn();
                column = std::floor(x);
                firstX = x;
                tallest = 0;
            }
            lastX = x;
            tallest = std::max(tallest, peaks[i]);
        }
        flushColumn();
        painter.save();
        painter.setClipRect(area, Qt::IntersectClip);
        for (const QRect &bar : bars)
            painter.fillRect(bar, colours.audio);
        painter.restore();
    }
    painter.setPen(colours.text);
    drawLabel(painter, QPointF(17, area.top()), QStringLiteral("1"));
    drawLabel(painter, QPointF(12, area.bottom() - 10), QStringLiteral("-1"));
}

void SensorPainter::paintImu(QPainter &painter, const QRectF &area) const
{
    const auto &rows = record->imuRows;
    if (rows.empty()) return;
    const std::size_t first = firstColumn(plotKind);
    double lowest = rows.front()[first];
    double highest = lowest;
    for (const auto &row : rows) {
        for (std::size_t c = first; c < first + 3; ++c) {
            lowest = std::min(lowest, row[c]);
            highest = std::max(highest, row[c]);
        }
    }
    const double pad = std::max((highest - lowest) * 0.08, 0.01);
    const double lo = lowest - pad;
    const double hi = highest + pad;
    const double seconds = rows.back()[0];

    painter.save();
    painter.setClipRect(area, Qt::IntersectClip);
    painter.setBrush(Qt::NoBrush);
    // Each series goes down as separate segments with flat ends: Qt strokes a long wide polyline as one
    // self-intersecting outline, which costs tens of milliseconds per plot, while plain segments take a few.
    // Several rows share a pixel column at common widths; of those only the lowest and the highest point are
    // drawn, in the order they come, which leaves the drawn line as it was and halves the work or better.
    std::vector<QLineF> segments;
    segments.reserve(rows.size());
    for (std::size_t k = 0; k < 3; ++k) {
        segments.clear();
        QPointF previous;
        bool started = false;
        const auto lineTo = [&](const QPointF &point) {
            if (started) segments.emplace_back(previous, point);
            previous = point;
            started = true;
        };
        qreal column = -1;
        QPointF low;
        QPointF high;
        std::size_t lowAt = 0;
        std::size_t highAt = 0;
        const auto flushColumn = [&] {
            if (column < 0) return;
            if (lowAt == highAt) {
                lineTo(low);
            } else if (lowAt < highAt) {
                lineTo(low);
                lineTo(high);
            } else {
                lineTo(high);
                lineTo(low);
            }
        };
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const qreal x = seconds > 0 ? area.left() + area.width() * (rows[r][0] / seconds) : area.left();
            const qreal y = area.bottom() - (rows[r][first + k] - lo) / (hi - lo) * area.height();
            const QPointF point(x, y);
            const qreal pointColumn = std::floor(x);
            if (pointColumn != column) {
                flushColumn();
                column = pointColumn;
                low = high = point;
                lowAt = highAt = r;
            } else if (y > low.y()) {
                low = point;
                lowAt = r;
            } else if (y < high.y()) {
                high = point;
                highAt = r;
            }
        }
        flushColumn();
        painter.setPen(seriesPen(colours.series[k], painter));
        if (segments.empty())
            painter.drawPoint(previous);
        else
            painter.drawLines(segments.data(), static_cast<int>(segments.size()));
    }
    painter.restore();

    painter.setPen(colours.text);
    drawLabel(painter, QPointF(0, area.top()), oneDecimal(hi));
    drawLabel(painter, QPointF(0, area.bottom() - 10), oneDecimal(lo));
}

void SensorPainter::paintCursor(QPainter &painter, const QRectF &area, double seconds) const
{
    if (!cursorAt || !(seconds > 0) || *cursorAt < 0 || *cursorAt > seconds) return;
    const qreal x = area.left() + area.width() * *cursorAt / seconds;
    const QLineF line(x, area.top(), x, area.bottom());
    painter.save();
    painter.setClipRect(area, Qt::IntersectClip);
    if (colours.cursorShadow.alpha() > 0) {
        painter.setPen(QPen(colours.cursorShadow, cursorWidth + 2, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(line);
    }
    painter.setPen(QPen(colours.cursor, cursorWidth, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(line);
    painter.restore();
}

} // namespace ondrel
