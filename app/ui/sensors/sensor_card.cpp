/*
 * Shows one sensor's data as a card: a header above either a plot or a line of text.
 * SensorCard::setInputs() is the way in: it sets the labels, lets messageOf() choose the visible
 * page, then passes the record and position to SensorPlotView. The view wraps them in a new
 * SensorPainter and keeps it only if the drawing would differ. Colours follow the widget's
 * palette, so the view and the card each rebuild theirs in changeEvent().
 */
#include "ui/sensors/sensor_card.h"

#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <utility>

namespace ondrel {
namespace {

bool isDark(const QWidget &widget)
{
    // Lightness runs from 0 to 255, so the theme counts as dark when the surface colour is in the
    // lower half.
    return colourRolesOf(widget).surface.lightness() < 128;
}

bool isImu(SensorKind kind)
{
    return kind != SensorKind::audio;
}

const char *cardName(SensorKind kind)
{
    switch (kind) {
    case SensorKind::acceleration:
        return "SensorCardAcceleration";
    case SensorKind::angularVelocity:
        return "SensorCardAngularVelocity";
    case SensorKind::audio:
        return "SensorCardAudio";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new kind is not handled.
    return "SensorCard";
}

} // namespace

// The QWidget base is already built when `current` is initialised, so isDark() can read the
// palette. The null record makes the painter draw nothing until setInputs() supplies one.
SensorPlotView::SensorPlotView(SensorKind kind, QWidget *parent)
    : QWidget(parent), current(nullptr, kind, std::nullopt, SensorPlotColours::forTheme(isDark(*this)))
{
    setObjectName(QStringLiteral("SensorPlot"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void SensorPlotView::setInputs(SharedSensorData record, std::optional<double> position)
{
    SensorPainter next(std::move(record), current.kind(), position, SensorPlotColours::forTheme(isDark(*this)));
    // The comparison covers record, position and kind but not colours; on no change the new
    // painter is dropped whole.
    if (!next.shouldRepaint(current)) return;
    current = std::move(next);
    update();
}

void SensorPlotView::paintEvent(QPaintEvent *)
{
    ++paints;
    QPainter painter(this);
    current.paint(painter, size());
}

void SensorPlotView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // Assigned directly, since shouldRepaint() ignores colours and would report nothing to
        // redraw. Record, kind and position carry over.
        current = current.withColours(SensorPlotColours::forTheme(isDark(*this)));
        update();
    }
}

SensorCard::SensorCard(SensorKind kind, QWidget *parent) : QFrame(parent), cardKind(kind)
{
    setObjectName(QLatin1String(cardName(kind)));
    markCard(*this);

    // A fixed height: Han and Latin titles have lines of different heights, and the plot must not move (and
    // redraw) when the language changes.
    auto *headerRow = new QWidget(this);
    headerRow->setObjectName(QStringLiteral("SensorCardHeader"));
    headerRow->setFixedHeight(headerHeight);
    titleLabel = new QLabel(headerRow);
    titleLabel->setObjectName(QStringLiteral("SensorCardTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    unitLabel = new QLabel(headerRow);
    unitLabel->setObjectName(QStringLiteral("SensorCardUnit"));
    unitLabel->setTextFormat(Qt::PlainText);
    setTextLook(*unitLabel, TextLook::label);

    auto *header = new QHBoxLayout(headerRow);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    header->addWidget(titleLabel);
    header->addWidget(unitLabel);
    header->addStretch(1);
    // For audio legendLabel stays null, which changeEvent() relies on to skip the legend.
    if (isImu(kind)) {
        legendLabel = new QLabel(headerRow);
        legendLabel->setObjectName(QStringLiteral("SensorCardLegend"));
        legendLabel->setTextFormat(Qt::RichText);
        setTextLook(*legendLabel, TextLook::label);
        header->addWidget(legendLabel);
        paintLegend();
    }

    messageLabel = new QLabel(this);
    messageLabel->setObjectName(QStringLiteral("SensorCardMessage"));
    // Error texts come from files and are shown as they are, never read as markup.
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    setTextLook(*messageLabel, TextLook::label);
    plotView = new SensorPlotView(kind, this);

    body = new QStackedLayout;
    body->addWidget(messageLabel);
    body->addWidget(plotView);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(headerGap);
    column->addWidget(headerRow);
    // The stretch gives the body all the height left under the fixed header.
    column->addLayout(body, 1);

    // Puts the card into its loading state, with Chinese texts, until the first outside call. It
    // must come last, as it uses the labels, the stacked layout and the plot view made above.
    setInputs(nullptr, std::nullopt, true);
}

void SensorCard::setInputs(SharedSensorData record, std::optional<double> position, bool chinese)
{
    titleLabel->setText(titleOf(cardKind, chinese));
    unitLabel->setText(unitOf(cardKind, chinese));
    const std::optional<QString> text = messageOf(record, cardKind, chinese);
    if (text) {
        messageLabel->setText(*text);
        body->setCurrentWidget(messageLabel);
    } else {
        messageLabel->clear();
        body->setCurrentWidget(plotView);
    }
    // The record is moved away here, so messageOf() has to read it earlier. The plot gets it even
    // while the text is showing, so a null record also drops the old data from the hidden plot.
    plotView->setInputs(std::move(record), position);
}

QString SensorCard::title() const
{
    return titleLabel->text();
}

QString SensorCard::unit() const
{
    return unitLabel->text();
}

QString SensorCard::message() const
{
    return showsPlot() ? QString() : messageLabel->text();
}

bool SensorCard::showsPlot() const
{
    return body->currentWidget() == plotView;
}

QString SensorCard::titleOf(SensorKind kind, bool chinese)
{
    switch (kind) {
    case SensorKind::acceleration:
        return chinese ? QStringLiteral("加速度") : QStringLiteral("Acceleration");
    case SensorKind::angularVelocity:
        return chinese ? QStringLiteral("角速度") : QStringLiteral("Angular velocity");
    case SensorKind::audio:
        return chinese ? QStringLiteral("音频波形") : QStringLiteral("Audio waveform");
    }
    return {};
}

QString SensorCard::unitOf(SensorKind kind, bool chinese)
{
    switch (kind) {
    case SensorKind::acceleration:
        return QStringLiteral("m/s²");
    case SensorKind::angularVelocity:
        return QStringLiteral("rad/s");
    case SensorKind::audio:
        return chinese ? QStringLiteral("相对幅度") : QStringLiteral("Amplitude");
    }
    return {};
}

// The order of the checks decides what is shown: no record means loading, any rows or peaks mean a
// plot even if an error is also set, and only then does the error text or "No data" appear. Each
// kind looks only at its own half: an audio card with no peaks and an audioError shows that error,
// however many IMU rows there are.
std::optional<QString> SensorCard::messageOf(const SharedSensorData &data, SensorKind kind, bool chinese)
{
    if (!data) return chinese ? QStringLiteral("读取中…") : QStringLiteral("Loading…");
    const bool empty = isImu(kind) ? data->imuRows.empty() : data->audioPeaks.empty();
    if (!empty) return std::nullopt;
    const std::optional<QString> &error = isImu(kind) ? data->imuError : data->audioError;
    if (error) return *error;
    return chinese ? QStringLiteral("无数据") : QStringLiteral("No data");
}

void SensorCard::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    // The colours are written into the legend's markup, so a palette change does not reach them
    // until the text is rebuilt.
    if (event->type() == QEvent::PaletteChange && legendLabel) paintLegend();
}

void SensorCard::paintLegend()
{
    const SensorPlotColours colours = SensorPlotColours::forTheme(isDark(*this));
    const char *letters[] = {"X", "Y", "Z"};
    QStringList marks;
    // Index k pairs a letter with the series colour the plot uses for the same column; in the dark
    // theme X becomes a span coloured #ff6b78.
    for (int k = 0; k < 3; ++k)
        marks << QStringLiteral("<span style=\"color:%1; font-weight:700;\">%2</span>")
                     .arg(colours.series[k].name(), QLatin1String(letters[k]));
    legendLabel->setText(marks.join(QStringLiteral("&nbsp;&nbsp;")));
}

} // namespace ondrel
