#pragma once

#include "core/memoised_close.h"
#include "preview/preview_session.h"
#include "ui/player/video_player.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace ondrel {

// The playback core of the preview screen: one player per channel of the open segment, played side by side and in
// step with the leader channel (the smallest key), segment after segment, with failures turned into one short
// redacted message, and the players released and the session closed when the screen goes. UI thread only; every
// change of what the screen shows is announced by changed().
class PreviewPlayback final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PreviewPlayback)

public:
    using Milliseconds = std::chrono::milliseconds;

    // `chinese` tells the language of the texts at the moment they are made. The session is owned from now on.
    PreviewPlayback(std::shared_ptr<VideoPreviewSession> session, PlayerBackend &players, std::function<bool()> chinese,
                    QObject *parent = nullptr);
    ~PreviewPlayback() override;

    // The screen tells whether it is shown; a core whose screen is gone stops at its next check.
    void setShown(bool shown);
    // Awaited before the media are opened, so that the tiles and their surfaces exist (the screen's next frame).
    void setFrameWait(std::function<QCoro::Task<>()> waitForNextFrame);

    // Operations.
    QCoro::Task<> _openPart(int index, bool autoplay);
    QCoro::Task<> _setPlaying(bool on);
    QCoro::Task<> _applyPlayback();
    QCoro::Task<> _seek(Milliseconds target);
    QCoro::Task<> _changeRate(double newRate);
    void _toggleChannel(int key);
    void setContinuous(bool on);
    void _fail(const QString &text);
    // Memoised: every call returns the completion of the one close.
    QFuture<void> _close();

    // State the screen shows.
    const VideoPreviewSession &session() const { return *previewSession; }
    int segmentCount() const;
    int currentPart() const { return part; }
    bool opening() const { return isOpening; }
    bool playing() const { return isPlaying; }
    bool continuous() const { return isContinuous; }
    bool seeking() const { return isSeeking; }
    bool closed() const { return isClosed; }
    bool closeFinished() const { return isCloseFinished; }
    double rate() const { return playbackRate; }
    Milliseconds position() const { return leaderPosition; }
    Milliseconds duration() const { return leaderDuration; }
    const std::optional<QString> &failure() const { return failureText; }
    int readyChannels() const { return ready; }
    int channelCount() const { return channels; }
    std::optional<int> focusedChannel() const { return focused; }
    int leaderKey() const { return leader; }
    int openGeneration() const { return generation; }
    const QSet<int> &bufferingChannels() const { return buffering; }
    const QMap<int, Milliseconds> &partDurations() const { return durations; }
    // The surface of a channel of the open segment, or null. The core deletes it when it releases the channel's
    // player (hold it in a QPointer; never delete it).
    QWidget *surface(int key) const;
    bool hasPlayer(int key) const;
    // The channel's video width ÷ height; 4/3 without a player or a size.
    double _videoAspectRatio(int key) const;
    // Capture time of the sensor cursor in seconds: the durations of every earlier segment plus the position, once
    // all of them are known.
    std::optional<double> _sensorPosition() const;

    // A player's engine message, cleaned: URLs, the authorization value and line breaks masked, trimmed.
    static QString redact(const QString &text, const QString &authorization);

    // How long the core waits: for each channel's first picture, before looking at a channel that reported an
    // engine error, before looking at it again after software decoding, and between two follower corrections.
    struct TimeLimits
    {
        Milliseconds picture{45000};
        Milliseconds stall{3000};
        Milliseconds softwareStall{12000};
        Milliseconds syncSpacing{1000};
    };
    // For tests, which cannot wait the real times; takes effect for the waits started afterwards.
    void setTimeLimits(const TimeLimits &shorter) { limits = shorter; }

Q_SIGNALS:
    void changed();

private:
    // Defined in the .cpp: a channel's player and surface.
    struct Channel;

    bool isCurrent(int openedAs) const { return shown && !isClosed && generation == openedAs; }
    QCoro::Task<> _disposePlayers();
    QCoro::Task<> _syncFollowers(Milliseconds leaderAt);
    QCoro::Task<> _closeImpl();
    void _onDecoderMessage(int key, const std::shared_ptr<VideoPlayer> &player, const QString &text, int openedAs);
    QCoro::Task<> retryInSoftware(int key, std::shared_ptr<VideoPlayer> player, QString detail, int openedAs);
    void startStallTimer(int key, Milliseconds after, std::function<void()> check);
    QCoro::Task<> awaitPicture(std::shared_ptr<VideoPlayer> player, int openedAs);
    void onLeaderPosition(Milliseconds at);
    void onLeaderCompleted();
    void onReadFailure(const PreviewReadFailure &failure, const QMap<int, QString> &files, int openedAs);
    std::vector<std::shared_ptr<VideoPlayer>> players() const;
    QString authorization() const;
    QString text(const char *zh, const char *en) const;
    QString channelName(int key) const;
    QString cannotPlay(int key, const QString &detail) const;

    std::shared_ptr<VideoPreviewSession> previewSession;
    PlayerBackend &backend;
    std::function<bool()> isChinese;
    std::function<QCoro::Task<>()> frameWait;
    TimeLimits limits;

    bool shown = true;
    int part = 0;
    int generation = 0;
    bool isOpening = true;
    bool isPlaying = false;
    bool isContinuous = true;
    bool isSeeking = false;
    bool isClosed = false;
    bool isCloseFinished = false;
    bool syncing = false;
    double playbackRate = 1.0;
    Milliseconds leaderPosition{0};
    Milliseconds leaderDuration{0};
    std::optional<QString> failureText;
    int ready = 0;
    int channels = 0;
    std::optional<int> focused;
    int leader = 0;
    QSet<int> buffering;
    QMap<int, Milliseconds> durations;
    // Invalid until the first synchronisation: the last one was "long ago".
    QElapsedTimer sinceLastSync;
    MemoisedClose closing;
    std::map<int, std::unique_ptr<Channel>> open;
    // The context of every subscription of the open segment: deleting it cancels them all at once, and wakes the
    // picture waits of that segment.
    std::unique_ptr<QObject> subscriptions;
    // At most one pending decoder check per channel.
    std::map<int, QPointer<QTimer>> stallTimers;
    QSet<int> softwareRetried;
    // Finishes once every release of players started so far has finished.
    QFuture<void> releaseChain;
};

} // namespace ondrel
