#pragma once

#include <QString>
#include <QWidget>

namespace ondrel {

// A dashed, clickable area with a folder pictogram and two lines of text. It draws itself highlighted while
// something is dragged over the screen that owns it; the owner takes the drop and says when to highlight.
class DropZone final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DropZone)

public:
    explicit DropZone(QWidget *parent = nullptr);

    void setTexts(const QString &title, const QString &hint);
    QString title() const { return titleText; }
    QString hint() const { return hintText; }

    void setHighlighted(bool on);
    bool isHighlighted() const { return highlighted; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // A click, or Space / Enter while it has the focus.
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QFont titleFont() const;
    QFont hintFont() const;

    QString titleText;
    QString hintText;
    bool highlighted = false;
    bool hovered = false;
    bool pressed = false;
};

} // namespace ondrel
