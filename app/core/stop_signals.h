#pragma once

#include <QObject>

class QSocketNotifier;

namespace ondrel {

// SIGINT and SIGTERM turned into a Qt signal on the event loop (POSIX only). The handler only writes one byte to a
// pipe; everything else happens in `stopRequested`. One instance at a time; the previous handlers come back on
// destruction.
class StopSignals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StopSignals)

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    bool received() const { return stopped; }
    // The first signal that came (SIGINT or SIGTERM); 0 before any.
    int signalNumber() const { return first; }

Q_SIGNALS:
    // Once, for the first signal; later ones are swallowed while the program winds down.
    void stopRequested();

private:
    void onReadable();

    QSocketNotifier *notifier = nullptr;
    bool stopped = false;
    int first = 0;
};

} // namespace ondrel
