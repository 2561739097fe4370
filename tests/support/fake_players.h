#pragma once

// A deterministic stand-in for the video engine: players whose reports a test sets by hand, whose operations are
// recorded and finish at once (or fail when told to), and surfaces that paint a flat test picture.

#include "ui/player/video_player.h"

#include <QColor>
#include <QFuture>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ondrel::testing {

class FakePlayer final : public VideoPlayer
{
    Q_OBJECT

public:
    explicit FakePlayer(PlayerOptions options) : made(std::move(options)) {}

    // VideoPlayer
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

    // What the test sees.
    const PlayerOptions &options() const { return made; }
    // Every operation in order: "open <url>", "play", "pause", "seek <ms>", "rate <r>", "volume <v>", "dispose",
    // "set <name>=<value>".
    const QStringList &calls() const { return log; }
    const QString &openedUrl() const { return url; }
    const HttpHeaders &openedHeaders() const { return headers; }
    bool isPlaying() const { return running; }
    bool isDisposed() const { return disposed; }
    double currentRate() const { return speed; }
    double currentVolume() const { return loudness; }

    // What the test makes happen; each emits its report like the engine would.
    void reportPosition(std::chrono::milliseconds position);
    void reportDuration(std::chrono::milliseconds duration);
    void reportVideoSize(QSize size);
    void reportBuffering(bool on);
    void reportCompleted();
    void reportError(const QString &text);

    // Set before the call: the size open() reports once it finished (empty: none, the player never shows a picture).
    QSize sizeOnOpen{320, 240};
    std::chrono::milliseconds durationOnOpen{4000};
    // Operations named here ("open", "play", "pause", "seek", "rate", "volume", "property") throw PlayerError.
    QSet<QString> failing;
    // The value "cache-on-disk" reads back as; empty: what was set.
    QString cacheOnDiskReadBack;
    // Set before dispose(): the call is recorded at once, but the player keeps reporting and the call finishes only
    // once this future has (an engine that takes its time to end).
    std::optional<QFuture<void>> disposeGate;

private:
    void check(const QString &operation) const;
    QCoro::Task<> disposeAfter(QFuture<void> gate);

    PlayerOptions made;
    QStringList log;
    QMap<QString, QString> properties;
    QString url;
    HttpHeaders headers;
    std::chrono::milliseconds at{0};
    std::chrono::milliseconds length{0};
    QSize picture;
    bool ended = false;
    bool stalled = false;
    bool running = false;
    bool disposing = false;
    bool disposed = false;
    double speed = 1.0;
    double loudness = 100.0;
};

class FakePlayerBackend final : public PlayerBackend
{
public:
    void initialise() override { ++initialised; }
    std::shared_ptr<VideoPlayer> createPlayer(const PlayerOptions &options) override;
    QWidget *createSurface(const std::shared_ptr<VideoPlayer> &player) override;

    // Every player made so far, in order.
    const std::vector<std::shared_ptr<FakePlayer>> &players() const { return made; }
    std::shared_ptr<FakePlayer> last() const { return made.empty() ? nullptr : made.back(); }
    int initialised = 0;
    // Makes createPlayer throw PlayerError.
    bool failCreate = false;
    // Called on each new player before it is handed out, to set its knobs.
    std::function<void(FakePlayer &)> onCreate;
    // Makes the surfaces in place of the flat test picture.
    std::function<QWidget *(std::shared_ptr<FakePlayer>)> makeSurface;

private:
    std::vector<std::shared_ptr<FakePlayer>> made;
};

} // namespace ondrel::testing
