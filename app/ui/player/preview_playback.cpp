/*
 * Plays one segment of the session at a time with one player per channel; the lowest key leads and
 * the others are moved to its position. _openPart() releases the old players, prepares new ones,
 * opens their streams together, waits for a picture in each and only then follows the leader and
 * starts playing. Coroutines can resume after their reason is gone, so each open and the close
 * raise `generation`, and resumed code checks its own number and a QPointer to the core. Player
 * connections hang on `subscriptions`; replacing that object cuts them together. changed()
 * announces new state.
 */
#include "ui/player/preview_playback.h"

#include "core/bilingual.h"
#include "core/detached_task.h"
#include "preview/encrypted_preview_session.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QPromise>
#include <QRegularExpression>
#include <QWidget>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

namespace ondrel {

using namespace std::chrono_literals;

// One open channel. Running coroutines and timer callbacks share the player, so it can outlive its
// entry in `open`.
struct PreviewPlayback::Channel
{
    std::shared_ptr<VideoPlayer> player;
    // Placed in a tile by the screen; deleted here when the player is released.
    QPointer<QWidget> surface;
};

namespace {

constexpr std::chrono::milliseconds followerTolerance{350};
// A player has to advance by more than this to count as moving after an engine message.
constexpr std::chrono::milliseconds progressThreshold{100};
constexpr qsizetype detailLimit = 240;

// Set on every player in this order before it opens anything.
constexpr std::pair<const char *, const char *> engineSettings[] = {
    {"cache-on-disk", "no"},   {"demuxer-max-back-bytes", "0"}, {"save-position-on-quit", "no"},
    {"resume-playback", "no"}, {"network-timeout", "30"},
};

// Failures of tasks whose outcome the core does not wait for (their own handlers already turned them into texts, or
// they do not matter, like readying the next segment).
void ignoreFailure(const QString &, std::exception_ptr) {}

// The first link of the release chain: the first release then has nothing earlier to wait for.
QFuture<void> finishedFuture()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

using Operation = std::function<QCoro::Task<>()>;

// Starts every operation at once, waits for all of them, then rethrows the first failure (also one thrown while
// starting).
QCoro::Task<> together(std::vector<Operation> operations)
{
    std::exception_ptr first;
    std::vector<QCoro::Task<>> running;
    running.reserve(operations.size());
    for (const Operation &start : operations) {
        try {
            // An operation may throw before it yields a task; the remaining ones are started all
            // the same.
            running.push_back(start());
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    for (QCoro::Task<> &task : running) {
        try {
            // Every task is awaited even after a failure, so none is still working on a player
            // when the caller goes on to release it. Of several errors only the first is passed
            // on.
            co_await task;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

QCoro::Task<> onEvery(const std::vector<std::shared_ptr<VideoPlayer>> &players,
                      const std::function<QCoro::Task<>(VideoPlayer &)> &operation)
{
    std::vector<Operation> operations;
    operations.reserve(players.size());
    // Each operation captures its player and its own copy of the callback, and together() keeps
    // them until the work has ended. The references passed in therefore need not outlast this
    // call.
    for (const auto &player : players)
        operations.push_back([player, operation] { return operation(*player); });
    return together(std::move(operations));
}

// True once the player reports a picture width; false when the limit passed or `scope` was deleted (the segment's
// players were released, so nobody waits for the picture any more).
QCoro::Task<bool> waitForPicture(std::shared_ptr<VideoPlayer> player, QObject *scope, std::chrono::milliseconds limit)
{
    // The size may be known already, in which case no further signal need come.
    if (player->videoSize().width() > 0) co_return true;
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    const QFuture<bool> outcome = promise->future();
    // The picture, the deadline and the deleted scope can each call this; the first answer counts
    // and later ones are ignored.
    const auto settle = [promise](bool got) {
        if (promise->future().isFinished()) return;
        promise->addResult(got);
        promise->finish();
    };
    // Lives in the coroutine's frame and is the context of all three connections, so they end
    // together with the wait.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [settle] { settle(false); });
    QObject::connect(player.get(), &VideoPlayer::videoSizeChanged, &deadline, [settle](QSize size) {
        if (size.width() > 0) settle(true);
    });
    QObject::connect(scope, &QObject::destroyed, &deadline, [settle] { settle(false); });
    deadline.start(limit);
    co_await outcome;
    co_return outcome.resultCount() > 0 && outcome.result();
}

QCoro::Task<> disposeAll(const std::vector<std::shared_ptr<VideoPlayer>> &players)
{
    return onEvery(players, [](VideoPlayer &player) { return player.dispose(); });
}

// Cancels the subscriptions, then disposes the players (all at once), then waits for the earlier releases; the
// outcome is only that it finished. Touches nothing of the core, which may be gone meanwhile.
QCoro::Task<> release(std::unique_ptr<QObject> subscriptions, std::vector<std::shared_ptr<VideoPlayer>> players,
                      std::vector<QPointer<QWidget>> surfaces, QFuture<void> earlier, QPromise<void> done)
{
    // First, so that no report from a player being disposed reaches the core. Deleting this object
    // also ends a waitForPicture() that uses it as scope.
    subscriptions.reset();
    // Surfaces go before their players. The pointer is null if a surface was already deleted with
    // its tile, and deleting null does nothing.
    for (const QPointer<QWidget> &surface : surfaces)
        delete surface.data();
    try {
        QCoro::Task<> disposing = disposeAll(players);
        co_await disposing;
    } catch (...) {
        // A player that failed to end is gone from the core all the same.
    }
    try {
        co_await earlier;
    } catch (...) {
    }
    // Reached after failures too; otherwise the next _openPart() would wait for this release for
    // ever.
    done.finish();
}

QCoro::Task<> nextTurnOfTheEventLoop()
{
    co_await QCoro::sleepFor(0ms);
}

} // namespace

PreviewPlayback::PreviewPlayback(std::shared_ptr<VideoPreviewSession> session, PlayerBackend &players,
                                 std::function<bool()> chinese, QObject *parent)
    : QObject(parent), previewSession(std::move(session)), backend(players), isChinese(std::move(chinese)),
      subscriptions(std::make_unique<QObject>()), releaseChain(finishedFuture())
{
}

PreviewPlayback::~PreviewPlayback()
{
    // Normally closed before this; otherwise nothing of the players may outlive the core, and the session ends.
    isClosed = true;
    ++generation;
    subscriptions.reset();
    for (auto &[key, timer] : stallTimers)
        delete timer.data();
    stallTimers.clear();
    std::vector<std::shared_ptr<VideoPlayer>> left;
    for (auto &[key, channel] : open) {
        // The surface goes first; `left` keeps the player alive until the detached disposal, which
        // uses nothing of the core.
        delete channel->surface.data();
        left.push_back(channel->player);
    }
    open.clear();
    if (!left.empty()) startDetached(disposeAll(left), QStringLiteral("releasing the preview players"), ignoreFailure);
    // A close that has started has already told the session to close.
    if (!closing.started()) previewSession->close();
}

// While this is off, the leader's reports, the stall checks and _fail() do nothing. The players
// themselves are not paused by it.
void PreviewPlayback::setShown(bool on)
{
    shown = on;
}

// Awaited between creating the surfaces and opening the streams; without it, one turn of the event
// loop is used.
void PreviewPlayback::setFrameWait(std::function<QCoro::Task<>()> waitForNextFrame)
{
    frameWait = std::move(waitForNextFrame);
}

int PreviewPlayback::segmentCount() const
{
    return static_cast<int>(previewSession->segments().size());
}

QWidget *PreviewPlayback::surface(int key) const
{
    const auto it = open.find(key);
    return it == open.end() ? nullptr : it->second->surface.data();
}

bool PreviewPlayback::hasPlayer(int key) const
{
    return open.find(key) != open.end();
}

double PreviewPlayback::_videoAspectRatio(int key) const
{
    const auto it = open.find(key);
    // 4:3 stands in until a player exists and knows its size, which also keeps a height of 0 out
    // of the division.
    if (it == open.end()) return 4.0 / 3.0;
    const QSize size = it->second->player->videoSize();
    if (size.width() < 1 || size.height() < 1) return 4.0 / 3.0;
    return static_cast<double>(size.width()) / size.height();
}

std::optional<double> PreviewPlayback::_sensorPosition() const
{
    // Seconds from the start of the first segment: earlier durations of 60,000 and 60,000 ms plus
    // a position of 5,000 ms give 125.0. A duration is known only once its segment has been
    // opened, so after a jump past an unopened one there is no answer.
    qint64 total = 0;
    for (int index = 0; index < part; ++index) {
        const auto it = durations.constFind(index);
        if (it == durations.constEnd()) return std::nullopt;
        total += it->count();
    }
    return static_cast<double>(total + leaderPosition.count()) / 1000.0;
}

QString PreviewPlayback::redact(const QString &text, const QString &authorization)
{
    static const QRegularExpression url(QStringLiteral(R"(https?://[^\s]+)"));
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QString cleaned = text;
    // The pattern runs to the next white space, so path and query disappear with the host.
    cleaned.replace(url, QStringLiteral("[local stream]"));
    // The full header value goes before the bare token; in the other order the scheme word would
    // stay behind in the text.
    if (!authorization.isEmpty()) cleaned.replace(authorization, QStringLiteral("[redacted]"));
    // The token alone is the secret too: an engine message may quote it without its scheme.
    static const QLatin1String scheme("Bearer ");
    if (authorization.startsWith(scheme) && authorization.size() > scheme.size())
        cleaned.replace(authorization.mid(scheme.size()), QStringLiteral("[redacted]"));
    // A run of line breaks becomes a single space, so the detail fits on one line of a failure
    // text.
    cleaned.replace(lineBreaks, QStringLiteral(" "));
    return cleaned.trimmed();
}

QString PreviewPlayback::text(const char *zh, const char *en) const
{
    // Without a language callback the text is Chinese.
    return tr2(!isChinese || isChinese(), zh, en);
}

QString PreviewPlayback::channelName(int key) const
{
    // The displayed number runs against the key: key 1 is Channel 2 and key 2 is Channel 1.
    return text("通道", "Channel") + QLatin1Char(' ') + QString::number(3 - key);
}

QString PreviewPlayback::cannotPlay(int key, const QString &detail) const
{
    return channelName(key) + QLatin1Char(' ') + text("无法播放", "cannot play") + QStringLiteral(": ") +
           (detail.isEmpty() ? text("视频解码失败", "Video decoder failed") : detail.left(detailLimit));
}

QString PreviewPlayback::authorization() const
{
    const auto *encrypted = dynamic_cast<const EncryptedPreviewSession *>(previewSession.get());
    // Empty for a session that is not encrypted; redact() then has only URLs and line breaks to
    // replace.
    return encrypted ? encrypted->authorization() : QString();
}

// A copy, so that a coroutine can keep working on these players while `open` is emptied or
// refilled.
std::vector<std::shared_ptr<VideoPlayer>> PreviewPlayback::players() const
{
    std::vector<std::shared_ptr<VideoPlayer>> all;
    all.reserve(open.size());
    for (const auto &[key, channel] : open)
        all.push_back(channel->player);
    return all;
}

QCoro::Task<> PreviewPlayback::_openPart(int index, bool autoplay)
{
    if (isClosed || index < 0 || index >= segmentCount()) co_return;
    // Raised before anything else: an open still under way finds itself outdated at its next check
    // and gives up.
    const int g = ++generation;
    const PreviewSegment segment = previewSession->segments().at(index);
    isOpening = true;
    ready = 0;
    channels = static_cast<int>(segment.channels.size());
    isPlaying = false;
    failureText.reset();
    part = index;
    leaderPosition = 0ms;
    leaderDuration = 0ms;
    Q_EMIT changed();

    // Taken before the first co_await. After each one `self` has to be tested first, because
    // isCurrent() is a member and the core may have been deleted.
    const QPointer<PreviewPlayback> self(this);
    const std::shared_ptr<VideoPreviewSession> session = previewSession;
    auto *const encrypted = dynamic_cast<EncryptedPreviewSession *>(session.get());
    bool failed = false;
    try {
        // Returns only when this release and the earlier ones have finished, so the new players
        // start after the old ones are gone.
        QCoro::Task<> releasing = _disposePlayers();
        co_await releasing;
        if (!self || !isCurrent(g)) co_return;

        backend.initialise();
        // QMap keys come sorted.
        const QList<int> keys = segment.channels.keys();
        if (keys.isEmpty()) throw PlayerError(QStringLiteral("The segment has no channel"));
        // The lowest key leads: clock, duration and end of the segment come from this player
        // alone.
        leader = keys.first();

        if (encrypted) {
            const QMap<int, QString> files = segment.channels;
            // Connected only now, because _disposePlayers() has just replaced `subscriptions`; a
            // connection made earlier would be cut with the old object.
            connect(encrypted, &EncryptedPreviewSession::failures, subscriptions.get(),
                    [this, files, g](const PreviewReadFailure &failure) { onReadFailure(failure, files, g); });
        }

        PlayerOptions options;
        // An encrypted segment is read over HTTP with an authorization header, a plain one
        // directly as a file.
        options.allowedProtocols = encrypted ? QStringList{QStringLiteral("http"), QStringLiteral("tcp")}
                                             : QStringList{QStringLiteral("file")};
        for (const int key : keys) {
            if (!isCurrent(g)) co_return;
            const std::shared_ptr<VideoPlayer> player = backend.createPlayer(options);
            // Stored before anything else can fail, so that a failed segment releases it too.
            Channel &channel = *open.insert_or_assign(key, std::make_unique<Channel>()).first->second;
            channel.player = player;
            channel.surface = backend.createSurface(player);
            for (const auto &[name, value] : engineSettings) {
                // The setting is read back, not assumed: an engine that does not take it fails the
                // whole segment before any stream is opened.
                player->setEngineProperty(QString::fromLatin1(name), QString::fromLatin1(value));
                // The decrypted video must never reach the disk.
                if (name == std::string_view("cache-on-disk") &&
                    player->engineProperty(QStringLiteral("cache-on-disk")) != QStringLiteral("no"))
                    throw PlayerError(QStringLiteral("Memory-only playback is unavailable"));
            }
            // The channels play without sound. The rate is set on each new player so that the
            // user's choice carries over from segment to segment.
            QCoro::Task<> muting = player->setVolume(0);
            co_await muting;
            QCoro::Task<> pacing = player->setRate(playbackRate);
            co_await pacing;
            if (!self || !isCurrent(g)) co_return;

            // A shared pointer captured in a connection on the player's own signal would keep the
            // player alive for as long as the connection stands.
            const std::weak_ptr<VideoPlayer> weak = player;
            connect(player.get(), &VideoPlayer::errorMessage, subscriptions.get(),
                    [this, key, weak, g](const QString &message) {
                        if (const auto alive = weak.lock()) _onDecoderMessage(key, alive, message, g);
                    });
            connect(player.get(), &VideoPlayer::bufferingChanged, subscriptions.get(), [this, key, g](bool on) {
                // `buffering` holds the channels that are waiting for data; while it is not empty,
                // onLeaderPosition() starts no synchronisation.
                if (!isCurrent(g)) return;
                if (on)
                    buffering.insert(key);
                else
                    buffering.remove(key);
                Q_EMIT changed();
            });
        }

        if (!self || !isCurrent(g)) co_return;
        Q_EMIT changed();
        // changed() has just announced the surfaces; this wait gives the screen time to place them
        // before the streams open.
        QCoro::Task<> drawn = frameWait ? frameWait() : nextTurnOfTheEventLoop();
        co_await drawn;

        if (!self || !isCurrent(g)) co_return;
        HttpHeaders headers;
        if (encrypted) headers.append({QByteArrayLiteral("Authorization"), encrypted->authorization().toUtf8()});
        std::vector<Operation> opening;
        for (const int key : keys) {
            const std::shared_ptr<VideoPlayer> player = open.at(key)->player;
            const QString url = session->url(segment.channels.value(key));
            opening.push_back([player, url, headers] { return player->open(url, headers); });
        }
        // The streams open side by side, and one that fails makes the whole segment fail.
        QCoro::Task<> loading = together(std::move(opening));
        co_await loading;

        if (!self || !isCurrent(g)) co_return;
        std::vector<Operation> pictures;
        for (const auto &player : players())
            pictures.push_back([this, player, g] { return awaitPicture(player, g); });
        QCoro::Task<> showing = together(std::move(pictures));
        co_await showing;

        if (!self || !isCurrent(g)) co_return;
        // The leader is followed only from here on, so its reports during loading do not move the
        // clock.
        const std::shared_ptr<VideoPlayer> leading = open.at(leader)->player;
        connect(leading.get(), &VideoPlayer::durationChanged, subscriptions.get(), [this, index](Milliseconds length) {
            if (!shown || isClosed) return;
            leaderDuration = length;
            durations[index] = length;
            Q_EMIT changed();
        });
        connect(leading.get(), &VideoPlayer::positionChanged, subscriptions.get(),
                [this](Milliseconds at) { onLeaderPosition(at); });
        // Queued: the next segment's open releases this player, which must not happen inside its own report.
        connect(
            leading.get(), &VideoPlayer::completedChanged, subscriptions.get(),
            [this](bool ended) {
                if (ended) onLeaderCompleted();
            },
            Qt::QueuedConnection);

        // Must be cleared before _setPlaying(), which returns at once while a segment is opening.
        isOpening = false;
        // Read directly, since the duration may have been reported before the connection above
        // existed.
        leaderDuration = leading->duration();
        durations[index] = leaderDuration;
        Q_EMIT changed();

        if (autoplay) {
            QCoro::Task<> starting = _setPlaying(true);
            co_await starting;
            if (!self || !isCurrent(g)) co_return;
        }
        if (index + 1 < segmentCount()) {
            // Readies the next segment while this one plays; if that fails, opening it later says so.
            try {
                // ignoreFailure covers the running task; the try covers a throw from the call
                // itself.
                startDetached(session->prepare(index + 1), QStringLiteral("readying the next segment"), ignoreFailure);
            } catch (...) {
            }
        }
    } catch (...) {
        // co_await is not allowed inside a catch block, so the failure is only noted here and
        // dealt with below.
        failed = true;
    }
    if (!failed || !self || !isCurrent(g)) co_return;
    isOpening = false;
    failureText = text("无法播放此分段，请检查文件是否完整", "Unable to play this segment. Check source files.");
    Q_EMIT changed();
    // The players of a failed segment are released as well. The generation stays the same, and the
    // failure text remains until the next open.
    QCoro::Task<> releasing = _disposePlayers();
    co_await releasing;
}

QCoro::Task<> PreviewPlayback::awaitPicture(std::shared_ptr<VideoPlayer> player, int openedAs)
{
    const QPointer<PreviewPlayback> self(this);
    // With `subscriptions` as scope, releasing the players ends this wait at once instead of at
    // the time limit.
    QCoro::Task<bool> waiting = waitForPicture(player, subscriptions.get(), limits.picture);
    const bool shows = co_await waiting;
    // An outdated open ends quietly; only a missing picture in the current one counts as a failure
    // and reaches _openPart() through together().
    if (!self || !isCurrent(openedAs)) co_return;
    if (!shows) throw TimeoutError(QStringLiteral("No picture in time"));
    ++ready;
    Q_EMIT changed();
}

void PreviewPlayback::onLeaderPosition(Milliseconds at)
{
    // During a seek the players may still report the old place, which would make the slider jump
    // back.
    if (!shown || isClosed || isSeeking) return;
    leaderPosition = at;
    Q_EMIT changed();
    // The timer is invalid until the first synchronisation, so that one need not wait for the
    // spacing.
    const bool spaced = !sinceLastSync.isValid() || sinceLastSync.elapsed() > limits.syncSpacing.count();
    if (isPlaying && !isOpening && buffering.isEmpty() && !syncing && spaced)
        startDetached(_syncFollowers(at), QStringLiteral("synchronising the preview channels"), ignoreFailure);
}

void PreviewPlayback::onLeaderCompleted()
{
    if (isClosed || isOpening) return;
    // With three segments, the end of part 0 or 1 opens the next one in continuous mode; the end
    // of part 2 stops.
    if (isContinuous && part + 1 < segmentCount())
        startDetached(_openPart(part + 1, true), QStringLiteral("opening the next segment"), ignoreFailure);
    else
        startDetached(_setPlaying(false), QStringLiteral("stopping at the end"), ignoreFailure);
}

QCoro::Task<> PreviewPlayback::_syncFollowers(Milliseconds leaderAt)
{
    if (syncing || isClosed) co_return;
    const int g = generation;
    // Keeps position reports that arrive during the seeks from starting a second round. It has to
    // be cleared on each way out, hence the `break` below instead of a return.
    syncing = true;
    sinceLastSync.start();
    const QPointer<PreviewPlayback> self(this);
    std::vector<std::pair<int, std::shared_ptr<VideoPlayer>>> followers;
    // Copied, because `open` may be emptied while a seek is awaited.
    for (const auto &[key, channel] : open)
        if (key != leader) followers.emplace_back(key, channel->player);
    try {
        for (const auto &[key, player] : followers) {
            if (!self || !isCurrent(g)) break;
            if (player->buffering()) continue;
            // Followers are only ever moved, never sped up or slowed down.
            const Milliseconds drift = player->position() - leaderAt;
            // With the leader at 10,000 ms, a follower at 9,600 is 400 off and is moved; one at
            // 10,300 is 300 off and is left alone, which avoids a visible jump.
            if (std::abs(drift.count()) > followerTolerance.count()) {
                QCoro::Task<> moving = player->seek(leaderAt);
                co_await moving;
            }
        }
    } catch (...) {
        // The next synchronisation tries again.
    }
    if (self) syncing = false;
}

void PreviewPlayback::onReadFailure(const PreviewReadFailure &failure, const QMap<int, QString> &files, int openedAs)
{
    if (generation != openedAs || isClosed) return;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        // The session reports a file, and the segment's map turns it into a channel. A file that
        // does not belong to this segment is ignored.
        if (it.value() != failure.file) continue;
        QString reason;
        if (failure.code == QStringLiteral("authentication_failed"))
            reason = text("加密数据认证失败，文件可能损坏或任务密钥不匹配",
                          "Encrypted block authentication failed. Check data integrity and the task key.");
        else if (failure.code == QStringLiteral("source_changed"))
            reason = text("预览期间源文件发生变化或已截断", "Source changed or was truncated during preview.");
        else
            reason = text("无法读取源文件，请重新选择目录授权",
                          "Cannot read source. Choose the folder again to grant access.");
        _fail(channelName(it.key()) + QStringLiteral(": ") + reason);
        return;
    }
}

QCoro::Task<> PreviewPlayback::_seek(Milliseconds target)
{
    // A seek requested during another is dropped, not queued.
    if (isOpening || isClosed || isSeeking) co_return;
    isSeeking = true;
    const bool wasPlaying = isPlaying;
    const QPointer<PreviewPlayback> self(this);
    const auto all = players();
    bool failed = false;
    try {
        // All channels stop before any of them moves, and they resume only when all have arrived.
        QCoro::Task<> pausing = onEvery(all, [](VideoPlayer &player) { return player.pause(); });
        co_await pausing;
        QCoro::Task<> moving = onEvery(all, [target](VideoPlayer &player) { return player.seek(target); });
        co_await moving;
        if (self && shown && !isClosed) {
            // Set by hand, because the leader's own reports are ignored while `isSeeking` is on.
            leaderPosition = target;
            Q_EMIT changed();
        }
        if (wasPlaying && self && !isClosed) {
            QCoro::Task<> resuming = onEvery(all, [](VideoPlayer &player) { return player.play(); });
            co_await resuming;
        }
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    if (failed) _fail(text("跳转失败，请重新打开预览", "Seek failed. Reopen the preview."));
    isSeeking = false;
    Q_EMIT changed();
    // A pause pressed during the seek only changed `isPlaying`, since _applyPlayback() does
    // nothing while seeking; it is carried out here. After a failed seek the same call pauses the
    // players.
    if (!isClosed && wasPlaying) {
        QCoro::Task<> applying = _applyPlayback();
        co_await applying;
    }
}

QCoro::Task<> PreviewPlayback::_setPlaying(bool on)
{
    if (isClosed || isOpening || failureText) co_return;
    // Records the wish at once, so the button changes before the players have answered. During a
    // seek only this takes effect.
    isPlaying = on;
    Q_EMIT changed();
    QCoro::Task<> applying = _applyPlayback();
    co_await applying;
}

QCoro::Task<> PreviewPlayback::_applyPlayback()
{
    if (isClosed || isOpening || isSeeking) co_return;
    // A failure text overrides the wish to play, so after _fail() this pauses.
    const bool run = isPlaying && !failureText;
    const QPointer<PreviewPlayback> self(this);
    try {
        QCoro::Task<> applying =
            onEvery(players(), [run](VideoPlayer &player) { return run ? player.play() : player.pause(); });
        co_await applying;
    } catch (...) {
        // An error while another segment is opening concerns players that are being released and
        // is ignored. _fail() calls back here to pause, but a further error ends there because a
        // text is already set.
        if (self && !isClosed && !isOpening)
            _fail(text("播放控制失败，请重新打开预览", "Playback failed. Reopen the preview."));
    }
}

QCoro::Task<> PreviewPlayback::_changeRate(double newRate)
{
    // Stored first, so players created later get the new rate as well.
    playbackRate = newRate;
    Q_EMIT changed();
    const QPointer<PreviewPlayback> self(this);
    try {
        QCoro::Task<> pacing = onEvery(players(), [newRate](VideoPlayer &player) { return player.setRate(newRate); });
        co_await pacing;
    } catch (...) {
        if (self) _fail(text("倍速调整失败", "Rate change failed"));
    }
}

void PreviewPlayback::_toggleChannel(int key)
{
    // The same key again clears the focus; a different key takes it over.
    focused = focused == key ? std::nullopt : std::optional<int>(key);
    Q_EMIT changed();
}

void PreviewPlayback::setContinuous(bool on)
{
    isContinuous = on;
    Q_EMIT changed();
}

void PreviewPlayback::_fail(const QString &message)
{
    // The first failure stays on display; later ones, often its consequences, are dropped until a
    // new segment is opened.
    if (!shown || isClosed || failureText) return;
    failureText = message;
    isPlaying = false;
    Q_EMIT changed();
    startDetached(_applyPlayback(), QStringLiteral("pausing after a failure"), ignoreFailure);
}

void PreviewPlayback::startStallTimer(int key, Milliseconds after, std::function<void()> check)
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    stallTimers[key] = timer;
    connect(timer, &QTimer::timeout, this, [this, key, timer, check = std::move(check)] {
        const auto it = stallTimers.find(key);
        // The entry is removed before check() runs, because the check can lead to a new timer for
        // the same key. It is removed only if it still belongs to this timer.
        if (it != stallTimers.end() && it->second == timer) stallTimers.erase(it);
        timer->deleteLater();
        check();
    });
    timer->start(after);
}

void PreviewPlayback::_onDecoderMessage(int key, const std::shared_ptr<VideoPlayer> &player, const QString &message,
                                        int openedAs)
{
    // While a check is pending for a channel, its further messages are ignored, so a burst of them
    // leads to one check.
    if (isClosed || openedAs != generation || stallTimers.count(key) != 0) return;
    const Milliseconds before = player->position();
    const QString detail = redact(message, authorization());
    // A message alone is no failure: only a channel that stops moving afterwards is looked at further.
    startStallTimer(key, limits.stall, [this, key, player, before, detail, openedAs] {
        if (!shown || isClosed || generation != openedAs || failureText) return;
        // From 5,000 ms, reaching 5,100 still counts as stalled and 5,101 does not. A channel that
        // has ended or is paused is expected to stand still.
        if (player->position() - before > progressThreshold || player->completed() || (!isPlaying && !isOpening))
            return;
        // The first stall of a channel in a segment leads to software decoding, the second to a
        // failure.
        if (!softwareRetried.contains(key)) {
            startDetached(retryInSoftware(key, player, detail, openedAs),
                          QStringLiteral("switching to software decoding"), ignoreFailure);
            return;
        }
        _fail(cannotPlay(key, detail));
    });
}

QCoro::Task<> PreviewPlayback::retryInSoftware(int key, std::shared_ptr<VideoPlayer> player, QString detail,
                                               int openedAs)
{
    // Marked before the first wait, so a second stall cannot start another retry.
    // _disposePlayers() clears the set, giving each segment a fresh attempt with the engine's
    // default decoding.
    softwareRetried.insert(key);
    const QPointer<PreviewPlayback> self(this);
    bool failed = false;
    try {
        player->setEngineProperty(QStringLiteral("hwdec"), QStringLiteral("no"));
        // The channel stood still while the others went on, so it rejoins at the leader's
        // position.
        QCoro::Task<> moving = player->seek(leaderPosition);
        co_await moving;
        if (!self || !isCurrent(openedAs)) co_return;
        if (isPlaying) {
            QCoro::Task<> resuming = player->play();
            co_await resuming;
            if (!self || !isCurrent(openedAs)) co_return;
        }
        // Measured after the seek, so that the jump itself does not count as progress.
        const Milliseconds afterSwitch = player->position();
        startStallTimer(key, limits.softwareStall, [this, key, player, afterSwitch, detail, openedAs] {
            if (!shown || isClosed || generation != openedAs || !isPlaying || failureText || player->completed())
                return;
            if (player->position() - afterSwitch <= progressThreshold) _fail(cannotPlay(key, detail));
        });
    } catch (...) {
        failed = true;
    }
    if (failed && self && !isClosed && generation == openedAs) _fail(cannotPlay(key, detail));
}

QCoro::Task<> PreviewPlayback::_disposePlayers()
{
    for (auto &[key, timer] : stallTimers) {
        if (!timer) continue;
        timer->stop();
        timer->deleteLater();
    }
    stallTimers.clear();
    softwareRetried.clear();

    // Replaced before any wait: new connections hang on the fresh object, while the old one goes
    // to release() and is deleted there.
    std::unique_ptr<QObject> taken = std::exchange(subscriptions, std::make_unique<QObject>());
    buffering.clear();

    std::vector<std::shared_ptr<VideoPlayer>> released;
    std::vector<QPointer<QWidget>> surfaces;
    for (auto &[key, channel] : open) {
        released.push_back(channel->player);
        surfaces.push_back(channel->surface);
    }
    // Emptied at once, so surface() and hasPlayer() stop offering players that are still being
    // disposed.
    open.clear();

    // New players wait for every earlier release, so two engines never hold a channel's stream at once.
    QPromise<void> done;
    done.start();
    const QFuture<void> chain = done.future();
    // Each release waits for the one before it and becomes the link the next one waits for: with
    // A, B and C in turn, C finishes only after B, and B after A.
    QFuture<void> earlier = std::exchange(releaseChain, chain);
    startDetached(
        release(std::move(taken), std::move(released), std::move(surfaces), std::move(earlier), std::move(done)),
        QStringLiteral("releasing the preview players"), ignoreFailure);
    Q_EMIT changed();
    // Waits on a local copy, because `releaseChain` may be replaced and the core deleted
    // meanwhile; nothing of the core is used after this.
    co_await chain;
}

QFuture<void> PreviewPlayback::_close()
{
    return closing.run([this] { return _closeImpl(); });
}

QCoro::Task<> PreviewPlayback::_closeImpl()
{
    // Set before any wait: from here on, opening, seeking and playing return at once.
    isClosed = true;
    ++generation;
    Q_EMIT changed();
    const std::shared_ptr<VideoPreviewSession> session = previewSession;
    // Started before the players are released and awaited after them, so a player that is slow to
    // end does not hold up the start of the session's close.
    const QFuture<void> sessionClosed = session->close();
    const QPointer<PreviewPlayback> self(this);
    try {
        QCoro::Task<> releasing = _disposePlayers();
        co_await releasing;
    } catch (...) {
        // The session is closed all the same.
    }
    // A failure of the session's close passes to the caller, and `isCloseFinished` then stays
    // false.
    co_await sessionClosed;
    if (!self) co_return;
    isCloseFinished = true;
    Q_EMIT changed();
}

} // namespace ondrel
