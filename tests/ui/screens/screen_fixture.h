#pragma once

// Screens against the development service: an application state on an in-memory profile, signed in or not, the
// desktop services answered by the test, and capture folders made on disk.
#include "capture_maker.h"
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "devservice/service_fixture.h"
#include "support/coro_wait.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>
#include <optional>

namespace ondrel::testing {

// The browser opener, answered by the test.
class ScriptedUrlOpener final : public UrlOpener
{
public:
    QCoro::Task<bool> open(QString url) override
    {
        opened.append(url);
        co_return succeeds;
    }
    bool succeeds = true;
    QStringList opened;
};

// The folder chooser, answered by the test.
class ScriptedFolderChooser final : public FolderChooser
{
public:
    std::optional<QString> chooseFolder(QWidget *, const QString &) override
    {
        ++asked;
        return answer;
    }
    std::optional<QString> answer;
    int asked = 0;
};

class ScreenFixture final
{
public:
    explicit ScreenFixture(dev::ServiceOptions options = {})
        : running(std::make_unique<dev::testing::RunningService>(std::move(options))),
          base(QString::fromStdString(running->service().baseUrl())),
          prefs(std::make_shared<MemoryPreferenceStore>(PreferenceValues{})),
          secrets(std::make_shared<MemorySecretStore>()),
          state(std::make_unique<AppState>(prefs, secrets, base)), services{*state, notices, urls, folders}
    {
        await(state->restore());
    }
    ~ScreenFixture() { await(state->shutdown()); }
    ScreenFixture(const ScreenFixture &) = delete;
    ScreenFixture &operator=(const ScreenFixture &) = delete;

    // Signs a seeded account in ("collector", "orgadmin", "admin", "sysadmin") with the demo password.
    void signIn(const QString &username = QStringLiteral("collector"))
    {
        const std::optional<QString> problem =
            await(state->login(username, QString::fromLatin1(dev::testing::demoPassword)));
        if (problem) qFatal("sign-in failed: %s", qPrintable(*problem));
    }

    // A capture session folder of a kit ("stereo" or "quad") with the given video size, under a scratch folder.
    dev::MadeCapture capture(const char *kit, qint64 videoBytes = 200'000, QString serial = {})
    {
        return dev::makeCapture({scratch.path(), QString::fromLatin1(kit), videoBytes, std::move(serial)});
    }

    dev::DevService &service() { return running->service(); }
    AppState &appState() { return *state; }

    std::unique_ptr<dev::testing::RunningService> running;
    QString base;
    std::shared_ptr<MemoryPreferenceStore> prefs;
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<AppState> state;
    Notices notices;
    ScriptedUrlOpener urls;
    ScriptedFolderChooser folders;
    UiServices services;
    QTemporaryDir scratch;
};

} // namespace ondrel::testing
