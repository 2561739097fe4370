#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

class QWidget;

namespace ondrel {

// Windows draws the title bar itself; this keeps it dark while the user's app mode is dark, also when the mode is
// switched while the program runs. Elsewhere the window manager owns the title bar and this does nothing.
class TitleBarTheme final : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TitleBarTheme)

public:
    explicit TitleBarTheme(QWidget &window);
    ~TitleBarTheme() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    void apply();

    QWidget &window;
};

} // namespace ondrel
