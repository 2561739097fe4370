#pragma once

#include <QBasicTimer>
#include <QWidget>

#include <array>
#include <optional>

class QLabel;

namespace ondrel {

class PreviewVideoTile;
class Spinner;

// The card over the video while a segment opens or a channel buffers: a spinner and one or two lines of text,
// announced to assistive technology whenever they change, and a thin moving strip along the bottom edge.
class PreviewOverlay final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PreviewOverlay)

public:
    static constexpr int stripHeight = 2;

    explicit PreviewOverlay(QWidget *parent = nullptr);

    // None hides the overlay.
    void setMessage(const std::optional<QString> &text);
    std::optional<QString> message() const;
    const QLabel &textLabel() const { return *label; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void placeCard();

    QWidget *card = nullptr;
    Spinner *spinner = nullptr;
    QLabel *label = nullptr;
    QBasicTimer animation;
    int phase = 0;
};

// The video part of the preview screen: the tiles of keys 3, 2, 1, 0 from left to right (CAM0 to CAM3), 4 pixels
// apart, or the focused channel's tile alone, in the largest centred box of the given aspect ratio; the overlay
// covers that box.
class PreviewVideoArea final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PreviewVideoArea)

public:
    static constexpr int tileGap = 4;

    explicit PreviewVideoArea(QWidget *parent = nullptr);

    // `ratio`: width ÷ height of the whole box.
    void setArrangement(double ratio, std::optional<int> focusedKey);

    double ratio() const { return aspect; }
    // The box the tiles fill.
    QRect videoRect() const;
    PreviewVideoTile &tile(int key) const { return *tiles.at(static_cast<std::size_t>(key)); }
    PreviewOverlay &overlay() const { return *cover; }

Q_SIGNALS:
    // After each drawing of the area (its surfaces are drawn in the same pass).
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange();

    std::array<PreviewVideoTile *, 4> tiles{};
    PreviewOverlay *cover = nullptr;
    double aspect = 16.0 / 3.0;
    std::optional<int> focused;
};

} // namespace ondrel
