#pragma once

#include <QSlider>
#include <QWidget>

#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace ondrel {

class PreviewPlayback;

// The position slider: a click on the groove goes there at once instead of stepping towards it.
class SeekSlider final : public QSlider
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SeekSlider)

public:
    explicit SeekSlider(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// The transport controls of the preview screen, at most maxWidth wide: the position slider and, under it, previous,
// play/pause, next, the clock and the rate picker, then the continuous check box and the segment picker. From
// oneRowWidth on they share one row; narrower, the transport is centred on a line of its own and the other two sit
// at the ends of the line below. Reads the playback core and calls its operations.
class PreviewControls final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PreviewControls)

public:
    static constexpr int maxWidth = 900;
    static constexpr int oneRowWidth = 680;
    static constexpr double rates[] = {0.5, 1.0, 1.5, 2.0};

    PreviewControls(PreviewPlayback &playback, QWidget *parent = nullptr);

    // Shows the core's state in the language given.
    void refresh(bool chinese);

    bool isOneRow() const { return width() >= oneRowWidth; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QSlider &slider() const { return *position; }
    QPushButton &previousButton() const { return *previous; }
    QPushButton &playButton() const { return *play; }
    QPushButton &nextButton() const { return *next; }
    QLabel &clockLabel() const { return *clock; }
    QComboBox &rateBox() const { return *rate; }
    QCheckBox &continuousBox() const { return *continuous; }
    QComboBox &segmentBox() const { return *segments; }
    // The widget holding previous, play/pause, next, the clock and the rate picker.
    QWidget &transport() const { return *transportRow; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void arrange();
    // The texts that change only with the language.
    void describe();
    void paintIcons();
    void seekTo(int milliseconds);

    PreviewPlayback &core;
    bool zh = true;
    bool iconsPlaying = false;
    SeekSlider *position = nullptr;
    QWidget *transportRow = nullptr;
    QPushButton *previous = nullptr;
    QPushButton *play = nullptr;
    QPushButton *next = nullptr;
    QLabel *clock = nullptr;
    QComboBox *rate = nullptr;
    QCheckBox *continuous = nullptr;
    QComboBox *segments = nullptr;
    // What the segment picker's entries were made for: the language and the count.
    std::optional<std::pair<bool, int>> segmentEntries;
};

} // namespace ondrel
