/*
 * Turns the state of the tracked upload jobs into progress text on the error stream. In live mode
 * an update builds one line per uploading job and, when the block differs from the last one, moves
 * the cursor up and rewrites it; finish() erases that block. In plain mode lines are only
 * appended, steered by what was last printed for the job. The object keeps references to the
 * application state and the stream, so both must outlive it.
 */
#include "queue_progress.h"

#include "core/l10n.h"
#include "core/number_format.h"
#include "core/state.h"
#include "terminal.h"
#include "terminal_text.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace ondrel::cli {
namespace {

constexpr qint64 plainIntervalMs = 1000;

// A fraction of 0.426 becomes 42.6 and then 43. Results outside 0 to 100 are clamped, and a
// rounding that yields no value counts as 0.
int wholePercent(double fraction)
{
    const std::optional<qint64> percent = roundHalfAwayFromZero(fraction * 100.0);
    return percent ? static_cast<int>(std::clamp<qint64>(*percent, 0, 100)) : 0;
}

// What decides a plain line outside the once-a-second rhythm.
QString stageKey(const UploadJob &job)
{
    return jobStatusName(job.status) + u'/' + job.phase;
}

// A live line that wrapped would throw the cursor arithmetic off: cut it to the terminal's width.
QString fitToTerminal(const QString &line)
{
    const int columns = terminalColumns();
    if (columns == 0) return line;
    // One column stays free so that the text does not touch the right edge: 80 columns leave room
    // for 79.
    const int room = columns - 1;
    if (displayWidth(line) <= room) return line;
    QString cut;
    // Goes by code point so that a surrogate pair is not split, and stops before the first
    // character that would exceed the room.
    for (const uint c : line.toUcs4()) {
        const char32_t point = c;
        const QString next = cut + QString::fromUcs4(&point, 1);
        if (displayWidth(next) > room) break;
        cut = next;
    }
    return cut;
}

} // namespace

QString progressLine(const L10n &l10n, const UploadJob &job)
{
    QString line = job.sessionId + QStringLiteral("  ") + job.stageLabel(l10n);
    // Checking has its own percentage, taken from the stage and not from the job's overall
    // progress.
    if (job.status == JobStatusUi::uploading && job.phase == QLatin1String("checking")) {
        line += u' ' + QString::number(wholePercent(job.stageProgress())) + u'%';
        if (!job.checkingFile.isEmpty()) line += QStringLiteral(" · ") + job.checkingFile;
        return line;
    }
    if (job.phase == QLatin1String("verifying") || job.status != JobStatusUi::uploading) {
        if (job.status == JobStatusUi::failed && job.error) line += QStringLiteral(": ") + *job.error;
        return line;
    }
    line += QStringLiteral(" · ") + l10n.totalPercent(wholePercent(job.progress));
    if (job.fileCount() > 0) line += QStringLiteral(" · ") + l10n.fileIndex(job.currentFileNumber(), job.fileCount());
    line += QStringLiteral(" · ") + l10n.speedLine(job.currentBps, job.averageBps);
    return line;
}

QueueProgress::QueueProgress(const AppState &appState, QTextStream &errStream, bool liveMode, bool chinese,
                             QSet<QString> trackedJobs)
    : state(appState), err(errStream), live(liveMode), zh(chinese), tracked(std::move(trackedJobs))
{
    clock.start();
}

void QueueProgress::update()
{
    const L10n l10n(zh);
    const JobsView jobs = state.jobs();
    if (live) {
        QStringList lines;
        for (const UploadJob &job : jobs)
            if (job.status == JobStatusUi::uploading && tracked.contains(job.id))
                lines.append(fitToTerminal(progressLine(l10n, job)));
        if (lines == shown) return;
        shown = lines;
        // Back to the first line of the block, then each line cleared and written again.
        if (liveLines > 0) err << QStringLiteral("\x1b[%1F").arg(liveLines);
        for (const QString &line : lines)
            err << QStringLiteral("\x1b[2K") << line << u'\n';
        // When the block shrinks, the leftover rows are blanked: after three lines, a single new
        // one is followed by two cleared rows.
        for (int extra = static_cast<int>(lines.size()); extra < liveLines; ++extra)
            err << QStringLiteral("\x1b[2K\n");
        // Keeps the tallest height so far, because the cursor rests below that many rows and the
        // next jump must go back over them all.
        liveLines = std::max(liveLines, static_cast<int>(lines.size()));
        err.flush();
        return;
    }
    const qint64 now = clock.elapsed();
    for (const UploadJob &job : jobs) {
        if (!tracked.contains(job.id)) continue;
        const QString stage = stageKey(job);
        const auto seen = printed.constFind(job.id);
        // A job seen for the first time while queued prints nothing; in any other status it prints
        // at once.
        const bool stageChanged = seen == printed.constEnd() ? job.status != JobStatusUi::queued : seen->stage != stage;
        const bool due =
            job.status == JobStatusUi::uploading && seen != printed.constEnd() && now - seen->atMs >= plainIntervalMs;
        if (!stageChanged && !due) continue;
        const QString line = progressLine(l10n, job);
        // Once a second only when something moved; a stalled job does not repeat itself.
        if (!stageChanged && seen->line == line) continue;
        err << line << u'\n';
        // Recorded only on printing, so a stalled job keeps its old time and its next change while
        // uploading is printed without further waiting.
        printed.insert(job.id, Printed{stage, now, line});
    }
    err.flush();
}

void QueueProgress::finish()
{
    if (!live || liveLines == 0) return;
    err << QStringLiteral("\x1b[%1F\x1b[J").arg(liveLines);
    liveLines = 0;
    shown.clear();
    err.flush();
}

} // namespace ondrel::cli
