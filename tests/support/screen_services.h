#pragma once

// What the desktop gives a screen, stood in for: a browser and a folder chooser that do nothing, a light desktop
// theme, a navigator that shows pushed screens; and an application state signed in to a scripted service of its own.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "support/coro_wait.h"
#include "support/scripted_http_server.h"
#include "ui/system_color_scheme.h"
#include "ui/ui_services.h"

#include <QList>
#include <QSize>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>

namespace ondrel::testing {

class QuietUrlOpener final : public UrlOpener
{
public:
    QCoro::Task<bool> open(QString) override { co_return false; }
};

class NoFolderChooser final : public FolderChooser
{
public:
    std::optional<QString> chooseFolder(QWidget *, const QString &) override { return std::nullopt; }
};

class LightDesktop final : public ColorSchemeSource
{
public:
    bool prefersDark() const override { return false; }
};

// Shows pushed screens at a size the test picks and deletes removed ones later, like the frame.
class RecordingNavigator final : public ScreenNavigator
{
public:
    void push(QWidget *screen) override
    {
        pushed.append(screen);
        screen->resize(size);
        screen->show();
    }
    void remove(QWidget *screen) override
    {
        if (!pushed.removeOne(screen)) return;
        removed.append(screen);
        screen->hide();
        screen->deleteLater();
    }

    QSize size{1100, 720};
    QList<QWidget *> pushed;
    QList<QWidget *> removed;
};

// Admits this client and signs anybody in, each sign-in with a token of its own.
class SigningService final
{
public:
    SigningService()
    {
        server.setFallback([this](const RecordedRequest &request) {
            if (request.path.endsWith("/api/auth/uploader-version"))
                return ScriptedReply::json(200, R"({"minimum_version":"1.5.4"})");
            if (request.path.endsWith("/api/auth/login/password")) {
                const QByteArray token = "token-" + QByteArray::number(++signIns);
                return ScriptedReply::json(200, R"({"access_token":")" + token +
                                                    R"(","user":{"username":"collector","role":"collector"}})");
            }
            return ScriptedReply::json(404, R"({"detail":"Not Found"})");
        });
    }
    QString address() const { return server.baseUrl() + QStringLiteral("/ondrel"); }

private:
    std::atomic<int> signIns{0};
    ScriptedHttpServer server;
};

// An application state on an in-memory profile, signed in to a SigningService, and what a screen on it is given,
// with the test's players. Members are declared in the order their lifetimes need.
template <typename Backend> class SignedInScreen
{
public:
    SignedInScreen()
        : state(std::make_unique<AppState>(std::make_shared<MemoryPreferenceStore>(PreferenceValues{}),
                                           std::make_shared<MemorySecretStore>(), service.address())),
          services{*state, notices, urls, folders, &navigator, &players, &guards}
    {
        await(state->restore());
        signIn();
    }
    SignedInScreen(const SignedInScreen &) = delete;
    SignedInScreen &operator=(const SignedInScreen &) = delete;

    void signIn()
    {
        const std::optional<QString> problem = await(state->login(QStringLiteral("collector"), QStringLiteral("pw")));
        if (problem) qFatal("sign-in failed: %s", qPrintable(*problem));
    }

    SigningService service;
    std::unique_ptr<AppState> state;
    Notices notices;
    QuietUrlOpener urls;
    NoFolderChooser folders;
    RecordingNavigator navigator;
    Backend players;
    ExitGuards guards;
    UiServices services;

protected:
    ~SignedInScreen() = default;
};

} // namespace ondrel::testing
