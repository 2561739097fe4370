/*
 * Draws a title and the client version side by side, shortening the title when the width runs out.
 * Size hints, elision and painting all derive their metrics from titleFont and versionFont, so a
 * change to either font must go through those two methods to keep measuring and drawing in step.
 */
#include "ui/components/brand_title.h"

#include "core/app_version.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ondrel {
namespace {

constexpr int defaultTitlePixelSize = 16;

int pixelSizeOf(const QFont &font)
{
    // A QFont is sized in pixels or in points, and the unset one reads as -1. Points are converted
    // at 96 dpi, so 12 pt gives 16 px.
    if (font.pixelSize() > 0) return font.pixelSize();
    if (font.pointSizeF() > 0) return qRound(font.pointSizeF() * 96.0 / 72.0);
    return defaultTitlePixelSize;
}

} // namespace

BrandTitle::BrandTitle(const QString &title, std::optional<QFont> titleStyle, QWidget *parent)
    : QWidget(parent), titleText(title), style(std::move(titleStyle))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(titleText + QLatin1Char(' ') + clientVersion());
}

void BrandTitle::setTitle(const QString &title)
{
    if (title == titleText) return;
    titleText = title;
    setAccessibleName(titleText + QLatin1Char(' ') + clientVersion());
    // The hints depend on the text, so the layout is told; the repaint is asked for separately
    // because the geometry may stay the same.
    updateGeometry();
    update();
}

QFont BrandTitle::titleFont() const
{
    if (style) return *style;
    QFont font = this->font();
    font.setPixelSize(defaultTitlePixelSize);
    font.setBold(true);
    return font;
}

QFont BrandTitle::versionFont() const
{
    QFont font = this->font();
    // Three quarters of the title size, 16 px giving 12; the floor of 1 is there because
    // setPixelSize needs a positive value.
    font.setPixelSize(std::max(1, qRound(pixelSizeOf(titleFont()) * 0.75)));
    font.setWeight(QFont::Medium);
    return font;
}

QString BrandTitle::shownTitle() const
{
    const QFontMetricsF versionMetrics(versionFont());
    // The version keeps its full width and the title gets the rest: 200 px with a 40 px version
    // leaves 152. A negative rest is treated as 0.
    const qreal room = width() - gap - versionMetrics.horizontalAdvance(clientVersion());
    return QFontMetricsF(titleFont()).elidedText(titleText, Qt::ElideRight, std::max(0.0, room));
}

QSize BrandTitle::sizeHint() const
{
    const QFontMetricsF titleMetrics(titleFont());
    const QFontMetricsF versionMetrics(versionFont());
    // Ascent and descent are maximised separately because both texts share a baseline: 15+4 and
    // 11+5 need 20, not 19.
    const qreal ascent = std::max(titleMetrics.ascent(), versionMetrics.ascent());
    const qreal descent = std::max(titleMetrics.descent(), versionMetrics.descent());
    const qreal width =
        titleMetrics.horizontalAdvance(titleText) + gap + versionMetrics.horizontalAdvance(clientVersion());
    // Rounding up keeps the title from being elided at the hinted width.
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(ascent + descent))};
}

QSize BrandTitle::minimumSizeHint() const
{
    const QFontMetricsF versionMetrics(versionFont());
    const QFontMetricsF titleMetrics(titleFont());
    const qreal width =
        titleMetrics.horizontalAdvance(QStringLiteral("…")) + gap + versionMetrics.horizontalAdvance(clientVersion());
    return {static_cast<int>(std::ceil(width)), sizeHint().height()};
}

void BrandTitle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFont title = titleFont();
    const QFont version = versionFont();
    const QFontMetricsF titleMetrics(title);
    const QFontMetricsF versionMetrics(version);
    // Spare height is halved in whole pixels, so 5 extra pixels move the baseline down by 2.
    const qreal baseline =
        std::max(titleMetrics.ascent(), versionMetrics.ascent()) + (height() - sizeHint().height()) / 2;

    const QString shown = shownTitle();
    painter.setFont(title);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QPointF(0, baseline), shown);

    painter.setFont(version);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    // Placed after the shown text, not the full title, so the version moves left when the title is
    // elided.
    painter.drawText(QPointF(titleMetrics.horizontalAdvance(shown) + gap, baseline), clientVersion());
}

void BrandTitle::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
    QWidget::changeEvent(event);
}

} // namespace ondrel
