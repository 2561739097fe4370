#include "core/state_writer.h"

#include "core/detached_task.h"
#include "core/errors.h"
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/workers.h"

namespace ondrel {
namespace {

const QString tokenKey = QStringLiteral("token");

QFuture<void> settledFuture()
{
    QPromise<void> settled;
    settled.start();
    settled.finish();
    return settled.future();
}

} // namespace

StateWriter::StateWriter(std::shared_ptr<PreferenceStore> preferenceStore, std::shared_ptr<SecretStore> secretStore,
                         std::shared_ptr<WorkerPools> workerPools)
    : prefs(std::move(preferenceStore)), secrets(std::move(secretStore)), workers(std::move(workerPools)),
      lastRequested(settledFuture())
{
}

void StateWriter::acceptSaves(SnapshotSource snapshotSource)
{
    source = std::move(snapshotSource);
    accepting = true;
}

void StateWriter::detach()
{
    if (queued && !queued->pinned && source) queued->pinned = source();
    source = nullptr;
    accepting = false;
}

StateWriter::QueuedSave &StateWriter::requestSave()
{
    if (!queued) {
        auto done = std::make_shared<QPromise<void>>();
        done->start();
        lastRequested = done->future();
        queued = QueuedSave{std::move(done), std::nullopt};
    }
    return *queued;
}

void StateWriter::startWriter()
{
    if (!writerRunning) startDetached(drain(), QStringLiteral("saving the settings"));
}

QFuture<void> StateWriter::finalSave()
{
    if (!accepting) return lastRequested;
    QueuedSave &save = requestSave();
    if (!save.pinned) save.pinned = source();
    accepting = false;
    startWriter();
    return lastRequested;
}

QCoro::Task<void> StateWriter::persist()
{
    if (!accepting) throw StateError(QStringLiteral("saves are refused until the stored state has been read"));
    const QFuture<void> written = requestSave().done->future();
    startWriter();
    co_await written;
}

QCoro::Task<void> StateWriter::drain()
{
    // The writer outlives its owner while a write is under way; the stores live as long as the writer.
    const std::shared_ptr<StateWriter> self = shared_from_this();
    writerRunning = true;
    while (queued) {
        QueuedSave save = std::move(*queued);
        queued.reset();
        std::exception_ptr failure;
        try {
            PrefsSnapshot snapshot = save.pinned ? std::move(*save.pinned) : source();
            const QString token = snapshot.token;
            // Encoding a large queue takes long; it runs on a worker with the snapshot's own copies.
            QCoro::Task<std::vector<PreferenceChange>> encoding =
                runWorker(workers->background(), {}, {},
                          [snapshot = std::move(snapshot)](WorkerControl &) { return encodeSnapshot(snapshot); });
            std::vector<PreferenceChange> values = co_await std::move(encoding);
            // A cleared token leaves protected storage before the store says it is gone: should the removal fail,
            // nothing is committed, and no later start can read a token that a sign-out or a service change
            // cleared.
            const bool tokenChanged = storedToken != token;
            if (tokenChanged && token.isEmpty()) {
                co_await secrets->remove(tokenKey);
                storedToken = token;
            }
            co_await prefs->commit(std::move(values));
            // Writing the keychain on every progress step would be slow; only a changed token is written.
            if (tokenChanged && !token.isEmpty()) {
                co_await secrets->write(tokenKey, token);
                storedToken = token;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) save.done->setException(failure);
        save.done->finish();
    }
    writerRunning = false;
}

} // namespace ondrel
