#pragma once

#include <QCoroTask>
#include <QStringList>
#include <QWidget>

#include <optional>

namespace ondrel {

class AppState;
class ColorSchemeSource;
class OndrelStartupApp;

// The top-level window: "Ondrel 上传", 1280 x 720 at (10, 10) in device-independent pixels (Qt scales them for the
// monitor the window is on), holding the startup screen and, after it, the application frame.
class HostWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HostWindow)

public:
    HostWindow(AppState &state, ColorSchemeSource &desktopScheme, QWidget *parent = nullptr);

    OndrelStartupApp &content() const { return *startup; }

    // A capture folder handed over from outside (the command line, a second start): the window comes to the front
    // and the application opens the folder in the new-job wizard, once startup has finished if it has not yet.
    void openCaptureFolder(const QStringList &paths);

protected:
    // A preview still open is closed first; the window closes only once that succeeded.
    void closeEvent(QCloseEvent *event) override;

private:
    QCoro::Task<> closeAfterGuards();

    void bringToFront();

    bool closingGuards = false;
    OndrelStartupApp *startup = nullptr;
    // Handed over before the application frame existed.
    std::optional<QStringList> folderBeforeFrame;
};

} // namespace ondrel
