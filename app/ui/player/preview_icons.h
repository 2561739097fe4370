#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace ondrel {

// The pictograms of the preview screen's controls and tiles. The transport ones are solid shapes (they sit on
// round buttons); the others are thin strokes like the rest of the client's pictograms.
enum class PreviewIcon { grid, play, pause, previous, next, fullScreen, exitFullScreen };

void drawPreviewIcon(QPainter &painter, PreviewIcon icon, const QRectF &box, const QColor &colour);

// The pictogram as an icon of `size` logical pixels, in `colour` and, for a disabled button, `disabledColour`.
QIcon previewIcon(PreviewIcon icon, const QColor &colour, const QColor &disabledColour, int size = 18);

} // namespace ondrel
