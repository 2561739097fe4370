#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace ondrel {

class AppState;
class BrandTitle;
class ColorSchemeSource;
class OndrelUploaderApp;
class Spinner;

// The first screen: restores the persisted state, offers a retry when that fails, and once it succeeds hands the
// window to the application frame for the rest of the run. Always drawn in the light theme.
class OndrelStartupApp final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OndrelStartupApp)

public:
    OndrelStartupApp(AppState &state, ColorSchemeSource &desktopScheme, QWidget *parent = nullptr);
    ~OndrelStartupApp() override;

    bool startupReady() const { return ready; }
    bool startupFailed() const { return failed; }
    // The frame once startup is ready, else null.
    OndrelUploaderApp *frame() const;

Q_SIGNALS:
    void readyChanged();
    void failedChanged();

private:
    QCoro::Task<void> _restore();
    void refresh();
    void showFrame();

    AppState &state;
    ColorSchemeSource &desktopScheme;
    bool ready = false;
    bool failed = false;

    QStackedLayout *stack = nullptr;
    QWidget *startupPage = nullptr;
    BrandTitle *title = nullptr;
    Spinner *spinner = nullptr;
    QLabel *message = nullptr;
    QPushButton *retry = nullptr;
    QPointer<OndrelUploaderApp> uploaderApp;
};

} // namespace ondrel
