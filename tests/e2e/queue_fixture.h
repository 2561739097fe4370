#pragma once

// The application state against the development service: a signed-in collector, capture folders made on disk, and
// what the service stored and received, for the queue's end-to-end tests.
#include "capture_maker.h"
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "devservice/service_fixture.h"
#include "support/coro_wait.h"

#include <QCoroFuture>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <set>

namespace ondrel::testing {

inline QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

inline QCoro::Task<void> awaitFuture(QFuture<void> future)
{
    co_await future;
}

// One run of the client: its state on a store that outlives it, as a profile outlives a process.
struct ClientRun
{
    std::shared_ptr<MemoryPreferenceStore> prefs;
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<AppState> state;

    ClientRun(const QString &service, PreferenceValues stored, std::shared_ptr<MemorySecretStore> secretStore,
              AppStateOptions options = {})
        : prefs(std::make_shared<MemoryPreferenceStore>(std::move(stored))), secrets(std::move(secretStore)),
          state(std::make_unique<AppState>(prefs, secrets, service, std::move(options)))
    {
    }

    // Ends the run as closing the program does: running uploads stop, the requested saves are written.
    PreferenceValues end()
    {
        await(awaitFuture(state->shutdown()));
        state.reset();
        return prefs->stored;
    }
};

// Part bodies put for one file (presigned or direct), with the numbers of those the service acknowledged.
struct PartLog
{
    std::multiset<int> put;
    std::set<int> stored;
};

// From the `from`-th recorded request on.
inline std::map<qint64, PartLog> partLog(const dev::Recorder &recorder, std::size_t from = 0)
{
    static const QRegularExpression object(QStringLiteral("^/objects/\\d+/(\\d+)/(\\d+)$"));
    static const QRegularExpression direct(QStringLiteral("/api/collect/uploads/\\d+/files/(\\d+)/parts/(\\d+)$"));
    static const QRegularExpression ack(QStringLiteral("/api/collect/uploads/\\d+/files/(\\d+)/parts/(\\d+)/ack$"));
    std::map<qint64, PartLog> log;
    const std::vector<dev::RecordedRequest> requests = recorder.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const dev::RecordedRequest &r = requests[i];
        const QString path = qs(r.path);
        if (r.method == "PUT") {
            for (const QRegularExpression *pattern : {&object, &direct}) {
                const QRegularExpressionMatch m = pattern->match(path);
                if (!m.hasMatch()) continue;
                log[m.captured(1).toLongLong()].put.insert(m.captured(2).toInt());
                if (pattern == &direct && r.status == 200)
                    log[m.captured(1).toLongLong()].stored.insert(m.captured(2).toInt());
            }
        } else if (const QRegularExpressionMatch m = ack.match(path); m.hasMatch() && r.status == 200) {
            log[m.captured(1).toLongLong()].stored.insert(m.captured(2).toInt());
        }
    }
    return log;
}

inline int countRequests(const dev::Recorder &recorder, const std::string &method, const QString &pathPattern)
{
    const QRegularExpression pattern(pathPattern);
    int n = 0;
    for (const dev::RecordedRequest &r : recorder.matching(method, ""))
        if (pattern.match(qs(r.path)).hasMatch()) ++n;
    return n;
}

// Empty when every file of the job is stored on the service byte for byte; else what differs.
inline QString storedProblem(dev::DevService &service, const UploadJob &job)
{
    if (!job.uploadId) return QStringLiteral("job %1 has no upload").arg(job.id);
    for (const LocalAsset &file : job.files) {
        const auto stored = service.uploads().storedFile(*job.uploadId, file.filename.toStdString());
        if (!stored) return QStringLiteral("%1 not stored").arg(file.filename);
        if (dev::testing::readWholeFile(stored->string()) != dev::testing::readWholeFile(file.path.toStdString()))
            return QStringLiteral("%1 differs from its source").arg(file.filename);
    }
    return {};
}

} // namespace ondrel::testing
