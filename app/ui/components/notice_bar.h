#pragma once

#include <QBasicTimer>
#include <QWidget>

class QLabel;

namespace ondrel {

// The short-lived message at the bottom of the window: one at a time, the newest replacing the last, gone after a
// few seconds or on a click.
class NoticeBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NoticeBar)

public:
    static constexpr int shownMs = 4000;

    explicit NoticeBar(QWidget *parent);

    void showNotice(const QString &text);
    QString text() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void place();
    void restyle();

    QLabel *label = nullptr;
    QBasicTimer timer;
};

} // namespace ondrel
