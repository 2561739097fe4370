#include "support/fake_players.h"

#include <QCoroFuture>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

namespace ondrel::testing {

namespace {

// A test picture: a colour band per player and its open URL's last part, scaled to fit like a video.
class FakeSurface final : public QWidget
{
public:
    FakeSurface(std::shared_ptr<FakePlayer> shown, QColor tint) : player(std::move(shown)), colour(tint)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        const QSize size = player ? player->videoSize() : QSize();
        if (size.isEmpty()) return;
        const QSize fitted = size.scaled(this->size(), Qt::KeepAspectRatio);
        const QRect area(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        QLinearGradient gradient(area.topLeft(), area.bottomRight());
        gradient.setColorAt(0, colour.darker(160));
        gradient.setColorAt(1, colour.lighter(130));
        painter.fillRect(area, gradient);
        painter.setPen(Qt::white);
        const qint64 seconds = player->position().count() / 1000;
        painter.drawText(area, Qt::AlignCenter,
                         QStringLiteral("%1:%2")
                             .arg(seconds / 60, 2, 10, QLatin1Char('0'))
                             .arg(seconds % 60, 2, 10, QLatin1Char('0')));
    }

private:
    std::shared_ptr<FakePlayer> player;
    QColor colour;
};

QCoro::Task<> finished()
{
    co_return;
}

} // namespace

void FakePlayer::check(const QString &operation) const
{
    if (failing.contains(operation)) throw PlayerError(QStringLiteral("fake ") + operation + QStringLiteral(" failed"));
}

void FakePlayer::setEngineProperty(const QString &name, const QString &value)
{
    log << QStringLiteral("set %1=%2").arg(name, value);
    check(QStringLiteral("property"));
    properties.insert(name, value);
}

QString FakePlayer::engineProperty(const QString &name) const
{
    check(QStringLiteral("property"));
    if (name == QStringLiteral("cache-on-disk") && !cacheOnDiskReadBack.isEmpty()) return cacheOnDiskReadBack;
    return properties.value(name);
}

QCoro::Task<> FakePlayer::open(QString media, HttpHeaders requestHeaders)
{
    log << QStringLiteral("open ") + media;
    check(QStringLiteral("open"));
    url = std::move(media);
    headers = std::move(requestHeaders);
    if (!sizeOnOpen.isEmpty()) reportVideoSize(sizeOnOpen);
    reportDuration(durationOnOpen);
    return finished();
}

QCoro::Task<> FakePlayer::play()
{
    log << QStringLiteral("play");
    check(QStringLiteral("play"));
    running = true;
    return finished();
}

QCoro::Task<> FakePlayer::pause()
{
    log << QStringLiteral("pause");
    check(QStringLiteral("pause"));
    running = false;
    return finished();
}

QCoro::Task<> FakePlayer::seek(std::chrono::milliseconds position)
{
    log << QStringLiteral("seek %1").arg(position.count());
    check(QStringLiteral("seek"));
    at = position;
    ended = false;
    return finished();
}

QCoro::Task<> FakePlayer::setRate(double rate)
{
    log << QStringLiteral("rate %1").arg(rate);
    check(QStringLiteral("rate"));
    speed = rate;
    return finished();
}

QCoro::Task<> FakePlayer::setVolume(double volume)
{
    log << QStringLiteral("volume %1").arg(volume);
    check(QStringLiteral("volume"));
    loudness = volume;
    return finished();
}

QCoro::Task<> FakePlayer::dispose()
{
    if (!disposing) log << QStringLiteral("dispose");
    disposing = true;
    running = false;
    if (disposeGate && !disposeGate->isFinished()) return disposeAfter(*disposeGate);
    disposed = true;
    return finished();
}

QCoro::Task<> FakePlayer::disposeAfter(QFuture<void> gate)
{
    co_await gate;
    disposed = true;
}

void FakePlayer::reportPosition(std::chrono::milliseconds position)
{
    if (disposed) return;
    at = position;
    Q_EMIT positionChanged(position);
}

void FakePlayer::reportDuration(std::chrono::milliseconds duration)
{
    if (disposed) return;
    length = duration;
    Q_EMIT durationChanged(duration);
}

void FakePlayer::reportVideoSize(QSize size)
{
    if (disposed) return;
    picture = size;
    Q_EMIT videoSizeChanged(size);
}

void FakePlayer::reportBuffering(bool on)
{
    if (disposed) return;
    stalled = on;
    Q_EMIT bufferingChanged(on);
}

void FakePlayer::reportCompleted()
{
    if (disposed) return;
    ended = true;
    running = false;
    Q_EMIT completedChanged(true);
}

void FakePlayer::reportError(const QString &text)
{
    if (disposed) return;
    Q_EMIT errorMessage(text);
}

std::shared_ptr<VideoPlayer> FakePlayerBackend::createPlayer(const PlayerOptions &options)
{
    if (failCreate) throw PlayerError(QStringLiteral("fake player could not be made"));
    auto player = std::make_shared<FakePlayer>(options);
    if (onCreate) onCreate(*player);
    made.push_back(player);
    return player;
}

QWidget *FakePlayerBackend::createSurface(const std::shared_ptr<VideoPlayer> &player)
{
    static const QColor tints[] = {QColor(0x2e, 0x86, 0xc1), QColor(0x28, 0xb4, 0x63), QColor(0xd6, 0x8a, 0x1c),
                                   QColor(0xb0, 0x3a, 0x8c)};
    const auto fake = std::dynamic_pointer_cast<FakePlayer>(player);
    if (makeSurface) return makeSurface(fake);
    return new FakeSurface(fake, tints[(made.size() + 3) % 4]);
}

} // namespace ondrel::testing
