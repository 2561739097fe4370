#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace ondrel {

class L10n;
struct ScannedFile;

// Declaration order is the persisted order and is compared by index.
enum class JobStatusUi { queued, uploading, paused, failed, submitted };

// "queued", "uploading", ...: the persisted form.
QString jobStatusName(JobStatusUi status);
// "JobStatusUi.queued", ...: the text form.
QString jobStatusText(JobStatusUi status);
std::optional<JobStatusUi> jobStatusFromName(const QString &name);

// One local file of a job. The upload engine mutates it in place.
struct LocalAsset final
{
    QString path;
    QString role;
    QString filename;
    qint64 sizeBytes = 0;
    QString mime;
    std::optional<qint64> labelId;
    std::optional<qint64> remoteId;
    bool complete = false;
    qint64 bytesSent = 0;

    nlohmann::ordered_json toJson() const;
    // Throws FormatError when a required member is missing or of the wrong type.
    static LocalAsset fromJson(const nlohmann::ordered_json &json);
};

// The files of a folder scan as job files, not sent yet.
std::vector<LocalAsset> localAssetsOf(const std::vector<ScannedFile> &scanned);

// One queued upload. Jobs are shared (see JobList) and mutated in place by the queue and the engine.
struct UploadJob final
{
    // Speed samples use a monotonic clock so that a change of the wall clock cannot produce negative rates.
    using Clock = std::chrono::steady_clock;

    bool validateAfterUpload = false;
    QString id;
    std::optional<qint64> uploadId;
    QString sessionId;
    std::optional<qint64> labelId;
    QString labelTitle;
    std::optional<QString> taskId;
    std::optional<QString> taskTitle;
    QString collectorName;
    QString serial;
    QString operatorName;
    QString folder;
    JobStatusUi status = JobStatusUi::queued;
    double progress = 0.0;
    qint64 bytesDone = 0;
    QString phase = QStringLiteral("uploading");
    qint64 checkedBytes = 0;    // not stored
    qint64 checkTotalBytes = 0; // not stored
    QString checkingFile;       // not stored
    QStringList missing;
    QStringList requiredRoles;
    std::optional<nlohmann::ordered_json> dataFormat; // a JSON object when present
    std::optional<QString> error;
    std::vector<LocalAsset> files;
    bool fromSd = false;
    bool pauseRequested = false; // not stored
    std::optional<Clock::time_point> speedStartedAt;
    std::optional<Clock::time_point> lastSampleAt;
    qint64 speedBytes = 0;
    double currentBps = 0.0;
    double averageBps = 0.0;

    nlohmann::ordered_json toJson() const;
    // Throws FormatError when a required member is missing or of the wrong type.
    static UploadJob fromJson(const nlohmann::ordered_json &json);

    // Records a byte sample for the speed figures; `now` is injectable for tests.
    void markTransferred(qint64 bytes, Clock::time_point now = Clock::now());
    void resetSpeed();
    QString stageLabel(const L10n &l10n) const;

    int fileCount() const;
    int filesDone() const;
    qint64 bytesTotal() const;
    // Null when the job has no files.
    const LocalAsset *currentFile() const;
    int currentFileNumber() const;
    double currentFileProgress() const;
    double stageProgress() const;
};

// Jobs are held by shared pointer: the list may be reordered, archived into a saved queue or shrink while the
// engine still holds the job it runs, and every holder keeps seeing the same object.
using JobPtr = std::shared_ptr<UploadJob>;
using JobList = std::vector<JobPtr>;

nlohmann::ordered_json jobListToJson(const JobList &jobs);
// Throws FormatError when the value is not an array or any job does not load.
JobList jobListFromJson(const nlohmann::ordered_json &array);

} // namespace ondrel
