/*
 * Converts upload jobs and their files to and from JSON and derives the figures shown for a job:
 * stage text, current file, progress and speed. Reading is strict about identity and types,
 * throwing FormatError that names the key, but lenient about absent optional members, which get
 * defaults. Reading also settles the status, so a job saved as failed after all its data had gone
 * up comes back as submitted. Speed figures and check counters live only in memory; they are not
 * written, so a loaded job starts without them.
 */
#include "upload/models.h"

#include "capture/folder_scan.h"
#include "core/errors.h"
#include "core/json_number.h"
#include "core/l10n.h"
#include "core/text.h"

#include <algorithm>
#include <array>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

// Indexed by the numeric value of JobStatusUi, and jobStatusFromName casts an index back, so the
// order must match the enumerators. The names are also the saved form; renaming one makes stored
// jobs with the old name load as queued.
constexpr std::array<const char *, 5> statusNames{"queued", "uploading", "paused", "failed", "submitted"};

// Joins both parts into one message: "files" and "must be a list" give "files must be a list".
[[noreturn]] void fail(const char *key, const char *what)
{
    throw FormatError(QStringLiteral("%1 %2").arg(QString::fromUtf8(key), QString::fromUtf8(what)));
}

// Null means the key is absent; a stored JSON null comes back as a valid pointer, so callers that
// treat both alike test for both. The pointer refers into the object and must not outlive it.
const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isPresent(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return value != nullptr && !value->is_null();
}

QString requiredString(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value == nullptr || !value->is_string()) fail(key, "must be a string");
    return toQString(value->get<std::string>());
}

std::optional<QString> optionalString(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) fail(key, "must be a string");
    return toQString(value->get<std::string>());
}

qint64 integerValue(const Json &value, const char *key)
{
    // A whole number too large for qint64, such as 9223372036854775808, is held as unsigned, which
    // is how the message below tells a range error from a wrong type.
    if (const auto number = int64Value(value)) return *number;
    fail(key, value.is_number_unsigned() ? "is out of range" : "must be an integer");
}

std::optional<qint64> optionalInteger(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return integerValue(*value, key);
}

// Byte counters written by other versions may carry a fraction; it is dropped.
qint64 countOrZero(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value == nullptr || value->is_null()) return 0;
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // The bounds sit just inside the qint64 limits (about 9.22e18), because casting a double
        // beyond them is undefined. Writing the test as a negation also refuses NaN, which fails
        // both comparisons. A value of 1536.7 passes and becomes 1536.
        if (!(number >= -9.2e18 && number <= 9.2e18)) fail(key, "is out of range");
        return static_cast<qint64>(number);
    }
    if (!value->is_number()) fail(key, "must be a number");
    return integerValue(*value, key);
}

double numberOrZero(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value == nullptr || value->is_null()) return 0.0;
    if (!value->is_number()) fail(key, "must be a number");
    return value->get<double>();
}

// Elements that are not strings are turned into text instead of being refused; an absent or null
// list reads as empty, and another type throws.
QStringList stringForms(const Json &object, const char *key)
{
    QStringList result;
    const Json *value = member(object, key);
    if (value == nullptr || value->is_null()) return result;
    if (!value->is_array()) fail(key, "must be a list");
    for (const Json &element : *value)
        result.append(jsonTextForm(element));
    return result;
}

// An unset value is written as an explicit null. The optional readers above treat null and an
// absent key alike, so the value survives a round trip.
Json optionalToJson(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}
Json optionalToJson(const std::optional<QString> &value)
{
    return value ? Json(toStd(*value)) : Json(nullptr);
}

Json stringList(const QStringList &list)
{
    Json array = Json::array();
    for (const QString &text : list)
        array.push_back(toStd(text));
    return array;
}

// True for a saved status of submitted, and also for a failed job whose upload had in fact
// finished. For example, status failed, phase processing, an upload_id, progress 1.0 and two files
// both complete count as submitted; with one of the files incomplete the job stays failed.
bool countsAsSubmitted(const Json &json)
{
    const Json *status = member(json, "status");
    if (status != nullptr && status->is_string() && status->get<std::string>() == "submitted") return true;
    const Json *phase = member(json, "phase");
    const Json *files = member(json, "files");
    if (status == nullptr || !status->is_string() || status->get<std::string>() != "failed") return false;
    if (phase == nullptr || !phase->is_string() || phase->get<std::string>() != "processing") return false;
    if (!isPresent(json, "upload_id") || numberOrZero(json, "progress") < 1.0) return false;
    // An empty list must be refused here, since all_of is true for an empty range.
    if (files == nullptr || !files->is_array() || files->empty()) return false;
    return std::all_of(files->begin(), files->end(), [](const Json &file) {
        // An entry that is not an object, or whose flag is not a boolean, counts as incomplete
        // instead of throwing at this point.
        const Json *complete = file.is_object() ? member(file, "complete") : nullptr;
        return complete != nullptr && complete->is_boolean() && complete->get<bool>();
    });
}

} // namespace

QString jobStatusName(JobStatusUi status)
{
    return QString::fromLatin1(statusNames.at(static_cast<size_t>(status)));
}

QString jobStatusText(JobStatusUi status)
{
    return QStringLiteral("JobStatusUi.") + jobStatusName(status);
}

// The match is exact, including case. An unknown name gives no value, and the caller chooses the
// fallback.
std::optional<JobStatusUi> jobStatusFromName(const QString &name)
{
    for (size_t i = 0; i < statusNames.size(); ++i) {
        if (name == QLatin1String(statusNames.at(i))) return static_cast<JobStatusUi>(i);
    }
    return std::nullopt;
}

Json LocalAsset::toJson() const
{
    Json json = Json::object();
    json["label_id"] = optionalToJson(labelId);
    json["path"] = toStd(path);
    json["role"] = toStd(role);
    json["filename"] = toStd(filename);
    json["size_bytes"] = sizeBytes;
    json["mime"] = toStd(mime);
    json["remote_id"] = optionalToJson(remoteId);
    json["complete"] = complete;
    json["bytes_sent"] = bytesSent;
    return json;
}

// Path, role, filename, size and mime must be there, or FormatError is thrown. The ids may be
// absent or null, and the sent byte count then falls back to zero.
LocalAsset LocalAsset::fromJson(const Json &json)
{
    if (!json.is_object()) throw FormatError(QStringLiteral("file entry must be an object"));
    LocalAsset asset;
    asset.path = requiredString(json, "path");
    asset.role = requiredString(json, "role");
    asset.filename = requiredString(json, "filename");
    const Json *size = member(json, "size_bytes");
    if (size == nullptr) fail("size_bytes", "must be an integer");
    asset.sizeBytes = integerValue(*size, "size_bytes");
    asset.mime = requiredString(json, "mime");
    asset.labelId = optionalInteger(json, "label_id");
    asset.remoteId = optionalInteger(json, "remote_id");
    asset.complete = isTrueMember(json, "complete");
    asset.bytesSent = countOrZero(json, "bytes_sent");
    return asset;
}

Json UploadJob::toJson() const
{
    Json json = Json::object();
    json["id"] = toStd(id);
    json["upload_id"] = optionalToJson(uploadId);
    json["validate_after_upload"] = validateAfterUpload;
    json["session_id"] = toStd(sessionId);
    json["label_id"] = optionalToJson(labelId);
    json["label_title"] = toStd(labelTitle);
    // The task keys are left out when unset, unlike upload_id and label_id, which are written as
    // null; fromJson reads both forms as unset.
    if (taskId) json["task_id"] = toStd(*taskId);
    if (taskTitle) json["task_title"] = toStd(*taskTitle);
    json["collector_name"] = toStd(collectorName);
    json["serial"] = toStd(serial);
    json["operator_name"] = toStd(operatorName);
    json["folder"] = toStd(folder);
    json["status"] = toStd(jobStatusName(status));
    json["progress"] = progress;
    json["bytes_done"] = bytesDone;
    json["phase"] = toStd(phase);
    json["missing"] = stringList(missing);
    json["required_roles"] = stringList(requiredRoles);
    json["data_format"] = dataFormat ? *dataFormat : Json(nullptr);
    json["error"] = optionalToJson(error);
    json["from_sd"] = fromSd;
    Json fileList = Json::array();
    for (const LocalAsset &file : files)
        fileList.push_back(file.toJson());
    json["files"] = std::move(fileList);
    return json;
}

UploadJob UploadJob::fromJson(const Json &json)
{
    if (!json.is_object()) throw FormatError(QStringLiteral("job must be an object"));
    UploadJob job;
    // Decided from the raw JSON first, because the outcome replaces status, progress, phase and
    // error together.
    const bool submitted = countsAsSubmitted(json);
    job.id = requiredString(json, "id");
    job.sessionId = requiredString(json, "session_id");
    job.validateAfterUpload = isTrueMember(json, "validate_after_upload");
    job.fromSd = isTrueMember(json, "from_sd");
    job.uploadId = optionalInteger(json, "upload_id");
    job.labelId = optionalInteger(json, "label_id");
    if (isPresent(json, "data_format")) {
        const Json &format = json.at("data_format");
        if (!format.is_object()) fail("data_format", "must be an object");
        job.dataFormat = format;
    }
    job.labelTitle = optionalString(json, "label_title").value_or(QString());
    job.taskId = optionalString(json, "task_id");
    job.taskTitle = optionalString(json, "task_title");
    job.collectorName = optionalString(json, "collector_name").value_or(QString());
    job.serial = optionalString(json, "serial").value_or(QString());
    job.operatorName = optionalString(json, "operator_name").value_or(QString());
    job.folder = optionalString(json, "folder").value_or(QString());
    if (submitted) {
        job.status = JobStatusUi::submitted;
        job.progress = 1.0;
        job.phase = QStringLiteral("done");
        job.error.reset();
    } else {
        const Json *status = member(json, "status");
        const auto named = status != nullptr && status->is_string()
                               ? jobStatusFromName(toQString(status->get<std::string>()))
                               : std::nullopt;
        // A missing or unknown status becomes queued instead of making the job unreadable.
        job.status = named.value_or(JobStatusUi::queued);
        job.progress = numberOrZero(json, "progress");
        job.phase = optionalString(json, "phase").value_or(QStringLiteral("uploading"));
        job.error = optionalString(json, "error");
    }
    job.bytesDone = countOrZero(json, "bytes_done");
    job.missing = stringForms(json, "missing");
    job.requiredRoles = stringForms(json, "required_roles");
    if (isPresent(json, "files")) {
        const Json &fileList = json.at("files");
        if (!fileList.is_array()) fail("files", "must be a list");
        job.files.reserve(fileList.size());
        for (const Json &file : fileList)
            job.files.push_back(LocalAsset::fromJson(file));
    }
    return job;
}

// Takes the bytes moved since the previous call, not a running total. With 1000 bytes at 0 s, 2000
// at 1 s and 1000 at 2 s, the current speed is unset, then 2000, then 0.35 * 2000 + 0.65 * 1000 =
// 1350 bytes per second, while the average ends at 4000 / 2 = 2000.
void UploadJob::markTransferred(qint64 bytes, Clock::time_point now)
{
    if (bytes <= 0) return;
    if (!speedStartedAt) speedStartedAt = now;
    speedBytes += bytes;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (lastSampleAt) {
        const double seconds = static_cast<double>(duration_cast<milliseconds>(now - *lastSampleAt).count()) / 1000.0;
        // Two samples within the same millisecond give zero seconds, which must not be divided by;
        // those bytes then count towards the average only.
        if (seconds > 0) {
            const double instant = static_cast<double>(bytes) / seconds;
            currentBps = currentBps > 0 ? 0.35 * currentBps + 0.65 * instant : instant;
        }
    }
    lastSampleAt = now;
    const double total = static_cast<double>(duration_cast<milliseconds>(now - *speedStartedAt).count()) / 1000.0;
    if (total > 0) averageBps = static_cast<double>(speedBytes) / total;
}

// Clearing both time points makes the next transfer start a new measurement, so idle time before
// it does not drag the speeds down.
void UploadJob::resetSpeed()
{
    speedStartedAt.reset();
    lastSampleAt.reset();
    speedBytes = 0;
    currentBps = 0.0;
    averageBps = 0.0;
}

QString UploadJob::stageLabel(const L10n &l10n) const
{
    switch (status) {
    case JobStatusUi::submitted:
        return l10n.pick("上传完成", "Upload complete");
    case JobStatusUi::uploading:
        // The phase matters only while the status is uploading; a phase not named here shows as
        // plain uploading.
        if (phase == QLatin1String("checking")) return l10n.pick("校验文件", "Checking files");
        if (phase == QLatin1String("verifying")) return l10n.pick("确认上传", "Finalizing upload");
        if (phase == QLatin1String("done")) return l10n.pick("上传完成", "Upload complete");
        return l10n.pick("上传中", "Uploading");
    case JobStatusUi::queued:
        return l10n.pick("排队", "Queued");
    case JobStatusUi::paused:
        return l10n.pick("已暂停", "Paused");
    case JobStatusUi::failed:
        return l10n.pick("失败", "Failed");
    }
    return {};
}

int UploadJob::fileCount() const
{
    return static_cast<int>(files.size());
}

int UploadJob::filesDone() const
{
    return static_cast<int>(std::count_if(files.begin(), files.end(), [](const LocalAsset &f) { return f.complete; }));
}

qint64 UploadJob::bytesTotal() const
{
    qint64 total = 0;
    for (const LocalAsset &file : files)
        total += file.sizeBytes;
    return total;
}

// The first incomplete file in list order, the last file once all are complete, or null for a job
// without files. The pointer refers into the files vector, so it is valid only until that vector
// changes.
const LocalAsset *UploadJob::currentFile() const
{
    if (files.empty()) return nullptr;
    const auto it = std::find_if(files.begin(), files.end(), [](const LocalAsset &f) { return !f.complete; });
    return it == files.end() ? &files.back() : &*it;
}

// Counts from one, based on how many files are complete: with one of four done it gives 2, and
// with all four done it stays at 4 instead of reaching 5. Zero means there are no files.
int UploadJob::currentFileNumber() const
{
    const int count = fileCount();
    if (count == 0) return 0;
    const int done = filesDone();
    return done < count ? done + 1 : count;
}

double UploadJob::currentFileProgress() const
{
    const LocalAsset *file = currentFile();
    if (file != nullptr && file->sizeBytes > 0) {
        if (file->complete) return 1.0;
        // 300 of 1200 bytes gives 0.25. The clamp keeps the result in range when the stored count
        // exceeds the size or is negative.
        return std::clamp(static_cast<double>(file->bytesSent) / static_cast<double>(file->sizeBytes), 0.0, 1.0);
    }
    // Reached without files or when the current file has no size to divide by. An empty file
    // therefore shows 0.0 until every file is complete, then 1.0.
    return !files.empty() && filesDone() == fileCount() ? 1.0 : 0.0;
}

// Checking has its own byte counters, so its bar runs from 0 to 1 separately from the saved
// progress, which is used in the other phases. A total of zero gives 0.0 instead of a division by
// zero.
double UploadJob::stageProgress() const
{
    if (phase == QLatin1String("checking")) {
        if (checkTotalBytes == 0) return 0.0;
        return std::clamp(static_cast<double>(checkedBytes) / static_cast<double>(checkTotalBytes), 0.0, 1.0);
    }
    return progress;
}

Json jobListToJson(const JobList &jobs)
{
    Json array = Json::array();
    for (const JobPtr &job : jobs)
        array.push_back(job->toJson());
    return array;
}

// All or nothing: one malformed job or file entry throws, and no partial list is returned. Order
// is kept, and each job gets its own shared object.
JobList jobListFromJson(const Json &array)
{
    if (!array.is_array()) throw FormatError(QStringLiteral("job list must be an array"));
    JobList jobs;
    jobs.reserve(array.size());
    for (const Json &element : array)
        jobs.push_back(std::make_shared<UploadJob>(UploadJob::fromJson(element)));
    return jobs;
}

// Copies only what the scan knows; label, remote id, completion and sent bytes stay at the
// defaults of LocalAsset.
std::vector<LocalAsset> localAssetsOf(const std::vector<ScannedFile> &scanned)
{
    std::vector<LocalAsset> assets;
    assets.reserve(scanned.size());
    for (const ScannedFile &file : scanned) {
        LocalAsset asset;
        asset.path = file.path;
        asset.role = file.role;
        asset.filename = file.filename;
        asset.sizeBytes = file.sizeBytes;
        asset.mime = file.mime;
        assets.push_back(std::move(asset));
    }
    return assets;
}

} // namespace ondrel
