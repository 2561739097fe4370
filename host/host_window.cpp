#include "host_window.h"

#include "title_bar.h"
#include "ui/startup_app.h"

#include <QVBoxLayout>
#include <QWindow>

namespace ondrel {
namespace {

constexpr QSize windowSize(1280, 720);

} // namespace

HostWindow::HostWindow(AppState &state, ColorSchemeSource &desktopScheme, QWidget *parent)
    : QWidget(parent), startup(new OndrelStartupApp(state, desktopScheme, this))
{
    setWindowTitle(QStringLiteral("Ondrel 上传"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(startup);
    // move() places the frame's outer corner, resize() sets the client area.
    move(10, 10);
    resize(windowSize);
    new TitleBarTheme(*this);
    // Windows counts the frame in a window's size and knows it once the native window exists: the whole window
    // is then 1280 x 720. Where a window manager adds its frame only later, it goes around the 1280 x 720.
    winId();
    if (const QMargins frame = windowHandle()->frameMargins(); !frame.isNull()) resize(windowSize.shrunkBy(frame));
}

} // namespace ondrel
