/*
 * Shows one camera channel as a button made of three layers: the tile's own black ground, the
 * player's surface as a child widget, and an overlay that paints the name, the pictogram and the
 * focus ring. State comes in through setInputs(), which swaps the surface and refreshes the
 * accessible name and tooltip. The overlay keeps no state and reads the tile's getters whenever it
 * paints, so code that changes the mode or focus must also update the overlay. It has to stay the
 * topmost child, or the picture would cover it.
 */
#include "ui/player/preview_video_tile.h"

#include "core/bilingual.h"
#include "ui/player/preview_icons.h"
#include "ui/theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace ondrel {

namespace {

constexpr int inset = 8;
constexpr int iconBox = 28;

} // namespace

// Drawn above the picture: the channel's name, the pictogram and the keyboard focus ring. Clicks go through to the
// tile.
class PreviewVideoTile::Decoration final : public QWidget
{
public:
    explicit Decoration(PreviewVideoTile &owner) : QWidget(&owner), tile(owner)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor veil(0, 0, 0, 140);

        QFont font = painter.font();
        font.setPixelSize(12);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        const QString name = QStringLiteral("CAM%1").arg(tile.camNumber());
        const QFontMetrics metrics(font);
        // Centred text gets 7 pixels of veil at each side and 3 above and below.
        const QRectF badge(inset, inset, metrics.horizontalAdvance(name) + 14, metrics.height() + 6);
        painter.setPen(Qt::NoPen);
        painter.setBrush(veil);
        painter.drawRoundedRect(badge, 4, 4);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, name);

        // In a 320 x 180 tile the box starts at (284, 144); the 6-pixel margin below leaves a 16 x
        // 16 pictogram.
        const QRectF corner(width() - inset - iconBox, height() - inset - iconBox, iconBox, iconBox);
        painter.setPen(Qt::NoPen);
        painter.setBrush(veil);
        painter.drawRoundedRect(corner, 6, 6);
        drawPreviewIcon(painter, tile.anyChannelFocused() ? PreviewIcon::exitFullScreen : PreviewIcon::fullScreen,
                        corner.adjusted(6, 6, -6, -6), Qt::white);

        if (tile.hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(colourRolesOf(tile).primary, 2));
            // The 2-pixel pen straddles its path, so moving the path in by 1 keeps the whole ring
            // inside the widget.
            painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
        // Emitted here, not from the tile's own paintEvent(), because the overlay is painted last,
        // above the picture.
        Q_EMIT tile.painted();
    }

private:
    PreviewVideoTile &tile;
};

PreviewVideoTile::PreviewVideoTile(int key, QWidget *parent) : QAbstractButton(parent), channelKey(key)
{
    setObjectName(QStringLiteral("PreviewTile%1").arg(camNumber()));
    // Reached with the Tab key; a click does not take the keyboard away from the screen's own keys.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    decoration = new Decoration(*this);
    describe();
}

void PreviewVideoTile::setInputs(bool anyChannelFocused, bool chinese, QWidget *picture)
{
    if (picture != surface) {
        // Another tile may have adopted the surface since; hiding it then would blank the picture
        // there.
        if (surface && surface->parentWidget() == this) surface->hide();
        surface = picture;
        if (surface) {
            surface->setParent(this);
            surface->setAttribute(Qt::WA_TransparentForMouseEvents);
            surface->setFocusPolicy(Qt::NoFocus);
            surface->setGeometry(rect());
            // setParent() hides a widget, so it must be shown explicitly.
            surface->show();
        }
        // A newly adopted child lands on top of its siblings, so the overlay is lifted above it
        // again.
        decoration->raise();
        update();
    }
    if (anyChannelFocused != focusedMode || chinese != zh) {
        focusedMode = anyChannelFocused;
        zh = chinese;
        describe();
        update();
        // The pictogram depends on the mode and is painted by the overlay, not by the tile.
        decoration->update();
    }
}

QString PreviewVideoTile::placeholderText() const
{
    return surface ? QString() : tr2(zh, "无画面", "Unavailable");
}

void PreviewVideoTile::describe()
{
    const QString action = focusedMode ? tr2(zh, "恢复四通道", "Show all channels") : tr2(zh, "点击放大", "Expand");
    setAccessibleName(QStringLiteral("CAM%1, ").arg(camNumber()) + action);
    setToolTip(action);
}

void PreviewVideoTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // With a surface present, the black fill is all that is needed behind it.
    if (surface) return;
    QFont font = painter.font();
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, 150));
    painter.drawText(rect(), Qt::AlignCenter, placeholderText());
}

void PreviewVideoTile::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    if (surface && surface->parentWidget() == this) surface->setGeometry(rect());
    // No layout manages the children, so the overlay gets its size only here.
    decoration->setGeometry(rect());
}

void PreviewVideoTile::keyPressEvent(QKeyEvent *event)
{
    // A button also answers Enter; Space is QAbstractButton's own.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Takes the same route as a mouse click, so listeners to clicked() need no separate
        // keyboard handling.
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void PreviewVideoTile::focusInEvent(QFocusEvent *event)
{
    QAbstractButton::focusInEvent(event);
    decoration->update();
}

void PreviewVideoTile::focusOutEvent(QFocusEvent *event)
{
    QAbstractButton::focusOutEvent(event);
    decoration->update();
}

} // namespace ondrel
