// A quad capture session uploaded through the application state (sign-in, preview, a level-2 label, addJob, until
// submitted) to the development service on loopback, against the curl program putting the same bytes as
// sequential parts to the same service, with presigned addresses taken as the protocol driver of the service tests
// takes them. Then two half-size sessions uploading at once, against two curl programs at once.
//
// Both sides go the whole way: create, start each file, part addresses, parts, acknowledgements, completion (the
// service assembles each file) and commit. The service runs in this process, so each client run is paired with a
// curl run of the same bytes: the process's peak memory in the curl run is the service's (and this harness's), and
// the difference between the two peaks is the client's own.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "dev_service.h"
#include "http_client.h"
#include "support/coro_wait.h"
#include "upload_bench_support.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

using namespace ondrel;
using namespace ondrel::bench;
namespace devt = ondrel::dev::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ondrel::testing::await;

namespace {

const char *const usage =
    "bench_upload_session [--size MiB] [--rounds N] [--pair 0|1] [--dir FOLDER]\n"
    "  --size    video bytes of the single session in MiB (default 2048); the pair uploads two of half that\n"
    "  --rounds  curl and client runs per phase, medians reported (default 3)\n"
    "  --pair    also run two sessions at once (default 1)\n"
    "  --dir     where captures, part files for curl and the service's data go (default: the current folder)";

const char *const password = "bench-password";
// Bounds the client's wait for its jobs and each curl process; the wait for the curl threads
// allows one minute more.
constexpr std::chrono::minutes runLimit{30};

// Figures of one run of either side. The peak only means something together with the start value,
// since both sides run in the same process as the service.
struct RunFigures
{
    double seconds = 0;
    qint64 bytes = 0;
    qint64 baseKiB = 0; // resident size when the run started
    qint64 peakKiB = 0; // high-water mark of this process during the run
    double stallMs = 0;
    qint64 curlPeakKiB = 0; // curl runs: the largest curl process
};

// Called after checkStored has passed, so that rounds do not pile up on the disk. Errors are
// ignored: a leftover folder costs space but does not change a figure.
void dropStored(dev::DevService &service, std::int64_t upload)
{
    std::error_code ignored;
    fs::remove_all(service.dataDir() / "uploads" / std::to_string(upload), ignored);
    fs::remove_all(service.dataDir() / "parts" / std::to_string(upload), ignored);
}

// A run that stored something else than the source files is no figure at all.
void checkStored(dev::DevService &service, std::int64_t upload, const QStringList &sources)
{
    // Looks each file up by its bare name and compares sizes, not contents. A missing file or
    // another size makes the whole benchmark fail.
    for (const QString &source : sources) {
        const auto stored = service.uploads().storedFile(upload, QFileInfo(source).fileName().toStdString());
        if (!stored || !fs::exists(*stored) || qint64(fs::file_size(*stored)) != QFileInfo(source).size())
            throw std::runtime_error("the service did not store " + source.toStdString());
    }
}

// The application as the desktop program runs it, signed in as the demo collector.
class Client final
{
public:
    // Builds the state on an empty in-memory secret store, so it has to sign in by password. The
    // constructor returns only with a signed-in state and a chosen label, which jobFor relies on.
    Client(const QString &service, const QString &profile)
        : state(std::make_shared<JsonFilePreferenceStore>(profile), std::make_shared<MemorySecretStore>(), service)
    {
        await(state.restore());
        // A value from login is the reason for a refusal; an empty optional means success.
        if (const auto refused = await(state.login(QStringLiteral("collector"), QString::fromLatin1(password))))
            throw std::runtime_error("sign-in refused: " + refused->toStdString());
        for (const SelectableLabel &each : await(state.loadLabels())) {
            // Keeps the first label of level 2 or deeper in the order the service lists them.
            if (each.level >= 2 && !label) label = each;
        }
        if (!label) throw std::runtime_error("no label of level 2 or 3");
    }
    // The shutdown is awaited here because the state member is destroyed right after this body,
    // and its work should have ended by then.
    ~Client() { await(awaitFuture(state.shutdown())); }
    Q_DISABLE_COPY_MOVE(Client)

    // What the wizard queues after its preview.
    NewJob jobFor(const dev::MadeCapture &capture)
    {
        // The preview is awaited, so the job is complete when returned. runClient calls this
        // before it starts the clock, which keeps the preview out of the measured time.
        const DevicePreview preview = await(state.previewFolder(capture.folder));
        if (!preview.ready)
            throw std::runtime_error("preview not ready: " + preview.message.value_or(QString()).toStdString());
        NewJob job;
        job.collectorName = preview.collectorName.value_or(QString());
        job.dataFormat = preview.dataFormat;
        job.folder = capture.folder;
        // The label can be dereferenced without a check: the constructor throws when none was
        // found.
        job.labelId = label->id;
        job.labelTitle = label->title;
        job.requiredRoles = preview.requiredRoles;
        job.serial = preview.serialNumber.value_or(capture.serial);
        job.sessionId = capture.sessionId;
        return job;
    }

    // Public because runClient adds, follows and removes jobs on it directly.
    AppState state;

private:
    std::optional<SelectableLabel> label;
};

// Uploads all captures at once through the application state and measures from the first addJob
// until the last job has ended. Jobs, ids and captures share one index, which the checks after the
// run depend on.
RunFigures runClient(Client &client, const std::vector<dev::MadeCapture> &captures, dev::DevService &service,
                     StallProbe &probe)
{
    std::vector<NewJob> jobs;
    QStringList sources;
    for (const dev::MadeCapture &capture : captures) {
        jobs.push_back(client.jobFor(capture));
        sources << capture.files;
    }
    ::sync();
    // Done before the clock starts, so that both sides read their input from memory and the disk's
    // read speed stays out of the comparison.
    warmPageCache(sources);

    RunFigures figures;
    // Reset after the preparation, so the high-water mark belongs to this run and not to cutting
    // files or warming the cache.
    figures.baseKiB = resetPeakRss();
    probe.start();
    QElapsedTimer clock;
    clock.start();
    std::vector<QString> ids;
    for (NewJob &job : jobs) {
        client.state.addJob(std::move(job));
        // The newest job is expected at the front, so its id has to be read before the next one is
        // added.
        ids.push_back(client.state.jobs().front().id);
    }
    // Failed, paused and vanished jobs count as ended too. Otherwise one failure would hold the
    // run until the 30-minute limit; the loop after the measurement turns these cases into errors.
    const auto ended = [&] {
        return std::all_of(ids.begin(), ids.end(), [&](const QString &id) {
            const UploadJob *job = client.state.jobs().find(id);
            return job == nullptr || job->status == JobStatusUi::submitted || job->status == JobStatusUi::failed ||
                   job->status == JobStatusUi::paused;
        });
    };
    const bool finished = waitUntil(ended, runLimit);
    // Time, stall and peak are read before the stored files are checked and removed, so that work
    // is in none of them.
    figures.seconds = double(clock.nsecsElapsed()) / 1e9;
    probe.stop();
    figures.peakKiB = peakRssKiB();
    figures.stallMs = probe.worstMs();
    if (!finished) throw std::runtime_error("the client did not finish in time");

    for (std::size_t i = 0; i < ids.size(); ++i) {
        const UploadJob *job = client.state.jobs().find(ids[i]);
        if (job == nullptr || job->status != JobStatusUi::submitted || !job->uploadId)
            throw std::runtime_error("the job ended without being submitted: " +
                                     (job && job->error ? job->error->toStdString() : std::string("no job")));
        // The order matters: the stored files must be checked before dropStored deletes them, and
        // the job is read for its last figures before it is removed from the list.
        checkStored(service, *job->uploadId, captures[i].files);
        figures.bytes += job->bytesTotal();
        dropStored(service, *job->uploadId);
        client.state.removeJob(ids[i]);
    }
    return figures;
}

// One session as curl sends it: every file cut into part-sized files beforehand.
struct CurlFile
{
    // The position in pieces gives the part number: piece 0 is sent as part 1.
    std::string name;
    qint64 size = 0;
    QStringList pieces;
};

// Prepared once per phase and used again in every round, so cutting the files is never part of a
// measured time.
struct CurlSession
{
    std::string sessionId;
    std::string serial;
    QStringList sources;
    std::vector<CurlFile> files;
};

// Writes each source as files of one part each, since curl sends a whole file per transfer. With
// 32 MiB parts a 70 MiB file becomes pieces of 32, 32 and 6 MiB; an empty file gets no piece.
CurlSession cutIntoPieces(const dev::MadeCapture &capture, const QString &folder, qint64 partSize)
{
    QDir().mkpath(folder);
    CurlSession session{capture.sessionId.toStdString(), capture.serial.toStdString(), capture.files, {}};
    // One block serves all the files, so the memory used here does not grow with the capture.
    std::vector<char> block(static_cast<std::size_t>(8 * mib));
    for (const QString &path : capture.files) {
        QFile source(path);
        if (!source.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
        CurlFile file{QFileInfo(path).fileName().toStdString(), source.size(), {}};
        for (qint64 offset = 0; offset < file.size; offset += partSize) {
            // Named by file index and piece index, so the third piece of the first file is 0.2.
            // Using indexes keeps pieces apart whatever the sources are called.
            const QString piece =
                QStringLiteral("%1/%2.%3").arg(folder).arg(session.files.size()).arg(file.pieces.size());
            QFile out(piece);
            if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + piece.toStdString());
            // The last piece takes what is left of the file, and the block size splits each piece
            // further: 32 MiB are copied in four steps of 8 MiB.
            for (qint64 left = std::min(partSize, file.size - offset); left > 0;) {
                const qint64 n = source.read(block.data(), std::min<qint64>(left, qint64(block.size())));
                // A source that ends early or a short write stops the benchmark, because a piece
                // of the wrong size would make the two sides send different bytes.
                if (n <= 0 || out.write(block.data(), n) != n)
                    throw std::runtime_error("cannot cut " + path.toStdString());
                left -= n;
            }
            file.pieces << piece;
        }
        session.files.push_back(std::move(file));
    }
    return session;
}

// What a sending thread hands back. A failure travels as text because an exception must not leave
// the thread's function.
struct CurlOutcome
{
    std::int64_t upload = 0;
    qint64 curlPeakKiB = 0;
    std::string failure;
};

// Returns the result it was given, so a call can check the status and go on to read the body in
// one expression.
devt::HttpResult expect(devt::HttpResult result, int status, const std::string &what)
{
    if (result.status != status)
        throw std::runtime_error(what + ": " + std::to_string(result.status) + " " + result.body);
    return result;
}

// The protocol with plain requests, and every part body sent by one curl program over one connection.
CurlOutcome sendWithCurl(const std::string &api, const std::string &token, const CurlSession &session,
                         const QString &curl)
{
    // Each thread makes its own client and process, so two sessions at once share nothing but the
    // service.
    CurlOutcome outcome;
    devt::HttpClient client(api);
    client.setToken(token);
    Json listed = Json::array();
    for (const CurlFile &file : session.files)
        listed.push_back(Json{{"role", "attachment"},
                              {"filename", file.name},
                              {"size_bytes", file.size},
                              {"sha256", ""},
                              {"mime", "application/octet-stream"}});
    const Json created = expect(client.post("/api/collect/uploads", Json{{"session_id", session.sessionId},
                                                                         {"label_id", 111},
                                                                         {"title", session.sessionId},
                                                                         {"serial_number", session.serial},
                                                                         {"duration_sec", 0},
                                                                         {"files", listed}}),
                                201, "create")
                             .json();
    outcome.upload = created["id"].get<std::int64_t>();
    const std::string uploadPath = "/api/collect/uploads/" + std::to_string(outcome.upload);

    std::vector<std::string> filePaths;
    std::vector<std::string> partPaths;
    // The -w format prints one ETag line per transfer, which is how the results are matched to
    // parts later. --fail turns an HTTP error into a failing exit code, and the empty Expect
    // header keeps curl from waiting for a 100 Continue before a body.
    QStringList arguments{QStringLiteral("--silent"), QStringLiteral("--show-error"),
                          QStringLiteral("--fail"),   QStringLiteral("--http1.1"),
                          QStringLiteral("-H"),       QStringLiteral("Expect:"),
                          QStringLiteral("-w"),       QStringLiteral("%header{etag}\\n")};
    // The addresses' headers are the same for every part; curl sends each -H with every transfer.
    std::set<std::string> headers;
    for (const CurlFile &file : session.files) {
        std::int64_t id = 0;
        // Finds the service's id for the file by its name, passing over derived entries, which may
        // carry a name as well but are not what was sent.
        for (const Json &entry : created["files"])
            if (entry["filename"] == file.name && entry["kind"] != "derived") id = entry["id"].get<std::int64_t>();
        const std::string filePath = uploadPath + "/files/" + std::to_string(id);
        filePaths.push_back(filePath);
        expect(client.post(filePath + "/init", Json::object()), 200, "init");
        // The pieces count from 0 and the part numbers in the address from 1.
        for (qsizetype n = 0; n < file.pieces.size(); ++n) {
            const std::string partPath = filePath + "/parts/" + std::to_string(n + 1);
            const Json target = expect(client.get(partPath), 200, "part address").json();
            // The set drops repeats, so a header returned for every part is passed to curl once.
            for (const auto &[name, value] : target["headers"].items())
                headers.insert(name + ": " + value.get<std::string>());
            // Each part adds its own output, upload file and address. curl pairs them in the order
            // given, and partPaths grows in the same order, so the n-th transfer belongs to the
            // n-th path.
            arguments << QStringLiteral("-o") << QStringLiteral("/dev/null") << QStringLiteral("-T") << file.pieces[n]
                      << QString::fromStdString(target["url"].get<std::string>());
            partPaths.push_back(partPath);
        }
    }

    // Without --next, curl applies an option to every address wherever it stands.
    for (const std::string &header : headers)
        arguments << QStringLiteral("-H") << QString::fromStdString(header);

    QProcess process;
    process.start(curl, arguments);
    if (!process.waitForStarted()) throw std::runtime_error("curl did not start");
    const QString pid = QString::number(process.processId());
    // Bounded by the run's limit; its memory use is flat, so the last samples are its peak.
    QElapsedTimer clock;
    clock.start();
    // The wait returns false every 50 ms while curl runs, which makes this the sampling loop. A
    // curl that ends within the first 50 ms is never sampled and leaves the peak at zero.
    while (!process.waitForFinished(50)) {
        outcome.curlPeakKiB = std::max(outcome.curlPeakKiB, peakRssKiB(pid));
        // After a kill the loop goes on until the process has ended; the exit status is then no
        // normal exit, so the check below reports the failure.
        if (std::chrono::milliseconds(clock.elapsed()) > runLimit) process.kill();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("curl failed: " + process.readAllStandardError().toStdString());
    // Trimming removes the last newline, which would otherwise give an empty extra entry and upset
    // the count.
    const QList<QByteArray> etags = process.readAllStandardOutput().trimmed().split('\n');
    if (etags.size() != qsizetype(partPaths.size())) throw std::runtime_error("curl reported fewer parts");

    for (std::size_t i = 0; i < partPaths.size(); ++i) {
        QByteArray etag = etags[qsizetype(i)].trimmed();
        // The header value comes in quotes and the acknowledgement is sent without them: "abc"
        // becomes abc.
        etag.replace('"', "");
        expect(client.post(partPaths[i] + "/ack", Json{{"etag", etag.toStdString()}}), 200, "ack");
    }
    // Files are completed only after all their parts are acknowledged, and the commit comes last,
    // when every file is complete.
    for (const std::string &filePath : filePaths)
        expect(client.post(filePath + "/complete", Json::object()), 200, "complete");
    expect(client.post(uploadPath + "/commit", Json{{"validate_data", false}}), 200, "commit");
    return outcome;
}

// The counterpart of runClient, with the same order of warming, resetting, timing and checking, so
// the figures of the two can be set side by side.
RunFigures runCurl(const std::vector<CurlSession> &sessions, dev::DevService &service, const std::string &token,
                   const QString &curl, StallProbe &probe)
{
    const std::string api = service.baseUrl();
    QStringList pieces;
    for (const CurlSession &session : sessions)
        for (const CurlFile &file : session.files)
            pieces << file.pieces;
    ::sync();
    warmPageCache(pieces);

    RunFigures figures;
    figures.baseKiB = resetPeakRss();
    probe.start();
    QElapsedTimer clock;
    clock.start();
    // Sized before any thread starts and not resized afterwards. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<CurlOutcome> outcomes(sessions.size());
    std::vector<std::unique_ptr<QThread>> threads;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // A QThread, not a bare thread: QProcess wants an event dispatcher on the thread that starts it.
        threads.emplace_back(QThread::create([&, i] {
            try {
                outcomes[i] = sendWithCurl(api, token, sessions[i], curl);
            } catch (const std::exception &e) {
                outcomes[i].failure = e.what();
            }
        }));
        threads.back()->start();
    }
    // The threads end by themselves: every request and curl itself are bounded.
    waitUntil(
        [&] { return std::all_of(threads.begin(), threads.end(), [](const auto &t) { return t->isFinished(); }); },
        runLimit + std::chrono::minutes(1));
    // Joins the threads even if the wait above gave up: they hold references to this function's
    // locals, and the outcomes may be read only after they have ended.
    for (const auto &thread : threads)
        thread->wait();
    figures.seconds = double(clock.nsecsElapsed()) / 1e9;
    probe.stop();
    figures.peakKiB = peakRssKiB();
    figures.stallMs = probe.worstMs();

    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // The failure text of a thread is thrown again here, on the main thread, where main can
        // catch it.
        if (!outcomes[i].failure.empty()) throw std::runtime_error(outcomes[i].failure);
        checkStored(service, outcomes[i].upload, sessions[i].sources);
        figures.bytes += totalSize(sessions[i].sources);
        figures.curlPeakKiB = std::max(figures.curlPeakKiB, outcomes[i].curlPeakKiB);
        dropStored(service, outcomes[i].upload);
    }
    return figures;
}

// Entries with the same index come from the same round, in which the curl run goes first.
struct Phase
{
    std::string name;
    std::vector<RunFigures> curl;
    std::vector<RunFigures> client;
};

// Medians of time, the highest peaks and stalls of the rounds.
RunFigures summary(const std::vector<RunFigures> &runs)
{
    // Rounds of 10, 11 and 15 s with peaks of 300, 320 and 310 MiB give 11 s and 320 MiB. The
    // bytes are the same in every round, so the last value is enough.
    RunFigures out;
    std::vector<double> seconds;
    for (const RunFigures &run : runs) {
        seconds.push_back(run.seconds);
        out.bytes = run.bytes;
        out.baseKiB = std::max(out.baseKiB, run.baseKiB);
        out.peakKiB = std::max(out.peakKiB, run.peakKiB);
        out.stallMs = std::max(out.stallMs, run.stallMs);
        out.curlPeakKiB = std::max(out.curlPeakKiB, run.curlPeakKiB);
    }
    out.seconds = median(seconds);
    return out;
}

void printPhase(const Phase &phase)
{
    const RunFigures curl = summary(phase.curl);
    const RunFigures client = summary(phase.client);
    // Throughput is in decimal megabytes and memory in binary ones: 2048 MiB in 4 s is 2147483648
    // / 1e6 / 4, or 537 MB/s, while a peak in KiB is divided by 1024.
    const auto row = [](const char *side, const RunFigures &f) {
        std::printf("  %-7s %9.2f s %8.0f MB/s %9.1f MiB %9.1f MiB %9.1f ms\n", side, f.seconds,
                    double(f.bytes) / 1e6 / f.seconds, double(f.peakKiB) / 1024, double(f.peakKiB - f.baseKiB) / 1024,
                    f.stallMs);
    };
    std::printf("\n%s, %.0f MiB, %zu round(s)\n", phase.name.c_str(), double(client.bytes) / double(mib),
                phase.client.size());
    std::printf("  %-7s %11s %13s %13s %13s %12s\n", "", "time", "throughput", "peak RSS", "peak - start",
                "loop stall");
    row("curl", curl);
    row("client", client);
    std::printf("  client / curl time: %.2fx (target at most 1.10x)\n", client.seconds / curl.seconds);
    // A client peak of 380 MiB against 250 MiB for curl gives the client a share of 130 MiB. Both
    // peaks are the highest of their rounds and may come from different ones.
    std::printf("  memory: the curl run's peak, %.1f MiB, is the service and this harness (each curl program "
                "itself peaked at %.1f MiB);\n          the client's own share is the difference, %.1f MiB "
                "(target: under 200 MiB for the whole process, %.1f MiB here)\n",
                double(curl.peakKiB) / 1024, double(curl.curlPeakKiB) / 1024,
                double(client.peakKiB - curl.peakKiB) / 1024, double(client.peakKiB) / 1024);
    std::printf("  longest event-loop stall: client run %.1f ms, curl run (idle loop) %.1f ms (target under 50 ms)\n",
                client.stallMs, curl.stallMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"size", 2048}, {"rounds", 3}, {"pair", 1}}, usage);
    // The size also sets the disk space asked for below: 2048 MiB needs 3 x 2048 + 1024 + 512 =
    // 7680 MiB free.
    const qint64 size = arguments["size"] * mib;
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty() || size <= 0) {
        std::fprintf(stderr, "%s\n", curl.isEmpty() ? "curl not found" : usage);
        return 2;
    }
    // Sources, part files and what the service stores (a file is assembled beside its parts).
    if (!enoughDisk(arguments.scratchParent(), 3 * size + size / 2 + 512 * mib)) return 1;
    QTemporaryDir scratch(arguments.scratchParent() + QStringLiteral("/bench-upload-session-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder under %s\n", qPrintable(arguments.scratchParent()));
        return 1;
    }

    try {
        dev::ServiceOptions options;
        options.dataDir = scratch.filePath(QStringLiteral("service")).toStdString();
        options.passwordIterations = 1000;
        options.demoPassword = password;
        dev::DevService service(options);
        service.start();
        // Taken from the service, so the pieces cut for curl are the parts the service expects.
        const qint64 partSize = qint64(service.uploads().partSize());
        devt::HttpClient anchorClient(service.baseUrl());
        const std::string token = expect(anchorClient.post("/api/auth/login/password",
                                                           Json{{"username", "collector"}, {"password", password}}),
                                         200, "sign-in")
                                      .json()["access_token"]
                                      .get<std::string>();
        // Declared after the service and therefore destroyed before it, so the client's shutdown
        // still finds the service running.
        Client client(QString::fromStdString(service.baseUrl()), scratch.filePath(QStringLiteral("profile")));
        StallProbe probe;

        std::printf("bench_upload_session: %lld MiB quad session, part size %lld MiB, service and client in this "
                    "process, curl %s\n",
                    size / mib, partSize / mib, qPrintable(curl));
        std::vector<Phase> phases;
        // Makes the captures and pieces once, runs all rounds on them and deletes them, so the
        // second phase does not need space on top of the first. With two sessions each gets half
        // the size, 1024 MiB by default.
        const auto runPhase = [&](const std::string &name, int sessions) {
            const QString captures = scratch.filePath(QStringLiteral("captures"));
            const QString pieces = scratch.filePath(QStringLiteral("pieces"));
            std::vector<dev::MadeCapture> made;
            std::vector<CurlSession> cut;
            for (int s = 0; s < sessions; ++s) {
                made.push_back(dev::makeCapture({captures, QStringLiteral("quad"), size / sessions, {}}));
                cut.push_back(cutIntoPieces(made.back(), pieces + QStringLiteral("/%1").arg(s), partSize));
            }
            Phase phase{name, {}, {}};
            for (int round = 0; round < rounds; ++round) {
                // Alternating the sides within a round spreads slow changes of the machine over
                // both, instead of loading them onto one.
                phase.curl.push_back(runCurl(cut, service, token, curl, probe));
                std::fprintf(stderr, "%s round %d: curl %.2f s\n", name.c_str(), round + 1, phase.curl.back().seconds);
                phase.client.push_back(runClient(client, made, service, probe));
                std::fprintf(stderr, "%s round %d: client %.2f s\n", name.c_str(), round + 1,
                             phase.client.back().seconds);
            }
            QDir(captures).removeRecursively();
            QDir(pieces).removeRecursively();
            // The tables are printed after all phases; until then the rounds report to stderr,
            // which keeps stdout to the report itself.
            phases.push_back(std::move(phase));
        };
        runPhase("one session", 1);
        if (arguments["pair"] != 0) runPhase("two sessions at once", 2);
        for (const Phase &phase : phases)
            printPhase(phase);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_upload_session: %s\n", e.what());
        return 1;
    }
    return 0;
}
