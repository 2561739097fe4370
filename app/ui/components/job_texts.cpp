/*
 * Turns a job into the words and figures shown for it. jobCard gathers them for painting and
 * builds on the smaller functions, some of which the list model also calls directly. All of them
 * work from their arguments alone and keep no state, so they can be called on every repaint.
 */
#include "ui/components/job_texts.h"

#include "core/l10n.h"
#include "core/number_format.h"
#include "core/phone.h"

#include <algorithm>
#include <limits>

namespace ondrel {

// 0.456 gives 45.6 and so 46. The result is not held to 0 to 100: 1.2 gives 120. The clamp only
// guards the narrowing to int, and a value that cannot be rounded counts as 0.
int wholePercent(double fraction)
{
    const std::optional<qint64> percent = roundHalfAwayFromZero(fraction * 100.0);
    if (!percent) return 0;
    return static_cast<int>(
        std::clamp<qint64>(*percent, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// This percentage is that of the current stage, whereas the general caption shows the progress of
// the whole job.
QString checkingLine(const L10n &l10n, const UploadJob &job)
{
    return job.stageLabel(l10n) + u' ' + QString::number(wholePercent(job.stageProgress())) + QStringLiteral("% · ") +
           job.checkingFile;
}

// The order of the cases matters: checking, verifying and done are tested before the files, since
// a job in those phases may have files too.
QString _progressCaption(const L10n &l10n, const UploadJob &job)
{
    if (job.status == JobStatusUi::uploading && job.phase == QLatin1String("checking")) return checkingLine(l10n, job);
    if (job.phase == QLatin1String("verifying") || job.phase == QLatin1String("done")) return job.stageLabel(l10n);
    if (!job.files.empty()) {
        // The file name is left out when there is no current file. At most one line break is added
        // here, matching the two lines a card has for its caption.
        QString caption = l10n.totalPercent(wholePercent(job.progress)) + QStringLiteral(" · ") +
                          l10n.fileIndex(job.currentFileNumber(), job.fileCount());
        if (const LocalAsset *current = job.currentFile()) caption += QStringLiteral(" · ") + current->filename;
        // A job at rest with no figures of its own has no speed to tell.
        if (job.status == JobStatusUi::uploading || job.averageBps > 0)
            caption += u'\n' + l10n.speedLine(job.currentBps, job.averageBps);
        return caption;
    }
    // Without files the caption tells instead whether anything is missing.
    if (job.missing.isEmpty()) return l10n.pick("齐套", "Complete");
    return l10n.pick("缺项", "Missing") + QStringLiteral(": ") + job.missing.join(QStringLiteral(", "));
}

QString jobTitle(const UploadJob &job)
{
    return job.labelTitle.isEmpty() ? job.sessionId : job.labelTitle;
}

// The name goes through maskPhoneLike before it is shown, so take this line rather than the raw
// name.
QString collectorLine(const L10n &l10n, const UploadJob &job)
{
    return l10n.pick("采集员", "Collector") + u' ' + maskPhoneLike(job.collectorName) + QStringLiteral("  ·  ") +
           job.serial;
}

// The painted button, its hit test and the model's role all rest on this one rule.
bool canRemove(JobStatusUi status)
{
    return status != JobStatusUi::uploading;
}

// The title stays empty, so the dialog shows no heading.
ConfirmTexts removeConfirmTexts(const L10n &l10n)
{
    ConfirmTexts texts;
    texts.text = l10n.pick("从队列去掉这条作业？不会删除服务器上已上传的数据。",
                           "Remove this job from the queue? Uploaded data on the server is kept.");
    texts.cancel = l10n.pick("取消", "Cancel");
    texts.confirm = l10n.pick("移除", "Remove");
    return texts;
}

JobCard jobCard(const L10n &l10n, const UploadJob &job)
{
    JobCard card;
    card.title = jobTitle(job);
    card.status = job.status;
    card.stage = job.stageLabel(l10n);
    card.sessionId = job.sessionId;
    card.collector = collectorLine(l10n, job);
    // Queued and submitted pin the bar to its ends whatever the stage reports. Verifying during an
    // upload has no measure, so the bar is indeterminate; other cases are clamped, 1.07 becoming
    // 1.
    if (job.status == JobStatusUi::queued)
        card.bar = 0.0;
    else if (job.status == JobStatusUi::submitted)
        card.bar = 1.0;
    else if (job.status == JobStatusUi::uploading && job.phase == QLatin1String("verifying"))
        card.bar = std::nullopt;
    else
        card.bar = std::clamp(job.stageProgress(), 0.0, 1.0);
    card.captionIsError = job.error.has_value();
    card.caption = card.captionIsError ? *job.error : _progressCaption(l10n, job);
    card.removable = canRemove(job.status);
    return card;
}

} // namespace ondrel
