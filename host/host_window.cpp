#include "host_window.h"

#include "title_bar.h"
#include "ui/startup_app.h"

#include <QVBoxLayout>

namespace ondrel {

HostWindow::HostWindow(AppState &state, ColorSchemeSource &desktopScheme, QWidget *parent)
    : QWidget(parent), startup(new OndrelStartupApp(state, desktopScheme, this))
{
    setWindowTitle(QStringLiteral("Ondrel 上传"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(startup);
    // move() places the frame's outer corner, resize() sets the client area.
    move(10, 10);
    resize(1280, 720);
    new TitleBarTheme(*this);
}

} // namespace ondrel
