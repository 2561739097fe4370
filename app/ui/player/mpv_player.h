#pragma once

#include "ui/player/video_player.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct mpv_handle;
struct mpv_event;
struct mpv_node;

namespace ondrel {

class MpvVideoSurface;

// One libmpv instance. Engine events are drained on the UI thread (the wakeup callback only posts there); an operation
// that needs the engine to finish something waits for the matching reply or event without blocking.
class MpvPlayer final : public VideoPlayer, public std::enable_shared_from_this<MpvPlayer>
{
    Q_OBJECT

public:
    // PlayerError when the engine cannot be made or refuses an option.
    explicit MpvPlayer(const PlayerOptions &options);
    ~MpvPlayer() override;

    void setEngineProperty(const QString &name, const QString &value) override;
    QString engineProperty(const QString &name) const override;
    QCoro::Task<> open(QString url, HttpHeaders headers) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> seek(std::chrono::milliseconds position) override;
    QCoro::Task<> setRate(double rate) override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> dispose() override;

    std::chrono::milliseconds position() const override { return at; }
    std::chrono::milliseconds duration() const override { return length; }
    bool completed() const override { return ended; }
    bool buffering() const override { return stalled; }
    QSize videoSize() const override { return picture; }

    // For the surface: the engine until the player is disposed, null afterwards.
    mpv_handle *engine() const { return handle; }
    // The surface that draws this player's picture from now on; an earlier one lets go of the engine first (the engine
    // draws into one place at a time).
    void attachSurface(MpvVideoSurface *surface);

private:
    using ReplyHandler = std::function<void(int error, const mpv_node *result)>;
    struct PendingLoad
    {
        std::shared_ptr<QPromise<void>> done;
        // The playlist entry loadfile made, once its reply has been seen.
        std::optional<std::int64_t> entry;
    };

    static void wakeup(void *player);
    void drainEvents();
    void handleEvent(const mpv_event &event);
    void handlePropertyChange(const mpv_event &event);
    void handleEndFile(const mpv_event &event);

    // Issues an asynchronous command or property write; `onReply` runs while events are drained. PlayerError when the
    // engine refuses it outright.
    void command(const QStringList &arguments, ReplyHandler onReply);
    QFuture<void> setPropertyAsync(const char *name, const QString &value);
    std::uint64_t newReplyId() { return nextReply++; }

    void setOption(const char *name, const QString &value);
    void setLavfWhitelist(const char *name, const QStringList &protocols);
    void checkProtocol(const QString &url) const;
    void setHeaders(const HttpHeaders &headers);
    void resetReports();
    void failLoad(const QString &text);
    void failAllWaiters(const QString &text);
    void finishSeeks();

    // Keeps a reported value and announces each change of it, until the player is disposed.
    template <typename T> void report(T &field, void (VideoPlayer::*changed)(T), std::type_identity_t<T> value)
    {
        if (value == field) return;
        field = value;
        if (!disposed()) Q_EMIT(this->*changed)(value);
    }

    bool disposed() const { return terminated != nullptr; }
    // The part of ending that must happen on the UI thread at once: the surface frees its drawing context, the engine
    // stops calling in, every waiter fails. Returns the engine to destroy.
    mpv_handle *detach();
    void startTermination(mpv_handle *engineToEnd);

    mpv_handle *handle = nullptr;
    QStringList allowedProtocols;
    QPointer<MpvVideoSurface> surface;
    std::atomic_bool drainPosted{false};
    bool draining = false;
    // A handle that dispose() took while events were being drained; it is destroyed once the drain has returned.
    mpv_handle *deferredTermination = nullptr;
    // Made when the player is disposed; finishes once the engine has ended.
    std::shared_ptr<QPromise<void>> terminated;
    std::optional<QFuture<void>> termination;

    std::uint64_t nextReply = 1;
    std::unordered_map<std::uint64_t, ReplyHandler> replies;
    std::optional<PendingLoad> load;
    std::vector<std::shared_ptr<QPromise<void>>> seeks;
    // The playlist entry the engine started last.
    std::optional<std::int64_t> currentEntry;

    std::chrono::milliseconds at{0};
    std::chrono::milliseconds length{0};
    bool ended = false;
    bool stalled = false;
    QSize picture;
};

} // namespace ondrel
