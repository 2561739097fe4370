#pragma once

#include "ui/components/confirm_dialog.h"
#include "upload/models.h"

#include <QString>

#include <optional>

namespace ondrel {

class L10n;

// A fraction as a whole percentage, an exact half rounded away from zero.
int wholePercent(double fraction);

// The stage, its percentage and the file being hashed, while a job checks its files.
QString checkingLine(const L10n &l10n, const UploadJob &job);

// The line under a job card's bar (the error takes its place when the job has one).
QString _progressCaption(const L10n &l10n, const UploadJob &job);

// The label title, or the session when the job has no label title.
QString jobTitle(const UploadJob &job);

// Collector (masked like a phone number) and device serial.
QString collectorLine(const L10n &l10n, const UploadJob &job);

// A job that is not uploading may leave the queue.
bool canRemove(JobStatusUi status);

ConfirmTexts removeConfirmTexts(const L10n &l10n);

// What a job card shows, in the current language.
struct JobCard
{
    QString title;
    JobStatusUi status = JobStatusUi::queued;
    QString stage;
    QString sessionId;
    QString collector;
    // Nothing: an indeterminate bar.
    std::optional<double> bar;
    QString caption;
    bool captionIsError = false;
    bool removable = false;
};

JobCard jobCard(const L10n &l10n, const UploadJob &job);

} // namespace ondrel
