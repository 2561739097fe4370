/*
 * Carries out the commands that fill, run, change and list the upload queue, working on the
 * AppState of a signed-in CliRun. Each command answers --help first, then takes the service
 * option, parses the rest and signs in; pause and remove share these steps in openJobCommand.
 * Upload and resume put jobs in the queue and, unless --no-wait is given, pass their ids to
 * runQueueToEnd, which turns an event loop until those jobs have ended, uploads are blocked or a
 * stop signal has been dealt with. Messages and progress go to `err`, while help and the job list
 * go to `out`.
 */
#include "queue_commands.h"

#include "capture/capture_identity.h"
#include "capture/scan_async.h"
#include "cli_run.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "core/stop_signals.h"
#include "queue_json.h"
#include "queue_progress.h"
#include "terminal.h"
#include "terminal_text.h"

#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace ondrel::cli {
namespace {

constexpr int exitAllSubmitted = 0;
// Also the status for an unknown job id, labels that cannot be loaded, and a run blocked by a lost
// sign-in or the version check.
constexpr int exitSomeFailed = 1;
// Also returned when openSignedIn gives no run and when the label id matches no label.
constexpr int exitUsage = 2;
// The shell convention for a program ended by Ctrl-C: 128 + 2, the number of SIGINT. SIGTERM gives
// the same status here.
constexpr int exitStopped = 130;

// The tick also bounds how late an expired pause deadline is noticed, since the deadline itself
// wakes nothing up.
constexpr int progressTickMs = 200;
// A paused run stops at its next part; this bounds how long Ctrl-C waits for that before the final save.
constexpr int pauseWaitMs = 10000;

// Thrown while the command line is checked and caught in the same command, which prints the
// message above its usage text. It does not derive from std::exception, so a handler for that type
// would miss it.
struct UsageError
{
    QString message;
};

QString uploadUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel upload 文件夹... --label 标签ID [--session-id ID] [--serial 序列号] [--validate] "
               "[--no-wait] [--service 地址]\n"
               "像新建任务向导一样识别每个采集文件夹，把可以上传的加入队列，然后运行队列直到全部结束。\n"
               "--session-id 和 --serial 只能用于一个文件夹。全部提交成功返回 0，有失败或被拒绝的文件夹返回 1。\n"
               "示例: ondrel upload ~/captures/ego_SE4A0001_20240102_030405 --label 12\n",
               "Usage: ondrel upload FOLDER... --label ID [--session-id ID] [--serial SN] [--validate] [--no-wait] "
               "[--service URL]\n"
               "Looks up each capture folder as the new-job wizard does, queues the ready ones and runs the queue\n"
               "until every job has ended. --session-id and --serial need exactly one folder.\n"
               "Exit status 0 when every job was submitted, 1 when any failed or a folder was refused.\n"
               "Example: ondrel upload ~/captures/ego_SE4A0001_20240102_030405 --label 12\n");
}

QString resumeUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel resume [任务ID...] [--no-wait] [--service 地址]\n"
               "重新排队给出的任务（不给出时为所有已暂停的任务），然后运行队列直到全部结束。\n"
               "示例: ondrel resume\n",
               "Usage: ondrel resume [JOB_ID...] [--no-wait] [--service URL]\n"
               "Queues the given jobs again (every paused job when none is given) and runs the queue until every\n"
               "job has ended.\n"
               "Example: ondrel resume\n");
}

QString pauseUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel pause 任务ID [--service 地址]\n"
               "暂停一个任务；ondrel resume 可以继续。任务 ID 见 ondrel queue。\n"
               "示例: ondrel pause 1718000000000\n",
               "Usage: ondrel pause JOB_ID [--service URL]\n"
               "Pauses one job; ondrel resume continues it. Job ids are listed by ondrel queue.\n"
               "Example: ondrel pause 1718000000000\n");
}

QString removeUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel remove 任务ID [--service 地址]\n"
               "从队列中移除一个任务（正在上传的任务先暂停）。本地文件不受影响。\n"
               "示例: ondrel remove 1718000000000\n",
               "Usage: ondrel remove JOB_ID [--service URL]\n"
               "Removes one job from the queue (a running one is paused first). Local files are left alone.\n"
               "Example: ondrel remove 1718000000000\n");
}

QString queueUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel queue [--json] [--service 地址]\n"
               "列出当前账号的上传任务: ID、会话 ID、文件夹、状态、阶段、进度、字节数、速度、错误、上传 ID。\n"
               "示例: ondrel queue --json\n",
               "Usage: ondrel queue [--json] [--service URL]\n"
               "Lists the upload jobs of the signed-in account: id, session id, folder, status, stage, progress,\n"
               "bytes, speed, error and upload id.\n"
               "Example: ondrel queue --json\n");
}

// Looks at the raw arguments before they are parsed, so help is shown even if the rest of the line
// is wrong. A value counts too: `--session-id -h` prints help.
bool wantsHelp(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"));
}

// Parses `arguments` (after the command word) into `parser`; throws UsageError for an unknown option.
void parseOrThrow(QCommandLineParser &parser, const QStringList &arguments)
{
    // Makes `-label 12` mean `--label 12`; by default Qt would read it as the short options l, a,
    // b, e and l.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // parse() skips the first entry as the program name, so one is put in front or the first real
    // argument would be lost. Unlike process(), parse() does not end the program on an error,
    // which leaves the message and exit status to the caller.
    if (!parser.parse(QStringList{QStringLiteral("ondrel")} + arguments)) throw UsageError{parser.errorText()};
}

int usageFailure(QTextStream &err, const QString &message, const QString &usage)
{
    err << message << QStringLiteral("\n\n") << usage;
    return exitUsage;
}

// Why uploads cannot run now, when they cannot.
std::optional<QString> versionBlock(const AppState &state, bool zh)
{
    switch (state.versionStatus()) {
    case VersionStatus::upgradeRequired:
        return tr2(zh, "当前版本过低，需要升级后才能上传: ", "This version is too old to upload; upgrade first: ") +
               state.uploaderDownloadUrl();
    case VersionStatus::unavailable:
        return tr2(zh, "无法确认版本要求，暂时不能上传。", "The version requirement cannot be checked; uploads wait.");
    // Other statuses do not hold uploads back.
    default:
        return std::nullopt;
    }
}

// Paused, failed and submitted jobs count as ended, so a paused job does not keep runQueueToEnd
// waiting.
bool isActive(const UploadJob &job)
{
    return job.status == JobStatusUi::queued || job.status == JobStatusUi::uploading;
}

// Repeats --service when this run was given one, so that the suggested command goes to the same
// service.
QString resumeHint(const RunOptions &options)
{
    QString hint = QStringLiteral("ondrel resume");
    if (options.service) hint += QStringLiteral(" --service ") + *options.service;
    return hint;
}

// Runs the queue until none of `tracked` is queued or running any more, with progress on `err`. Ctrl-C and SIGTERM
// pause the running jobs and end with 130.
int runQueueToEnd(CliRun &run, const RunOptions &options, QSet<QString> tracked, StopSignals &stops, QTextStream &err,
                  bool zh)
{
    // `tracked` is a copy, so the ids added below do not reach the caller's set. They are added
    // before `progress` is built, which is given the complete set.
    AppState &state = run.state();
    // Jobs the queue starts anyway (left queued or running by an earlier run) are part of this run's outcome.
    for (const UploadJob &job : state.jobs())
        if (isActive(job)) tracked.insert(job.id);

    const bool live = stderrIsTerminal();
    QueueProgress progress(state, err, live, zh, tracked);
    QEventLoop loop;
    bool stopping = false;
    std::optional<QString> blocked;
    QDeadlineTimer pauseDeadline;

    // Looks at the running set as well as the status: a job can already be paused while its run is
    // still winding down. A tracked job that has left the queue and is not running no longer
    // counts.
    const auto pending = [&] {
        const JobsView jobs = state.jobs();
        for (const QString &id : std::as_const(tracked)) {
            const UploadJob *job = jobs.find(id);
            if (job && isActive(*job)) return true;
            if (state.running().contains(id)) return true;
        }
        return false;
    };
    // Runs on each tick and after state changes. The order matters: once a stop has begun, sign-in
    // and version are no longer looked at, so neither can cut short the wait for paused runs.
    const auto check = [&] {
        progress.update();
        if (stopping) {
            // Waits for all runs, tracked or not, until they have stopped or the deadline has
            // passed.
            if (state.running().isEmpty() || pauseDeadline.hasExpired()) loop.quit();
            return;
        }
        if (!state.signedIn()) {
            blocked = state.sessionNotice().value_or(
                tr2(zh, "登录已失效，请重新运行 ondrel login。", "The sign-in has ended; run ondrel login again."));
            loop.quit();
            return;
        }
        // Uploads already running may finish; the block takes effect once nothing runs. It is
        // tested before `pending`, because queued jobs that cannot start would otherwise keep the
        // loop going without end.
        if (const std::optional<QString> why = versionBlock(state, zh); why && state.running().isEmpty()) {
            blocked = why;
            loop.quit();
            return;
        }
        if (!pending()) loop.quit();
    };
    const auto stop = [&] {
        // A second Ctrl-C changes nothing; without this it would push the deadline back by another
        // ten seconds.
        if (stopping) return;
        stopping = true;
        pauseDeadline.setRemainingTime(pauseWaitMs);
        // Covers a job whose run has begun although its status does not say uploading yet. Jobs
        // that are merely queued are not asked to pause.
        for (const UploadJob &job : state.jobs())
            if (job.status == JobStatusUi::uploading || state.running().contains(job.id)) state.pauseJob(job.id);
        // With nothing running this ends the loop at once instead of at the next tick.
        check();
    };

    QTimer ticker;
    ticker.setInterval(progressTickMs);
    // `loop` is the context object of these connections, so they end with it. `state` and `stops`
    // outlive this function and could otherwise call lambdas whose captured locals are gone.
    QObject::connect(&ticker, &QTimer::timeout, &loop, check);
    // Queued, so `check` runs from the event loop after the code that emitted the signal has
    // returned, not in the middle of its update.
    QObject::connect(&state, &AppState::changed, &loop, check, Qt::QueuedConnection);
    QObject::connect(&stops, &StopSignals::stopRequested, &loop, stop);
    ticker.start();
    // Called after the connections are made, so that changes it sets off are noticed.
    state.kickQueue();
    // A signal that came earlier, for example while folders were being scanned, was emitted before
    // the connection existed; `received()` still reports it.
    if (stops.received())
        stop();
    else
        check();
    // A quit() before exec() is not remembered, so the call to `check` above cannot keep the loop
    // from starting, and its conditions are asked again here. A stop enters the loop while runs
    // remain and time is left; otherwise it is entered when nothing blocks and a job is pending.
    if (stopping ? !(state.running().isEmpty() || pauseDeadline.hasExpired()) : (!blocked && pending())) loop.exec();
    ticker.stop();
    // The last changes may have come after the last tick.
    if (!live) progress.update();
    progress.finish();

    const L10n l10n(zh);
    // Becomes false for a tracked job in any state but submitted: with two submitted and one
    // paused the result is 1. Jobs no longer in the queue are not counted.
    bool allSubmitted = true;
    for (const UploadJob &job : state.jobs()) {
        if (!tracked.contains(job.id)) continue;
        // Plain lines have told every end already; the live block was cleared.
        if (live) err << progressLine(l10n, job) << u'\n';
        if (job.status != JobStatusUi::submitted) allSubmitted = false;
    }
    // A stop decides the status even if the tracked jobs were all submitted in the meantime.
    if (stopping) {
        // Closed before the message, which tells the user that the state is saved.
        // runUploadCommand returns directly on this status and adds nothing more to the run.
        run.close();
        err << tr2(zh, "已暂停，状态已保存。继续上传请运行: ", "Paused and saved. To continue, run: ")
            << resumeHint(options) << u'\n';
        return exitStopped;
    }
    if (blocked) {
        err << *blocked << u'\n';
        return exitSomeFailed;
    }
    return allSubmitted ? exitAllSubmitted : exitSomeFailed;
}

// Adds one ready folder as the wizard does; the message of a refused folder otherwise.
QCoro::Task<std::optional<QString>> addFolder(AppState &state, QString folder, const SelectableLabel &label,
                                              std::optional<QString> sessionId, std::optional<QString> serial,
                                              bool validate, bool zh, QString *jobId)
{
    // The folder, session id and serial are held by value because the coroutine can be suspended.
    // `state`, `label` and `jobId` refer to the caller's objects, which must live until the task
    // ends; runUploadCommand sees to that by running it to its end in one expression.
    const DevicePreview preview = co_await state.previewFolder(folder, serial);
    if (!preview.ready) co_return preview.message.value_or(tr2(zh, "设备未就绪", "The device is not ready"));
    FolderScan scan;
    // The scan needs the data format found by the preview, so it comes second. A failure becomes
    // this folder's message, and the folders after it are still tried.
    try {
        scan = co_await scanSessionFolderAsync(folder, preview.dataFormat);
    } catch (...) {
        co_return describe(std::current_exception());
    }
    QString session;
    try {
        // A given id skips captureSessionId altogether, so a folder for which that function throws
        // can still be queued with --session-id.
        session = sessionId ? *sessionId : captureSessionId(folder);
    } catch (...) {
        co_return describe(std::current_exception());
    }
    NewJob job;
    job.collectorName = preview.collectorName.value_or(QString());
    job.dataFormat = preview.dataFormat;
    job.files = localAssetsOf(scan.files);
    job.folder = folder;
    job.labelId = label.id;
    job.labelTitle = label.title;
    job.missing = preview.missing;
    job.requiredRoles = preview.requiredRoles;
    // The preview's serial number wins over the one from the command line; with neither, the field
    // is empty.
    job.serial = preview.serialNumber.value_or(serial.value_or(QString()));
    job.sessionId = session;
    job.validateAfterUpload = validate;
    // The id is read from the front of the list right after this, which relies on the new job
    // being placed first and on nothing suspending in between.
    state.addJob(std::move(job));
    *jobId = state.jobs().front().id;
    co_return std::nullopt;
}

// A job named on the command line, or a message saying it is not in the queue.
const UploadJob *namedJob(const AppState &state, const QString &id, QTextStream &err, bool zh)
{
    // Callers test the result for null and look the job up again when they need it, since changes
    // to the queue may make an earlier pointer invalid.
    const UploadJob *job = state.jobs().find(id);
    if (!job) err << tr2(zh, "队列中没有这个任务: ", "No such job in the queue: ") << id << u'\n';
    return job;
}

// Lets running uploads notice a pause before the final save (bounded).
void waitForRunsToStop(AppState &state)
{
    // The nested loop keeps events flowing so that runs can react to the pause. It waits for all
    // runs in this process, not just the job named by the command.
    QEventLoop loop;
    QTimer ticker;
    QDeadlineTimer deadline(pauseWaitMs);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        if (state.running().isEmpty() || deadline.hasExpired()) loop.quit();
    });
    ticker.start(50);
    // With nothing running there is no wait at all, not even for the first tick.
    if (!state.running().isEmpty()) loop.exec();
}

// What `pause ID` and `remove ID` share: help, options, the one job id and the signed-in run. Null when the command
// ends here, with the exit status in `status`.
struct JobCommand
{
    RunOptions options;
    QString id;
    // The AppState reference used by the commands comes from this run, so the JobCommand must stay
    // alive as long as that reference is in use.
    std::unique_ptr<CliRun> run;
};

std::optional<JobCommand> openJobCommand(const QStringList &arguments, const QString &usage, QTextStream &out,
                                         QTextStream &err, bool zh, int &status)
{
    if (wantsHelp(arguments)) {
        out << usage;
        // A null result is not always a failure: help ends here with 0.
        status = exitAllSubmitted;
        return std::nullopt;
    }
    JobCommand command;
    QStringList rest = arguments;
    // Set ahead for the early returns below that assign no status, namely a bad service option and
    // a failed sign-in. After success the callers do not read it.
    status = exitUsage;
    if (!takeServiceOption(rest, command.options, err)) return std::nullopt;
    QCommandLineParser parser;
    try {
        parseOrThrow(parser, rest);
        // `ondrel pause` and `ondrel pause 1 2` are both turned down here, before any sign-in.
        if (parser.positionalArguments().size() != 1) throw UsageError{tr2(zh, "请给出一个任务 ID", "Name one job id")};
    } catch (const UsageError &e) {
        status = usageFailure(err, e.message, usage);
        return std::nullopt;
    }
    command.run = openSignedIn(command.options, err, zh);
    if (!command.run) return std::nullopt;
    command.id = parser.positionalArguments().constFirst();
    if (!namedJob(command.run->state(), command.id, err, zh)) {
        status = exitSomeFailed;
        return std::nullopt;
    }
    return command;
}

} // namespace

// Checks the whole command line first, then signs in, finds the label, queues the folders one
// after another and runs the queue. A refused folder does not stop the others but is remembered
// for the exit status.
int runUploadCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    if (wantsHelp(arguments)) {
        out << uploadUsage(zh);
        return exitAllSubmitted;
    }
    QStringList rest = arguments;
    RunOptions options;
    // Has to come before parsing: the parser below declares no --service and would report it as
    // unknown.
    if (!takeServiceOption(rest, options, err)) return exitUsage;

    QCommandLineParser parser;
    const QCommandLineOption labelOption(QStringLiteral("label"), QString(), QStringLiteral("id"));
    const QCommandLineOption sessionOption(QStringLiteral("session-id"), QString(), QStringLiteral("id"));
    const QCommandLineOption serialOption(QStringLiteral("serial"), QString(), QStringLiteral("sn"));
    const QCommandLineOption validateOption(QStringLiteral("validate"));
    const QCommandLineOption noWaitOption(QStringLiteral("no-wait"));
    parser.addOptions({labelOption, sessionOption, serialOption, validateOption, noWaitOption});
    qint64 labelId = 0;
    QStringList folders;
    try {
        parseOrThrow(parser, rest);
        folders = parser.positionalArguments();
        if (folders.isEmpty()) throw UsageError{tr2(zh, "请给出至少一个文件夹", "Name at least one folder")};
        if (!parser.isSet(labelOption)) throw UsageError{tr2(zh, "需要 --label 标签ID", "--label ID is required")};
        bool ok = false;
        // `ok` is false for an empty text, for `12a` and for a number too large for 64 bits. A
        // number that passes must still match a loaded label further down.
        labelId = parser.value(labelOption).toLongLong(&ok);
        if (!ok) throw UsageError{tr2(zh, "--label 需要数字 ID", "--label needs a numeric id")};
        if ((parser.isSet(sessionOption) || parser.isSet(serialOption)) && folders.size() != 1)
            throw UsageError{tr2(zh, "--session-id 和 --serial 只能用于一个文件夹",
                                 "--session-id and --serial need exactly one folder")};
        // A blank id would otherwise be used as given, because a set --session-id replaces the one
        // taken from the folder.
        if (parser.isSet(sessionOption) && parser.value(sessionOption).trimmed().isEmpty())
            throw UsageError{tr2(zh, "请填写会话 ID", "Enter a session ID")};
    } catch (const UsageError &e) {
        return usageFailure(err, e.message, uploadUsage(zh));
    }

    // Made before the sign-in, so a Ctrl-C while signing in, loading labels or scanning is kept
    // for the `received()` checks below. It is also destroyed after `run`.
    StopSignals stops;
    const std::unique_ptr<CliRun> run = openSignedIn(options, err, zh);
    if (!run) return exitUsage;
    AppState &state = run->state();

    std::optional<SelectableLabel> label;
    try {
        // `label` takes a copy, so it stays valid when the loaded list is gone; addFolder works
        // with a reference to it.
        for (const SelectableLabel &each : runToEnd(state.loadLabels()))
            if (each.id == labelId) label = each;
    } catch (...) {
        err << tr2(zh, "无法读取标签: ", "Cannot load the labels: ") << describe(std::current_exception()) << u'\n';
        return exitSomeFailed;
    }
    if (!label) {
        err << tr2(zh, "没有这个标签: ", "No such label: ") << labelId
            << tr2(zh, "（ondrel labels 列出可用标签）\n", " (ondrel labels lists them)\n");
        return exitUsage;
    }

    const std::optional<QString> sessionId =
        parser.isSet(sessionOption) ? std::optional(parser.value(sessionOption).trimmed()) : std::nullopt;
    const std::optional<QString> serial =
        parser.isSet(serialOption) ? std::optional(parser.value(serialOption).trimmed()) : std::nullopt;
    bool refused = false;
    QSet<QString> added;
    for (const QString &given : std::as_const(folders)) {
        if (stops.received()) break;
        // Makes the path independent of the current directory, which may differ when a later run
        // resumes the job. In /data, `x/../s1/` becomes `/data/s1`.
        const QString folder = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
        QString jobId;
        std::optional<QString> message;
        try {
            // addFolder turns scan and session id errors into messages itself; what the preview or
            // adding the job throws is caught here and has the same effect.
            message =
                runToEnd(addFolder(state, folder, *label, sessionId, serial, parser.isSet(validateOption), zh, &jobId));
        } catch (...) {
            message = describe(std::current_exception());
        }
        if (message) {
            err << folder << QStringLiteral(": ") << *message << u'\n';
            refused = true;
        } else {
            err << folder << QStringLiteral(": ") << tr2(zh, "已加入队列，任务 ", "queued as job ") << jobId << u'\n';
            added.insert(jobId);
        }
    }
    // Without waiting the jobs stay queued (a started one is stored as running); the next run picks them up.
    if (parser.isSet(noWaitOption) && !stops.received()) return refused ? exitSomeFailed : exitAllSubmitted;
    // With no job added, older queued jobs are not started either. After a stop signal the call
    // below is still made, because it pauses, saves and returns 130.
    if (added.isEmpty() && !stops.received()) return exitSomeFailed;
    const int status = runQueueToEnd(*run, options, added, stops, err, zh);
    if (status == exitStopped) return status;
    // One folder refused and another submitted gives 1. A stop was returned above, so it is not
    // hidden by a refusal.
    return refused ? exitSomeFailed : status;
}

int runResumeCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    if (wantsHelp(arguments)) {
        out << resumeUsage(zh);
        return exitAllSubmitted;
    }
    QStringList rest = arguments;
    RunOptions options;
    if (!takeServiceOption(rest, options, err)) return exitUsage;
    QCommandLineParser parser;
    const QCommandLineOption noWaitOption(QStringLiteral("no-wait"));
    parser.addOption(noWaitOption);
    try {
        parseOrThrow(parser, rest);
    } catch (const UsageError &e) {
        return usageFailure(err, e.message, resumeUsage(zh));
    }

    StopSignals stops;
    const std::unique_ptr<CliRun> run = openSignedIn(options, err, zh);
    if (!run) return exitUsage;
    AppState &state = run->state();
    QStringList ids = parser.positionalArguments();
    bool unknown = false;
    // Without ids, paused jobs alone are taken up; a failed job has to be named to be tried again.
    if (ids.isEmpty()) {
        for (const UploadJob &job : state.jobs())
            if (job.status == JobStatusUi::paused) ids.append(job.id);
    } else {
        // All ids are checked before a job is touched, so one mistyped id leaves the queue
        // unchanged, and each unknown id gets its own message.
        for (const QString &id : std::as_const(ids))
            if (!namedJob(state, id, err, zh)) unknown = true;
        if (unknown) return exitSomeFailed;
    }
    QSet<QString> resumed;
    for (const QString &id : std::as_const(ids)) {
        // Looked up afresh on each pass, because resuming the previous job may have changed the
        // list. A submitted job is passed over without an error.
        const UploadJob *job = state.jobs().find(id);
        if (!job || job->status == JobStatusUi::submitted) continue;
        // A job stored as uploading by an earlier run needs no resume, but is still tracked to its
        // end.
        if (job->status != JobStatusUi::uploading) state.resumeJob(id);
        resumed.insert(id);
    }
    // One view is kept so that begin() and end() below come from the same object.
    const JobsView jobs = state.jobs();
    // Jobs left queued or uploading are reason enough to run the queue even if nothing was
    // resumed. Having nothing to do counts as success.
    if (resumed.isEmpty() && std::none_of(jobs.begin(), jobs.end(), isActive)) {
        err << tr2(zh, "没有可继续的任务\n", "Nothing to resume\n");
        return exitAllSubmitted;
    }
    if (parser.isSet(noWaitOption)) return exitAllSubmitted;
    return runQueueToEnd(*run, options, resumed, stops, err, zh);
}

int runPauseCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    int status = exitUsage;
    const std::optional<JobCommand> command = openJobCommand(arguments, pauseUsage(zh), out, err, zh, status);
    if (!command) return status;
    AppState &state = command->run->state();
    const QString &id = command->id;
    const UploadJob *job = state.jobs().find(id);
    // These jobs have ended, so there is nothing to pause; the stage is printed as the reason. The
    // pointer cannot be null here, since openJobCommand has just found the id.
    if (job->status == JobStatusUi::submitted || job->status == JobStatusUi::failed) {
        err << id << QStringLiteral(": ") << job->stageLabel(L10n(zh)) << u'\n';
        return exitSomeFailed;
    }
    state.pauseJob(id);
    // A job the pause did not reach (one whose run is just starting) is said to stay as it is.
    if (const UploadJob *now = state.jobs().find(id); now && now->status != JobStatusUi::paused) {
        err << id << QStringLiteral(": ") << now->stageLabel(L10n(zh))
            << tr2(zh, "；只有正在上传的任务可以暂停\n", "; only an uploading job can be paused\n");
        // Comes after the message because the wait turns the event loop, during which the queue
        // can change and `now` may stop being valid.
        waitForRunsToStop(state);
        return exitSomeFailed;
    }
    waitForRunsToStop(state);
    return exitAllSubmitted;
}

int runRemoveCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    int status = exitUsage;
    const std::optional<JobCommand> command = openJobCommand(arguments, removeUsage(zh), out, err, zh, status);
    if (!command) return status;
    AppState &state = command->run->state();
    const QString &id = command->id;
    // A running job cannot be removed: it is paused first.
    if (state.jobs().find(id)->status == JobStatusUi::uploading) state.pauseJob(id);
    // Called right after the pause, without waiting for the run to stop. Whether it worked is read
    // from the queue below.
    state.removeJob(id);
    waitForRunsToStop(state);
    // The job still being listed after the wait is the sign that it was not removed.
    if (state.jobs().find(id)) {
        err << tr2(zh, "无法移除正在上传的任务: ", "Cannot remove a job that is uploading: ") << id << u'\n';
        return exitSomeFailed;
    }
    return exitAllSubmitted;
}

int runQueueCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    if (wantsHelp(arguments)) {
        out << queueUsage(zh);
        return exitAllSubmitted;
    }
    QStringList rest = arguments;
    RunOptions options;
    if (!takeServiceOption(rest, options, err)) return exitUsage;
    QCommandLineParser parser;
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    parser.addOption(jsonOption);
    try {
        parseOrThrow(parser, rest);
        if (!parser.positionalArguments().isEmpty())
            throw UsageError{tr2(zh, "多余的参数: ", "Unexpected argument: ") + parser.positionalArguments().first()};
    } catch (const UsageError &e) {
        return usageFailure(err, e.message, queueUsage(zh));
    }
    const std::unique_ptr<CliRun> run = openSignedIn(options, err, zh);
    if (!run) return exitUsage;
    // The listing works through a const reference and starts no uploads itself, so it needs
    // neither StopSignals nor an event loop of its own.
    const AppState &state = run->state();
    if (parser.isSet(jsonOption)) {
        // ordered_json keeps keys in the order they were added, where plain json would sort them.
        // An empty queue prints `[]`, not the sentence used in the text form, so the output can
        // still be parsed.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const UploadJob &job : state.jobs())
            list.push_back(jobJson(job));
        out << QString::fromStdString(list.dump(2)) << u'\n';
        return exitAllSubmitted;
    }
    const L10n l10n(zh);
    if (state.jobs().empty()) out << tr2(zh, "队列为空\n", "The queue is empty\n");
    for (const UploadJob &job : state.jobs()) {
        // Takes two lines per job, with the folder indented under the id and progress.
        out << job.id << QStringLiteral("  ") << progressLine(l10n, job) << u'\n';
        out << QStringLiteral("    ") << job.folder << u'\n';
    }
    return exitAllSubmitted;
}

} // namespace ondrel::cli
