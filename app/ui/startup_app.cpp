/*
 * Shows a waiting page while the saved state is restored, then replaces it with the application
 * frame. The constructor builds the page and starts _restore(), a coroutine that ends in
 * showFrame() on success or in the failed state, whose retry button starts it again. The ready and
 * failed flags decide what refresh() shows, and once ready is set it leaves the page alone.
 */
#include "ui/startup_app.h"

#include "core/bilingual.h"
#include "core/errors.h"
#include "core/state.h"
#include "ui/components/brand_title.h"
#include "ui/components/spinner.h"
#include "ui/theme.h"
#include "ui/uploader_app.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace ondrel {
namespace {

constexpr int columnWidth = 340;

// Falls back to the raw type_info name when demangling fails or the ABI header does not exist.
QString typeName(const std::type_info &type)
{
#if __has_include(<cxxabi.h>)
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, so it has to be released with free rather than
    // delete.
    const std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                            std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : type.name());
#else
    return QString::fromUtf8(type.name());
#endif
}

// Message and, in place of a stack trace C++ does not keep, the dynamic type of what was thrown.
QString describeCurrentException()
{
    const QString text = describe(std::current_exception());
    try {
        // Rethrows the exception being handled so that typeid sees its dynamic type; outside a
        // catch block this would terminate the program.
        throw;
    } catch (const std::exception &e) {
        return text + QLatin1Char('\n') + typeName(typeid(e));
    } catch (...) {
        return text + QStringLiteral("\n(not a std::exception)");
    }
}

} // namespace

OndrelStartupApp::OndrelStartupApp(AppState &appState, ColorSchemeSource &scheme, QWidget *parent)
    : QWidget(parent), state(appState), desktopScheme(scheme), stack(new QStackedLayout(this))
{
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) applyTheme(*app, ondrelTheme(false));

    startupPage = new QWidget(this);
    auto *column = new QWidget(startupPage);
    column->setFixedWidth(columnWidth);
    title = new BrandTitle(QString(), std::nullopt, column);
    spinner = new Spinner(column);
    message = new QLabel(column);
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    retry = new QPushButton(column);
    setButtonLook(*retry, ButtonLook::filled);

    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(20);
    columnLayout->addWidget(title, 0, Qt::AlignHCenter);
    columnLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    columnLayout->addWidget(message);
    columnLayout->addWidget(retry, 0, Qt::AlignHCenter);

    auto *pageLayout = new QVBoxLayout(startupPage);
    pageLayout->addStretch();
    pageLayout->addWidget(column, 0, Qt::AlignHCenter);
    pageLayout->addStretch();

    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(startupPage);

    connect(retry, &QPushButton::clicked, this, [this] { _restore(); });
    connect(&state, &AppState::changed, this, &OndrelStartupApp::refresh);
    refresh();
    // Runs inside the constructor up to its first suspension, so the widgets that refresh()
    // touches must exist by now.
    _restore();
}

OndrelStartupApp::~OndrelStartupApp() = default;

OndrelUploaderApp *OndrelStartupApp::frame() const
{
    return uploaderApp;
}

QCoro::Task<void> OndrelStartupApp::_restore()
{
    // The widget may be destroyed while restore() is suspended. This guard lives in the coroutine
    // frame and turns null in that case, so after the await members are reached only once it has
    // been checked.
    const QPointer<OndrelStartupApp> self(this);
    AppState &appState = state;
    // On a retry, clearing the flag before the await hides the retry button, so a click cannot
    // start a second restore during the first.
    if (failed) {
        failed = false;
        refresh();
        Q_EMIT failedChanged();
    }
    try {
        co_await appState.restore();
    } catch (...) {
        // Straight to standard error: Qt's debug channel can be switched off by logging rules or sent to the
        // system journal, and this line is what a user reporting a failed start can copy.
        const QByteArray line = (QStringLiteral("Ondrel startup failed: ") + describeCurrentException()).toUtf8();
        std::fprintf(stderr, "%s\n", line.constData());
        std::fflush(stderr);
        if (self) {
            self->failed = true;
            self->refresh();
            Q_EMIT self->failedChanged();
        }
        co_return;
    }
    if (self) self->showFrame();
}

void OndrelStartupApp::refresh()
{
    // The state can still signal changes after the frame has taken over, but the labels used below
    // are deleted with the startup page.
    if (ready) return;
    const bool zh = state.zh();
    title->setTitle(tr2(zh, "Ondrel 上传", "Ondrel Upload"));
    spinner->setVisible(!failed);
    message->setText(
        failed ? tr2(zh, "启动未完成，请重试。", "Startup did not complete. Please retry.")
               : tr2(zh, "正在读取本机配置并恢复登录…", "Loading local settings and restoring your session…"));
    retry->setText(tr2(zh, "重试启动", "Retry startup"));
    retry->setVisible(failed);
}

void OndrelStartupApp::showFrame()
{
    // Set before the frame is built, so a state change from here on no longer reaches the startup
    // page.
    ready = true;
    uploaderApp = new OndrelUploaderApp(state, desktopScheme, this);
    stack->addWidget(uploaderApp);
    stack->setCurrentWidget(uploaderApp);
    startupPage->hide();
    startupPage->deleteLater();
    startupPage = nullptr;
    Q_EMIT readyChanged();
}

} // namespace ondrel
