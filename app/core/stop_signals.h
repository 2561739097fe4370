#pragma once

#include <QObject>

class QSocketNotifier;

namespace ondrel {

// A request to stop from outside turned into a Qt signal on the event loop. POSIX: SIGINT and SIGTERM, whose handler
// only writes one byte to a pipe. Windows: the console's Ctrl-C, Ctrl-Break and close, and the end of the user's
// session, reported as SIGINT (the first three) or SIGTERM; the system calls the handler on a thread of its own,
// which queues the report to this object's thread. Everything else happens in `stopRequested`. One instance at a
// time; the previous handlers come back on destruction.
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
    void report(int signalNumber);
#ifdef _WIN32
    // Queued from the system's handler thread.
    Q_INVOKABLE void onConsoleEvent(int signalNumber)
    {
        report(signalNumber);
    }
#else
    void onReadable();

    QSocketNotifier *notifier = nullptr;
#endif
    bool stopped = false;
    int first = 0;
};

} // namespace ondrel
