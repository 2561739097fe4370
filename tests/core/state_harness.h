#pragma once

#include "core/prefs.h"
#include "core/queue_controller.h"
#include "core/secrets.h"
#include "core/state.h"
#include "support/coro_wait.h"
#include "support/scripted_http_server.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace ondrel::testing {

// A loopback stand-in for the service that answers by path. A path may be held: its next request waits on the
// server's thread until the test releases it, so the test can act while the client waits, without timing.
class FakeService final
{
public:
    static constexpr const char *versionPath = "/api/auth/uploader-version";

    FakeService()
    {
        setVersion("1.5.0");
        server.setFallback([this](const RecordedRequest &request) { return answer(request); });
    }
    ~FakeService()
    {
        const std::lock_guard lock(mutex);
        closing = true;
        wake.notify_all();
    }
    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    QString address() const { return server.baseUrl(); }

    void route(const QByteArray &path, ScriptedReply reply)
    {
        const std::lock_guard lock(mutex);
        routes.insert(path, std::move(reply));
    }
    void routeJson(const QByteArray &path, int status, const nlohmann::ordered_json &body)
    {
        route(path, ScriptedReply::json(status, QByteArray::fromStdString(body.dump())));
    }
    void setVersion(const char *minimum) { routeJson(versionPath, 200, {{"minimum_version", minimum}}); }

    // The next request of `path` waits until release(path).
    void hold(const QByteArray &path)
    {
        const std::lock_guard lock(mutex);
        holds.insert(path);
    }
    bool isWaiting(const QByteArray &path) const
    {
        const std::lock_guard lock(mutex);
        return waiting.contains(path);
    }
    void release(const QByteArray &path)
    {
        const std::lock_guard lock(mutex);
        holds.remove(path);
        waiting.remove(path);
        wake.notify_all();
    }

    QList<RecordedRequest> requestsTo(const QByteArray &path) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &request : server.requests())
            if (request.path == path) found.append(request);
        return found;
    }
    int countOf(const QByteArray &path) const { return static_cast<int>(requestsTo(path).size()); }
    int requestCount() const { return server.requestCount(); }

private:
    ScriptedReply answer(const RecordedRequest &request)
    {
        std::unique_lock lock(mutex);
        if (holds.contains(request.path)) {
            holds.remove(request.path);
            waiting.insert(request.path);
            wake.wait(lock, [&] { return !waiting.contains(request.path) || closing; });
        }
        const auto it = routes.constFind(request.path);
        if (it != routes.constEnd()) return *it;
        return ScriptedReply::json(404, R"({"detail":"not found"})");
    }

    // Standard ones rather than Qt's: ThreadSanitizer cannot see a QWaitCondition release its mutex.
    mutable std::mutex mutex;
    std::condition_variable wake;
    QHash<QByteArray, ScriptedReply> routes;
    QSet<QByteArray> holds;
    QSet<QByteArray> waiting;
    bool closing = false;
    // Last: stopped first, while what its thread reads is still there.
    ScriptedHttpServer server;
};

// An AppState on a FakeService, with memory stores and a clock the test sets.
struct StateHarness
{
    FakeService service;
    std::shared_ptr<MemoryPreferenceStore> prefs;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    QDateTime clock = QDateTime(QDate(2024, 5, 1), QTime(8, 0), QTimeZone::utc());
    std::unique_ptr<AppState> state;

    explicit StateHarness(PreferenceValues initial = {})
        : prefs(std::make_shared<MemoryPreferenceStore>(std::move(initial)))
    {
        AppStateOptions options;
        options.now = [this] { return clock; };
        state = std::make_unique<AppState>(prefs, secrets, service.address(), options);
    }
    StateHarness(const StateHarness &) = delete;
    StateHarness &operator=(const StateHarness &) = delete;

    // A token kept in protected storage by an earlier run.
    StateHarness &keepToken(const QString &token)
    {
        secrets->entries.insert(QStringLiteral("token"), token);
        return *this;
    }
    void restore() { await(state->restore()); }
    // The state's queue, for playing the upload engine's part (a job that runs).
    QueueController &queue() const { return *state->findChild<QueueController *>(); }
    void settleSaves() const
    {
        await([](QFuture<void> chain) -> QCoro::Task<void> { co_await chain; }(state->persistChain()));
    }
};

} // namespace ondrel::testing
