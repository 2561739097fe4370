#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <utility>

class QWidget;

namespace ondrel {

// A failure of the video engine: a player that cannot be made, a property refused, a file that does not open.
class PlayerError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

// Fixed when a player is made.
struct PlayerOptions
{
    qint64 demuxerMaxBytes = 4194304;
    QString logLevel = QStringLiteral("error");
    // The only input protocols the engine may use, e.g. {"file"} or {"http", "tcp"}.
    QStringList allowedProtocols;
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// One instance of the video engine playing one file. Lives on the UI thread; every report arrives there as a
// signal. After dispose() it emits nothing more.
class VideoPlayer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VideoPlayer)

public:
    ~VideoPlayer() override = default;

    // Engine properties by name, as text. PlayerError when the engine refuses.
    virtual void setEngineProperty(const QString &name, const QString &value) = 0;
    virtual QString engineProperty(const QString &name) const = 0;

    // Opens the media paused; finishes once it is loaded, PlayerError when it cannot be.
    virtual QCoro::Task<> open(QString url, HttpHeaders headers) = 0;
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> pause() = 0;
    // Finishes once the engine has moved there.
    virtual QCoro::Task<> seek(std::chrono::milliseconds position) = 0;
    virtual QCoro::Task<> setRate(double rate) = 0;
    // 0 to 100.
    virtual QCoro::Task<> setVolume(double volume) = 0;
    // Ends the engine instance (and frees what its surface holds of it); idempotent.
    virtual QCoro::Task<> dispose() = 0;

    virtual std::chrono::milliseconds position() const = 0;
    virtual std::chrono::milliseconds duration() const = 0;
    // The media reached its end.
    virtual bool completed() const = 0;
    virtual bool buffering() const = 0;
    // Empty until a picture size is known.
    virtual QSize videoSize() const = 0;

Q_SIGNALS:
    void positionChanged(std::chrono::milliseconds position);
    void durationChanged(std::chrono::milliseconds duration);
    void completedChanged(bool completed);
    void bufferingChanged(bool buffering);
    void videoSizeChanged(QSize size);
    // An engine message worth a look (errors, a file that failed); never shown to a user unfiltered.
    void errorMessage(const QString &text);

protected:
    VideoPlayer() = default;
};

// Makes players and the widgets that draw their pictures: libmpv in the application, a deterministic fake in tests.
class PlayerBackend
{
public:
    PlayerBackend() = default;
    virtual ~PlayerBackend() = default;
    PlayerBackend(const PlayerBackend &) = delete;
    PlayerBackend &operator=(const PlayerBackend &) = delete;

    // Readies the engine once per process; later calls do nothing. PlayerError when the engine is unusable.
    virtual void initialise() = 0;
    virtual std::shared_ptr<VideoPlayer> createPlayer(const PlayerOptions &options) = 0;
    // A widget (no parent yet) drawing `player`'s picture scaled to fit without cropping. It may be deleted before or
    // after the player is disposed; either way nothing of the engine is left behind.
    virtual QWidget *createSurface(const std::shared_ptr<VideoPlayer> &player) = 0;
};

} // namespace ondrel
