#pragma once

#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "support/scripted_http_server.h"
#include "ui/system_color_scheme.h"

#include <QCoroFuture>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ondrel::testing {

// The desktop's dark/light preference, switched by the test.
class SwitchableColorScheme final : public ColorSchemeSource
{
public:
    bool prefersDark() const override { return dark; }
    void set(bool value)
    {
        dark = value;
        Q_EMIT changed();
    }

private:
    bool dark = false;
};

// A preference store whose first read waits until the test opens the gate, so the loading state can be seen.
class GatedPreferenceStore final : public PreferenceStore
{
public:
    GatedPreferenceStore() { gate.start(); }
    void release() { gate.finish(); }

    PreferenceValues stored;

protected:
    QCoro::Task<PreferenceValues> loadValues() override
    {
        const QFuture<void> opened = gate.future();
        co_await opened;
        co_return stored;
    }
    QCoro::Task<void> saveValues(PreferenceValues snapshot) override
    {
        stored = std::move(snapshot);
        co_return;
    }

private:
    QPromise<void> gate;
};

// What the process writes to standard error while this lives, for lines that bypass Qt's message handler.
class StderrCapture final
{
    Q_DISABLE_COPY_MOVE(StderrCapture)

public:
    StderrCapture()
    {
        if (!file.open()) return;
        std::fflush(stderr);
        saved = duplicate(2);
        redirect(file.handle(), 2);
    }
    ~StderrCapture()
    {
        if (saved < 0) return;
        std::fflush(stderr);
        redirect(saved, 2);
        close(saved);
    }

    QString text()
    {
        std::fflush(stderr);
        QFile written(file.fileName());
        if (!written.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(written.readAll());
    }

private:
#ifdef _WIN32
    static int duplicate(int fd)
    {
        return _dup(fd);
    }
    static void redirect(int from, int to)
    {
        _dup2(from, to);
    }
    static void close(int fd)
    {
        _close(fd);
    }
#else
    static int duplicate(int fd)
    {
        return ::dup(fd);
    }
    static void redirect(int from, int to)
    {
        ::dup2(from, to);
    }
    static void close(int fd)
    {
        ::close(fd);
    }
#endif

    QTemporaryFile file;
    int saved = -1;
};

// Stores of a state that never leaves the loopback: by default the service address is a closed local port, so the
// version gate ends unavailable.
inline std::unique_ptr<AppState> makeState(std::shared_ptr<PreferenceStore> prefs,
                                           QString service = QStringLiteral("http://127.0.0.1:9/ondrel"))
{
    return std::make_unique<AppState>(std::move(prefs), std::make_shared<MemorySecretStore>(), std::move(service));
}

// A loopback service whose version gate admits this client; everything else is answered 404.
class AdmittingService final
{
public:
    AdmittingService()
    {
        server.setFallback([](const RecordedRequest &request) {
            if (request.path.endsWith("/api/auth/uploader-version"))
                return ScriptedReply::json(200, R"({"minimum_version":"1.5.4"})");
            return ScriptedReply::json(404, R"({"detail":"Not Found"})");
        });
    }
    QString address() const { return server.baseUrl() + QStringLiteral("/ondrel"); }

private:
    ScriptedHttpServer server;
};

} // namespace ondrel::testing
