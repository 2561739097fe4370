#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace ondrel {
class AppState;
struct UploadJob;
class L10n;
} // namespace ondrel

namespace ondrel::cli {

// One job's progress as the job card tells it: stage, percentage, file N of M, current and average speed.
QString progressLine(const L10n &l10n, const UploadJob &job);

// Progress of the running jobs on standard error. Live: one line per running job, redrawn in place (a terminal
// only). Plain: one line per job at most once a second and at every stage change, never redrawn.
class QueueProgress final
{
public:
    // Only the `tracked` jobs are told of.
    QueueProgress(const AppState &state, QTextStream &err, bool live, bool zh, QSet<QString> tracked);

    // Called often; decides itself what to print.
    void update();
    // Clears the live lines so that later messages start on a clean line.
    void finish();

private:
    struct Printed
    {
        QString stage;
        qint64 atMs = 0;
        QString line;
    };

    const AppState &state;
    QTextStream &err;
    bool live;
    bool zh;
    QSet<QString> tracked;
    int liveLines = 0;
    QStringList shown;
    QElapsedTimer clock;
    QHash<QString, Printed> printed;
};

} // namespace ondrel::cli
