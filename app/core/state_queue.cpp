/*
 * Runs the upload queue: checks a capture folder against the device's catalogue entry, adds jobs,
 * and takes them from queued to uploading and on to their end. Adding, resuming and finishing a
 * job call kickQueue(), which fills free slots through _start(); because a finished run kicks
 * again, the queue drains by itself. The queue's running set holds a job from before the first
 * wait of its start until its run is over, which keeps one job from being started twice. State
 * changes are signalled first and then saved in the background. previewFolder() and _start() watch
 * for the state being destroyed while they wait.
 */
#include "core/state.h"

#include "api/ondrel_api.h"
#include "capture/completeness.h"
#include "capture/file_roles.h"
#include "capture/format_template.h"
#include "capture/scan_async.h"
#include "core/account_session.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/diagnostic_log.h"
#include "core/errors.h"
#include "core/queue_controller.h"
#include "core/text.h"
#include "upload/uploader.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

// Enforced in kickQueue() alone; _start() does not check it, so starts have to go through there.
constexpr int maxConcurrentUploads = 2;

QStringList fileNamesOf(const FolderScan &scan)
{
    QStringList names;
    for (const ScannedFile &file : scan.files)
        names.append(file.filename);
    return names;
}

// A JSON null counts as absent. Once this returns false, at() on the same key finds a value.
bool isNullOrAbsent(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// What of a job must reach the store at once: a restart resumes from these. Progress figures may wait.
struct DurableMarks
{
    JobStatusUi status = JobStatusUi::queued;
    std::optional<qint64> uploadId;
    // One pair per file, in job order: its remote id and whether it is complete. A file that is
    // added, registered or finished therefore makes the marks differ.
    std::vector<std::pair<std::optional<qint64>, bool>> files;
    std::optional<QString> error;

    explicit DurableMarks(const UploadJob &job) : status(job.status), uploadId(job.uploadId), error(job.error)
    {
        files.reserve(job.files.size());
        for (const LocalAsset &file : job.files)
            files.emplace_back(file.remoteId, file.complete);
    }
    // Compares all members, so a field added above takes part by itself, but the constructor must
    // also fill it.
    bool operator==(const DurableMarks &) const = default;
};

} // namespace

// The first scan finds the serial number; if the device has its own data format, a second scan
// applies it. Arguments are taken by value because the coroutine still needs them after its waits.
// The preview is ready only when a collector is bound and no file is missing.
QCoro::Task<DevicePreview> AppState::previewFolder(QString folder, std::optional<QString> serial)
{
    const QPointer<AppState> self(this);
    FolderScan scan = co_await scanSessionFolderAsync(folder);
    if (!self) co_return DevicePreview();
    // Copied while the state is known to exist. The waits further down are not followed by another
    // check, so code after them must use locals and not members.
    const bool zh = zhFlag;
    // A serial passed in wins over the scanned one, even if it is blank: "  " trims to empty and
    // ends in the message below. Pass nullopt to use the scanned serial.
    const QString wanted = serial.value_or(scan.serial.value_or(QString())).trimmed();

    DevicePreview preview;
    if (wanted.isEmpty()) {
        preview.fileNames = fileNamesOf(scan);
        preview.message = tr2(zh, "未读到序列号，请填写或放入 Task_Overview.txt/json 或 meta.json",
                              "No serial found. Enter it or add Task_Overview.txt/json / meta.json");
        co_return preview;
    }
    preview.serialNumber = wanted;
    // This shared pointer keeps the client alive across the request, even if the session drops it
    // meanwhile.
    const std::shared_ptr<OndrelApi> client = session->client();
    if (!client) {
        preview.message = tr2(zh, "未登录", "Not signed in");
        co_return preview;
    }

    try {
        const Json device = co_await client->lookupDevice(wanted);
        std::optional<Json> dataFormat;
        if (!isNullOrAbsent(device, "data_format")) dataFormat = device.at("data_format");
        if (dataFormat) scan = co_await scanSessionFolderAsync(folder, dataFormat);
        // Tested after the second scan, because the device's format may select other files than
        // the first scan did.
        if (scan.files.empty()) {
            preview.message = tr2(zh, "目录里没有可识别文件", "No capture files");
            co_return preview;
        }

        const std::optional<QString> kit = stringMember(device, "kit");
        // Stays nullopt when the catalogue gives no array of roles, which differs from an empty
        // array: only nullopt makes requiredRoles fall back to rolesForKit() below.
        std::optional<QStringList> required;
        if (const auto roles = device.find("required_roles"); roles != device.end() && roles->is_array()) {
            QStringList list;
            for (const Json &role : *roles)
                list.append(jsonTextForm(role));
            required = list;
        }
        QStringList present;
        bool hasChannels = false;
        for (const ScannedFile &file : scan.files) {
            present.append(file.role);
            hasChannels = hasChannels || channelIndex(file.role).has_value();
        }
        // A catalogue that says stereo cannot hold the files of a quad kit: check them as the kit they are.
        const bool checkedAsQuad = !dataFormat && hasChannels && kit == QLatin1String("stereo");
        // For example, kit "stereo" without a data format, plus one file whose role has a channel
        // index, is checked as "quad". A device with no kit at all never matches "stereo" and is
        // left as it is.
        const std::optional<QString> effectiveKit = checkedAsQuad ? std::optional(QStringLiteral("quad")) : kit;
        // The catalogue's own role list goes too, or the quad files would be measured against the
        // stereo list.
        if (checkedAsQuad) required = quadKitRoles();
        const QStringList problems =
            dataFormat ? templateProblems(scan.files, *dataFormat) : missingFor(scan, required, effectiveKit);
        const bool collectorBound = !isNullOrAbsent(device, "collector_id");

        // The first matching branch gives the message, so an unbound device is reported before
        // missing files; those still reach the caller in preview.missing.
        if (!collectorBound) {
            preview.message = tr2(zh, "设备未绑定采集员，请先绑定到当前账号后上传",
                                  "Device has no collector. Bind it to your account before uploading.");
        } else if (!problems.isEmpty() && checkedAsQuad) {
            preview.message = zh ? QStringLiteral("设备台账是双目，但文件是四目；已按四目检查。缺少：") +
                                       problems.join(QStringLiteral("、")) +
                                       QStringLiteral("（请把设备型号改成四目，如 Torvi Vav 4）")
                                 : QStringLiteral("Device catalog is stereo but files are quad; checked as quad. "
                                                  "Missing: ") +
                                       problems.join(QStringLiteral(", "));
        } else if (!problems.isEmpty()) {
            preview.message = zh ? QStringLiteral("文件不齐套，缺少：") + problems.join(QStringLiteral("、"))
                                 : QStringLiteral("Incomplete kit: ") + problems.join(QStringLiteral(", "));
        } else if (checkedAsQuad) {
            preview.message = tr2(zh, "文件齐套（按四目）。设备台账仍是双目，建议改成「Torvi Vav 4」等四目型号",
                                  "Files complete as quad. Device catalog is still stereo — update the device model.");
        }

        // Worked out from the checks and not from the message, since files that are complete as
        // quad carry advice and are still ready.
        preview.ready = collectorBound && problems.isEmpty();
        preview.serialNumber = stringMember(device, "serial_number").value_or(wanted);
        preview.name = stringMember(device, "name");
        preview.kit = effectiveKit;
        preview.requiredRoles = required ? *required : rolesForKit(effectiveKit, present);
        preview.dataFormat = dataFormat;
        preview.collectorName = stringMember(device, "collector_name");
        preview.fileNames = fileNamesOf(scan);
        preview.missing = problems;
    } catch (const FormatError &e) {
        // Starts afresh, so that a throw between the assignments above cannot leave a preview
        // marked ready with half its fields.
        preview = DevicePreview();
        preview.serialNumber = wanted;
        preview.message = e.message();
    } catch (const ApiException &e) {
        // The folder was scanned before the request failed, so its file names are still shown.
        // Exceptions other than these two kinds pass to the awaiting caller.
        preview = DevicePreview();
        preview.serialNumber = wanted;
        preview.message = e.message();
        preview.fileNames = fileNamesOf(scan);
    }
    co_return preview;
}

void AppState::addJob(NewJob request)
{
    auto job = std::make_shared<UploadJob>();
    // Milliseconds since the epoch, as the stored ids are; two jobs added within one millisecond still differ.
    qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    // With 1000 and 1001 already taken, a stamp of 1000 moves on to 1002.
    while (queue->job(QString::number(stamp)))
        ++stamp;
    job->id = QString::number(stamp);
    job->collectorName = std::move(request.collectorName);
    job->dataFormat = std::move(request.dataFormat);
    job->files = std::move(request.files);
    job->folder = std::move(request.folder);
    job->labelId = request.labelId;
    job->labelTitle = std::move(request.labelTitle);
    job->missing = std::move(request.missing);
    job->requiredRoles = std::move(request.requiredRoles);
    job->serial = std::move(request.serial);
    job->sessionId = std::move(request.sessionId);
    job->validateAfterUpload = request.validateAfterUpload;
    job->operatorName = session->displayName;
    job->status = JobStatusUi::queued;
    job->progress = 0.0;
    job->bytesDone = 0;
    job->phase = QStringLiteral("uploading");
    job->fromSd = false;
    // The files of a folder are listed when the upload starts.
    qCInfo(logUpload, "job %s added: session %s, device %s", qUtf8Printable(job->id), qUtf8Printable(job->sessionId),
           qUtf8Printable(job->serial));
    // The pointer is moved away here, so the log line that reads the job has to come before.
    // kickQueue() walks the rows from 0, so a job put in front is considered before older waiting
    // ones.
    queue->insertJob(0, std::move(job));
    Q_EMIT changed();
    persistInBackground();
    kickQueue();
}

// May be called at any time: it does nothing while signed out, while the version status forbids
// uploads, or when no slot is free.
void AppState::kickQueue()
{
    if (!session->client() || !session->signedIn) return;
    const VersionStatus status = version->status;
    // A check still in progress blocks as well. Nothing here waits for it, so a later call has to
    // start the jobs.
    if (status == VersionStatus::upgradeRequired || status == VersionStatus::unavailable ||
        status == VersionStatus::checking)
        return;
    const JobsView jobList = queue->jobs();
    const auto uploading = std::count_if(jobList.begin(), jobList.end(),
                                         [](const UploadJob &job) { return job.status == JobStatusUi::uploading; });
    // The larger count is used, not the sum, because an active job is normally in both. With one
    // job uploading and a second still in its version check, the counts are 1 and 2, so no slot is
    // left; a sum would count the first job twice. A paused job whose run has not ended yet also
    // keeps its slot.
    const qsizetype active = std::max<qsizetype>(uploading, queue->running().size());
    qsizetype slots = maxConcurrentUploads - active;
    // Collected first: a start changes `running` before it first waits.
    std::vector<std::shared_ptr<UploadJob>> starting;
    for (std::size_t row = 0; row < jobList.size() && slots > 0; ++row) {
        const UploadJob &job = jobList[row];
        // A job can be queued and running at once, during its version check or when it was resumed
        // before its old run ended. It must not get a second run; the kick at the end of the first
        // one looks at it again.
        if (job.status != JobStatusUi::queued || queue->running().contains(job.id)) continue;
        starting.push_back(queue->job(job.id));
        --slots;
    }
    for (const std::shared_ptr<UploadJob> &job : starting)
        startDetached(_start(job), QStringLiteral("the upload of job %1").arg(job->id));
}

// Claims the job, checks the version, uploads, records how the run ended, saves, and then kicks
// the queue. The shared pointer keeps the job alive even if it is removed from the queue during
// the run.
QCoro::Task<void> AppState::_start(std::shared_ptr<UploadJob> job)
{
    const QPointer<AppState> self(this);
    const std::shared_ptr<OndrelApi> client = session->client();
    if (!client || queue->running().contains(job->id)) co_return;
    // Compared again after the version check, together with the client, so that a session that
    // changed during the wait does not start this upload.
    const int generation = session->generation();
    // Marked before the first wait; otherwise another kickQueue() during the version check would
    // start the same job again. Each later exit with the state still alive has to take the mark
    // off, or the slot stays occupied.
    queue->markRunning(job->id, true);

    const bool allowed = co_await checkVersion();
    if (!self) co_return;
    if (!allowed || session->client() != client || session->generation() != generation || !session->signedIn) {
        queue->markRunning(job->id, false);
        co_return;
    }
    // The job may have been removed or paused during the wait. Comparing pointers also rejects a
    // different job that now has the same id.
    if (queue->job(job->id) != job || job->pauseRequested || job->status != JobStatusUi::queued) {
        queue->markRunning(job->id, false);
        co_return;
    }
    job->status = JobStatusUi::uploading;
    job->pauseRequested = false;
    job->error.reset();
    Q_EMIT changed();
    queue->noteProgress(job->id);
    persistInBackground();
    if (job->uploadId) {
        qCInfo(logUpload, "job %s started, resuming upload %lld", qUtf8Printable(job->id),
               static_cast<long long>(*job->uploadId));
    } else {
        qCInfo(logUpload, "job %s started", qUtf8Printable(job->id));
    }
    QElapsedTimer running;
    running.start();

    // Taken after the status became uploading, so that change is not counted as new at the first
    // progress call. Shared, so that copies of the callback compare against the same marks.
    auto marks = std::make_shared<DurableMarks>(*job);
    const auto onProgress = [self, job, marks] {
        if (!self) return;
        Q_EMIT self->changed();
        self->queue->noteProgress(job->id);
        // A file that gets its remote id or becomes complete is saved at once; a call where only
        // byte counts moved goes to the timer.
        DurableMarks now(*job);
        if (now == *marks) {
            self->persistProgressSoon();
            return;
        }
        *marks = std::move(now);
        self->persistInBackground();
    };
    // The handlers below write only to the job and the log, so they may run after the state is
    // gone; the check for that follows them.
    try {
        co_await runUpload(client, job, onProgress, workers);
        qCInfo(logUpload, "job %s completed: %lld bytes in %.1f s", qUtf8Printable(job->id),
               static_cast<long long>(job->bytesTotal()), static_cast<double>(running.elapsed()) / 1000.0);
    } catch (const PauseRequested &) {
        // A job the user paused is paused already; a stop of the version gate or a removal leaves it so too.
        if (job->status == JobStatusUi::uploading) {
            job->status = JobStatusUi::paused;
            // The user's pause was told when it was asked for; this one came from the version gate or the end of
            // the run.
            qCInfo(logUpload, "job %s paused: its upload was stopped", qUtf8Printable(job->id));
        }
    } catch (const ApiException &e) {
        job->status = JobStatusUi::failed;
        job->error = e.message();
        qCWarning(logUpload, "job %s failed (HTTP %d) after %.1f s: %s", qUtf8Printable(job->id), e.statusCode,
                  static_cast<double>(running.elapsed()) / 1000.0, qUtf8Printable(e.message()));
    } catch (...) {
        // Other exceptions end here too. One that escaped would skip the unmarking below and hold
        // an upload slot for good.
        job->status = JobStatusUi::failed;
        job->error = describe(std::current_exception());
        qCWarning(logUpload, "job %s failed after %.1f s: %s", qUtf8Printable(job->id),
                  static_cast<double>(running.elapsed()) / 1000.0, qUtf8Printable(*job->error));
    }
    if (!self) co_return;
    // The slot is free from here on, so another caller's kick may fill it while the save below is
    // still being written.
    queue->markRunning(job->id, false);
    Q_EMIT changed();
    queue->noteProgress(job->id);
    try {
        co_await _persistPrefs();
    } catch (...) {
        // The job's end stays in memory and the next save writes it; the queue goes on either way.
    }
    if (!self) co_return;
    kickQueue();
}

void AppState::pauseJob(const QString &id)
{
    const std::shared_ptr<UploadJob> job = queue->job(id);
    if (!job) return;
    // _start() reads this flag after its version check, so a job already claimed but not yet
    // uploading is stopped by the flag while its status stays queued.
    job->pauseRequested = true;
    // A waiting job is paused too: the request alone is not stored, and the job would start again after a restart.
    if (job->status == JobStatusUi::uploading ||
        (job->status == JobStatusUi::queued && !queue->running().contains(id))) {
        job->status = JobStatusUi::paused;
        qCInfo(logUpload, "job %s paused by the user", qUtf8Printable(id));
    }
    Q_EMIT changed();
    queue->noteProgress(id);
    persistInBackground();
}

void AppState::resumeJob(const QString &id)
{
    const std::shared_ptr<UploadJob> job = queue->job(id);
    // Without files, or a folder to list them from, there is nothing to upload.
    if (!job || (job->files.empty() && job->folder.isEmpty())) return;
    if (job->status == JobStatusUi::failed)
        qCInfo(logUpload, "job %s retried; it had failed: %s", qUtf8Printable(id),
               qUtf8Printable(job->error.value_or(QString())));
    else if (job->status == JobStatusUi::paused)
        qCInfo(logUpload, "job %s resumed", qUtf8Printable(id));
    // Must be cleared before the kick, or _start() would turn the job away. The upload id is left
    // alone, so a run that already has one continues that upload.
    job->pauseRequested = false;
    job->error.reset();
    job->status = JobStatusUi::queued;
    Q_EMIT changed();
    queue->noteProgress(id);
    persistInBackground();
    kickQueue();
}

void AppState::removeJob(const QString &id)
{
    const std::shared_ptr<UploadJob> job = queue->job(id);
    // An uploading job has to be paused first. After that it can be removed even if its run has
    // not ended yet.
    if (!job || job->status == JobStatusUi::uploading) return;
    // A run still winding down stops at its next check.
    job->pauseRequested = true;
    // The local pointer keeps the job alive past its removal, so the log line below still works if
    // id refers to the job's own string. No kick is needed, because removal frees no slot: a run
    // winding down keeps its mark until it ends.
    queue->removeJob(id);
    qCInfo(logUpload, "job %s removed", qUtf8Printable(id));
    Q_EMIT changed();
    persistInBackground();
}

// Gives an empty list when there is no client; a failed request throws to the awaiting caller. No
// member is used after the wait, so the state's lifetime needs no check here.
QCoro::Task<std::vector<SelectableLabel>> AppState::loadLabels()
{
    const std::shared_ptr<OndrelApi> client = session->client();
    std::vector<SelectableLabel> labels;
    if (!client) co_return labels;
    const Json list = co_await client->labels();
    for (const Json &label : list)
        labels.push_back(SelectableLabel::fromJson(label));
    co_return labels;
}

bool AppState::hasActiveTransfers() const
{
    // Covers jobs whose status is not uploading, such as one in its version check or one paused
    // with its run still ending.
    if (!queue->running().isEmpty()) return true;
    const JobsView jobList = queue->jobs();
    return std::any_of(jobList.begin(), jobList.end(),
                       [](const UploadJob &job) { return job.status == JobStatusUi::uploading; });
}

void AppState::persistProgressSoon()
{
    // Progress alone is written at most once per interval; resuming relies on the service's part table, so a
    // figure a little behind costs nothing.
    if (!progressSave->isActive()) progressSave->start();
}

} // namespace ondrel
