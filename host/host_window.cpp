#include "host_window.h"

#include "core/detached_task.h"
#include "title_bar.h"
#include "ui/startup_app.h"
#include "ui/uploader_app.h"

#include <QCloseEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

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
    connect(startup, &OndrelStartupApp::readyChanged, this, [this] {
        OndrelUploaderApp *frame = startup->frame();
        if (frame && folderBeforeFrame) frame->openCaptureFolder(*std::exchange(folderBeforeFrame, std::nullopt));
    });
}

void HostWindow::openCaptureFolder(const QStringList &paths)
{
    bringToFront();
    if (OndrelUploaderApp *frame = startup->frame())
        frame->openCaptureFolder(paths);
    else
        folderBeforeFrame = paths;
}

void HostWindow::bringToFront()
{
    // Back to the size it had before it was minimised (maximised stays maximised).
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    OndrelUploaderApp *frame = startup->frame();
    if (!frame || frame->exitGuards().empty()) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    if (!closingGuards) startDetached(closeAfterGuards(), QStringLiteral("closing the preview before exit"));
}

QCoro::Task<> HostWindow::closeAfterGuards()
{
    closingGuards = true;
    const QPointer<HostWindow> self(this);
    const QPointer<OndrelUploaderApp> frame = startup->frame();
    const bool closed = co_await frame->exitGuards().closeAll();
    if (!self) co_return;
    closingGuards = false;
    // A guard that failed to close keeps the window, and with it the application, open.
    if (closed && frame && frame->exitGuards().empty()) close();
}

} // namespace ondrel
