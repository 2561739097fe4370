#pragma once

#include <QAbstractButton>
#include <QPointer>

namespace ondrel {

// One camera channel on the preview screen: black, the channel's picture scaled to fit (or "无画面" when the channel
// has no player), "CAM n" in the top-left corner and a full-screen pictogram in the bottom-right one. A click or the
// keyboard (Space, Enter) activates it: the screen then shows that channel alone, or all of them again.
class PreviewVideoTile final : public QAbstractButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PreviewVideoTile)

public:
    // `key` is the session's channel key; the user sees it as CAM 3 − key.
    explicit PreviewVideoTile(int key, QWidget *parent = nullptr);

    int key() const { return channelKey; }
    int camNumber() const { return 3 - channelKey; }

    // `picture`: the surface of the channel's player, or null when the channel has none. The tile takes it in as
    // a child; a surface it held before is only hidden, its owner deletes it.
    void setInputs(bool anyChannelFocused, bool chinese, QWidget *picture);

    QWidget *picture() const { return surface; }
    bool anyChannelFocused() const { return focusedMode; }
    // The text drawn in place of a picture; empty while the channel has a player.
    QString placeholderText() const;

Q_SIGNALS:
    // After each drawing of the tile, which is drawn over its picture.
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    class Decoration;

    void describe();

    int channelKey;
    bool focusedMode = false;
    bool zh = true;
    QPointer<QWidget> surface;
    Decoration *decoration = nullptr;
};

} // namespace ondrel
