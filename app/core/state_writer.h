#pragma once

#include "core/state_codec.h"

#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ondrel {

class PreferenceStore;
class SecretStore;
class WorkerPools;

// Writes the state to the preference store and the token to protected storage, one write at a time. A save
// requested while another is being written waits, and is shared with every later request until it starts: its
// snapshot is taken when it starts, so it holds each requester's state or a newer one.
//
// Saves are refused until `acceptSaves`: a save before the stored state was read would overwrite it. The writer
// is shared-owned so that a write under way finishes even when its owner is gone.
class StateWriter final : public std::enable_shared_from_this<StateWriter>
{
public:
    using SnapshotSource = std::function<PrefsSnapshot()>;

    // The encoding of large queues runs on the workers' background pool.
    StateWriter(std::shared_ptr<PreferenceStore> prefs, std::shared_ptr<SecretStore> secrets,
                std::shared_ptr<WorkerPools> workers);
    StateWriter(const StateWriter &) = delete;
    StateWriter &operator=(const StateWriter &) = delete;

    void acceptSaves(SnapshotSource source);
    bool acceptsSaves() const { return accepting; }
    // Later saves are refused; those already requested are still written.
    void refuseSaves() { accepting = false; }
    // One last save holding the state as it is at this call (not when the writer gets to it), then every later save
    // is refused. Completes when it has been written; nothing when saves were refused already.
    QFuture<void> finalSave();
    // The owner is going: a requested save not yet started takes its snapshot now, and no later save is accepted.
    void detach();

    // Completes when a write holding the state of this call, or a newer one, has finished; rethrows its failure.
    // Throws StateError when saves are refused.
    QCoro::Task<void> persist();
    // Completes when the last requested save has been written.
    QFuture<void> chain() const { return lastRequested; }

    // What protected storage holds, as far as this run knows (unknown until a restore read it).
    void setStoredToken(std::optional<QString> token) { storedToken = std::move(token); }

private:
    struct QueuedSave
    {
        std::shared_ptr<QPromise<void>> done;
        std::optional<PrefsSnapshot> pinned;
    };

    // The save not started yet, made when there is none; it is shared by every request until the writer takes it.
    QueuedSave &requestSave();
    void startWriter();
    QCoro::Task<void> drain();

    std::shared_ptr<PreferenceStore> prefs;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<WorkerPools> workers;
    SnapshotSource source;
    bool accepting = false;
    std::optional<QueuedSave> queued;
    bool writerRunning = false;
    QFuture<void> lastRequested;
    std::optional<QString> storedToken;
};

} // namespace ondrel
