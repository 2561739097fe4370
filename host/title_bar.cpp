#include "title_bar.h"

#include <QCoreApplication>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>

#include <dwmapi.h>
#endif

namespace ondrel {

TitleBarTheme::TitleBarTheme(QWidget &topLevel) : QObject(&topLevel), window(topLevel)
{
#ifdef _WIN32
    apply();
    QCoreApplication::instance()->installNativeEventFilter(this);
#endif
}

TitleBarTheme::~TitleBarTheme()
{
#ifdef _WIN32
    if (auto *app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
#endif
}

bool TitleBarTheme::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    Q_UNUSED(result)
#ifdef _WIN32
    if (eventType != "windows_generic_MSG") return false;
    const auto *msg = static_cast<const MSG *>(message);
    // internalWinId(), not winId(): this sees the messages of the window's own creation, and winId() would start
    // that creation again from inside it.
    if (msg->hwnd != reinterpret_cast<HWND>(window.internalWinId())) return false;
    const bool colourSetChanged = msg->message == WM_SETTINGCHANGE && msg->lParam != 0 &&
                                  lstrcmpW(reinterpret_cast<LPCWSTR>(msg->lParam), L"ImmersiveColorSet") == 0;
    if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED || colourSetChanged) apply();
#else
    Q_UNUSED(eventType)
    Q_UNUSED(message)
#endif
    return false;
}

void TitleBarTheme::apply()
{
#ifdef _WIN32
    DWORD appsUseLightTheme = 1;
    DWORD size = sizeof(appsUseLightTheme);
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &appsUseLightTheme, &size);
    if (status != ERROR_SUCCESS) return; // unreadable: keep the system default
    const BOOL dark = appsUseLightTheme == 0 ? TRUE : FALSE;
    const auto hwnd = reinterpret_cast<HWND>(window.winId());
    // 20 is DWMWA_USE_IMMERSIVE_DARK_MODE; Windows 10 before 20H1 knew it as 19.
    if (FAILED(DwmSetWindowAttribute(hwnd, 20, &dark, sizeof(dark))))
        DwmSetWindowAttribute(hwnd, 19, &dark, sizeof(dark));
#endif
}

} // namespace ondrel
