// The upload engine against the development service over real HTTP: every run is judged by what the service
// stored (compared with the source bytes) and by the requests it received.
#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "api/recording_clock.h"
#include "capture_maker.h"
#include "core/workers.h"
#include "devservice/service_fixture.h"
#include "support/coro_wait.h"
#include "support/scripted_http_server.h"
#include "upload/uploader.h"

#include "support/wine.h"
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

using namespace ondrel;
using ondrel::testing::await;
using ondrel::testing::failureAs;
using ondrel::testing::failureOf;

namespace {

namespace devt = ondrel::dev::testing;

// The part size init gives each fresh service; tests that need several parts from little data
// lower it to smallParts.
constexpr qint64 captureParts = 256 * 1024;
constexpr qint64 smallParts = 16 * 1024;

// The whole text is compared with the exception's message in refusedRuns, so a change of wording
// in the engine must be repeated here.
const QString noLabelMessage = QStringLiteral("请选择二级或三级标签后重新加入队列；已创建的上传可继续断点续传");

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// Used for the job's local file, whose bytes storedProblem compares with the service's copy.
std::string contentOf(const QString &path)
{
    return devt::readWholeFile(path.toStdString());
}

// One PUT of a part as the recorder saw it. The status stays 0 when the connection broke before an
// answer, which transientFailuresAreRiddenOut counts on.
struct PartPut
{
    qint64 file = 0;
    int part = 0;
    bool direct = false;
    int status = 0;
};

// Part bodies the service received, to the object store (presigned) or to its own part route (direct).
std::vector<PartPut> partPuts(const dev::Recorder &recorder)
{
    // Both patterns capture the file id first and the part number second, so one piece of code
    // below can read either. The upload id is matched but not captured.
    static const QRegularExpression object(QStringLiteral("^/objects/\\d+/(\\d+)/(\\d+)$"));
    static const QRegularExpression direct(QStringLiteral("/api/collect/uploads/\\d+/files/(\\d+)/parts/(\\d+)$"));
    std::vector<PartPut> puts;
    for (const dev::RecordedRequest &r : recorder.matching("PUT", "")) {
        const QString path = qs(r.path);
        // Which pattern matched tells the route, so the pointer comparison below is what sets
        // `direct`. PUTs to other paths match neither and are left out.
        for (const QRegularExpression *pattern : {&object, &direct}) {
            const QRegularExpressionMatch m = pattern->match(path);
            if (m.hasMatch())
                puts.push_back({m.captured(1).toLongLong(), m.captured(2).toInt(), pattern == &direct, r.status});
        }
    }
    return puts;
}

// The part numbers of `file` that were put at least once.
std::set<int> partsPutFor(const dev::Recorder &recorder, qint64 file)
{
    std::set<int> parts;
    for (const PartPut &put : partPuts(recorder))
        if (put.file == file) parts.insert(put.part);
    return parts;
}

// The pattern is searched for anywhere in the path, so it needs its own anchors where a longer
// path must not count.
int countRequests(const dev::Recorder &recorder, const std::string &method, const QString &pathPattern)
{
    const QRegularExpression pattern(pathPattern);
    int n = 0;
    for (const dev::RecordedRequest &r : recorder.matching(method, ""))
        if (pattern.match(qs(r.path)).hasMatch()) ++n;
    return n;
}

// The closing $ matters: without it, createPath would also match every request below an existing
// upload, such as its init and commit calls.
const QString createPath = QStringLiteral("/api/collect/uploads$");
const QString initPath = QStringLiteral("/files/\\d+/init$");
const QString completePath = QStringLiteral("/files/\\d+/complete$");
const QString ackPath = QStringLiteral("/parts/\\d+/ack$");
const QString commitPath = QStringLiteral("/commit$");

// Later matches overwrite earlier ones, so the last one stays. With no match the result is a null
// JSON value, so read members only after a run that must have sent the request.
Json lastBody(const dev::Recorder &recorder, const std::string &method, const QString &pathPattern)
{
    const QRegularExpression pattern(pathPattern);
    Json body;
    for (const dev::RecordedRequest &r : recorder.matching(method, ""))
        if (pattern.match(qs(r.path)).hasMatch()) body = Json::parse(r.body);
    return body;
}

// Keeps one body per matching request in the recorder's order, so the size also tells how often
// the call was made. A body that is not JSON throws from the parse.
std::vector<Json> bodies(const dev::Recorder &recorder, const std::string &method, const QString &pathPattern)
{
    const QRegularExpression pattern(pathPattern);
    std::vector<Json> found;
    for (const dev::RecordedRequest &r : recorder.matching(method, ""))
        if (pattern.match(qs(r.path)).hasMatch()) found.push_back(Json::parse(r.body));
    return found;
}

// Throws instead of returning null, so callers can use the result at once. The reference points
// into job.files and must not be kept across a change to that list.
LocalAsset &fileNamed(UploadJob &job, const QString &name)
{
    for (LocalAsset &file : job.files)
        if (file.filename == name) return file;
    throw std::runtime_error("no file " + name.toStdString());
}

// Consecutive repeats dropped: the stages a run went through, as its progress calls showed them.
QStringList collapsed(const QStringList &phases)
{
    // For example uploading, uploading, verifying, uploading becomes uploading, verifying,
    // uploading: a return to an earlier stage is kept, only direct repeats go.
    QStringList out;
    for (const QString &phase : phases)
        if (out.isEmpty() || out.last() != phase) out << phase;
    return out;
}

// What a submitted run must leave: every file complete and counted, the job done.
QString submittedProblem(const UploadJob &job)
{
    // Gives the first broken rule as text and an empty string when all hold, so that QVERIFY2 can
    // print what was wrong.
    if (job.status != JobStatusUi::submitted) return QStringLiteral("status ") + jobStatusName(job.status);
    if (job.phase != QLatin1String("done")) return QStringLiteral("phase ") + job.phase;
    if (job.progress != 1.0 || job.error) return QStringLiteral("progress or error");
    if (job.bytesDone != job.bytesTotal())
        return QStringLiteral("bytes done %1 of %2").arg(job.bytesDone).arg(job.bytesTotal());
    for (const LocalAsset &file : job.files) {
        if (!file.complete || !file.remoteId) return file.filename + QStringLiteral(" not complete");
        // Parts the service already held count as sent too, so this also holds for a run that
        // resumed halfway.
        if (file.bytesSent != file.sizeBytes)
            return file.filename + QStringLiteral(" sent %1 of %2").arg(file.bytesSent).arg(file.sizeBytes);
    }
    return {};
}

// One value for each row of refusedRuns_data; the switch in refusedRuns builds the matching job. A
// new value needs both a row and a case.
enum class Refusal { noFiles, kitIncomplete, templateIncomplete, requiredRoleMissing, noLabel, unregisteredFile };

} // namespace

// Needed before the enum can be a test data column, and placed outside the unnamed namespace
// because the macro must stand at global scope.
Q_DECLARE_METATYPE(Refusal)

class UploaderTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<dev::testing::RunningService> running;
    // Handed to the API through its settings in init, so the client under test and the fixture
    // share one clock object.
    std::shared_ptr<ondrel::testing::RecordingClock> clock;
    std::shared_ptr<OndrelApi> api;
    std::shared_ptr<WorkerPools> workers;
    std::unique_ptr<QTemporaryDir> scratch;
    // Counts on across tests, as Qt Test runs all slots on one object, so two folders made in one
    // test never share a name.
    int folders = 0;
    // The phase at each progress call of the latest run; run() empties it first, so read it before
    // starting another.
    QStringList phases;

    // Both references lead into the running service and are valid only between init and cleanup.
    dev::DevService &service() { return running->service(); }
    dev::Recorder &recorder() { return running->service().recorder(); }

    // A session folder holding exactly these files.
    QString makeFolder(const std::vector<std::pair<QString, std::string>> &files)
    {
        // The counter is padded to two digits, so the first folder ends in 120000 and the next in
        // 120001. jobFor later takes this name as the session id.
        const QString folder =
            scratch->filePath(QStringLiteral("ego_ST2A0001_20250101_1200%1").arg(folders++, 2, 10, QLatin1Char('0')));
        QDir().mkpath(folder);
        for (const auto &[name, bytes] : files) {
            QFile file(folder + QLatin1Char('/') + name);
            // A short write counts as a failure too; otherwise a test would go on with a file that
            // differs from the bytes it expects.
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
                throw std::runtime_error("cannot write " + name.toStdString());
        }
        return folder;
    }

    dev::MadeCapture makeCapture(const QString &kit)
    {
        return dev::makeCapture({scratch->path(), kit, 1'000'000 * (kit == QLatin1String("quad") ? 2 : 1), {}});
    }

    // A job as the queue makes it for the collector's stereo device; the engine scans the folder for its files.
    static JobPtr jobFor(const QString &folder, const QStringList &requiredRoles = {})
    {
        // The file list is left empty on purpose, and a label is set because a new session is
        // refused without one. Tests that need no label, or a session that already exists, change
        // the job afterwards.
        auto job = std::make_shared<UploadJob>();
        job->id = QStringLiteral("1700000000000");
        job->folder = folder;
        job->sessionId = QDir(folder).dirName();
        job->serial = QStringLiteral("ST2A0001");
        job->labelId = 111;
        job->requiredRoles = requiredRoles;
        return job;
    }

    // Runs the job to its end; `hook` sees the job at every progress call.
    std::exception_ptr run(const JobPtr &job, std::function<void(UploadJob &)> hook = {},
                           std::shared_ptr<const OndrelApi> client = {})
    {
        phases.clear();
        // The phase is noted before the hook runs, so what a hook changes shows up in the list
        // from the next call at the earliest. The lambda holds its own share of the job for as
        // long as the run may call it.
        const auto onProgress = [this, job, hook] {
            phases << job->phase;
            if (hook) hook(*job);
        };
        // The run's exception comes back as a pointer, null when the run ended normally. Tests can
        // therefore examine a stop or refusal like any other result.
        return failureOf(runUpload(client ? client : api, job, onProgress, workers));
    }

    // The service's assembled copy of every job file, compared with the file on disk.
    QString storedProblem(const UploadJob &job)
    {
        // Without an upload id there is no session to look into, so this is reported before the id
        // is dereferenced below.
        if (!job.uploadId) return QStringLiteral("no upload id");
        for (const LocalAsset &file : job.files) {
            const auto stored = service().uploads().storedFile(*job.uploadId, file.filename.toStdString());
            if (!stored) return file.filename + QStringLiteral(" not stored");
            // Whole contents are compared, so parts put together in the wrong order or left over
            // from another run show up even when the sizes agree.
            if (devt::readWholeFile(stored->string()) != contentOf(file.path))
                return file.filename + QStringLiteral(" stored with other bytes");
        }
        return {};
    }

    // Restarts as the application does: the persisted job, without the fields that are not stored.
    static JobPtr restored(const UploadJob &job)
    {
        // Going through JSON drops what is not persisted, above all pauseRequested. A job stopped
        // by a hook would otherwise carry its stop request into the next run.
        return std::make_shared<UploadJob>(UploadJob::fromJson(job.toJson()));
    }

    // A session made and partly filled by another client run, as an earlier run would have left it.
    struct Earlier
    {
        // `upload` is the new session's id, and `created` the service's reply, from which
        // UploadDriver::fileId looks up the ids of single files.
        qint64 upload = 0;
        Json created;
    };
    Earlier earlierSession(const std::vector<devt::LocalFile> &files)
    {
        // Uses its own signed-in client instead of `api`, so the engine under test has no
        // knowledge of this session beyond the id a test hands it. Its requests are recorded as
        // well, so tests clear the recorder afterwards.
        const devt::HttpClient http = running->signedIn("collector");
        devt::UploadDriver driver(http);
        Earlier earlier;
        earlier.created = driver.create(files);
        earlier.upload = earlier.created["id"].get<qint64>();
        return earlier;
    }

private Q_SLOTS:
    // Runs before every test and every data row, so each starts with an empty service and scratch
    // folder. The order is fixed: the service must run before its address is read, and the login
    // supplies the token the API client needs.
    void init()
    {
        dev::ServiceOptions options;
        options.partSize = captureParts;
        running = std::make_unique<dev::testing::RunningService>(std::move(options));
        clock = std::make_shared<ondrel::testing::RecordingClock>();
        const QString base = qs(service().baseUrl());
        const SignInResult signedIn =
            await(OndrelApi::login(base, QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword)));
        ApiSettings settings;
        settings.clock = clock;
        api = OndrelApi::create(base, signedIn.token, OndrelApi::sessionTimeout, settings);
        workers = std::make_shared<WorkerPools>();
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        // Drops the login from the record, so the tests count only what they cause themselves.
        recorder().clear();
    }

    // Takes things down against the order of their use: the client is closed while its service
    // still runs, and the service is gone before the scratch folder is removed.
    void cleanup()
    {
        api->close();
        api.reset();
        workers.reset();
        running.reset();
        scratch.reset();
    }

    void captureSessionUploadsAndCommits_data()
    {
        QTest::addColumn<QString>("kit");
        QTest::addColumn<bool>("withTemplate");
        QTest::addColumn<bool>("derivedDecoys");
        QTest::newRow("stereo, kit from the files") << QStringLiteral("stereo") << false << false;
        QTest::newRow("quad, device template, derived entries") << QStringLiteral("quad") << true << true;
    }

    void captureSessionUploadsAndCommits()
    {
        QFETCH(QString, kit);
        QFETCH(bool, withTemplate);
        QFETCH(bool, derivedDecoys);
        // With this on, the service also lists derived entries, which the engine must not mistake
        // for the files it has to send.
        service().uploads().setDerivedDecoys(derivedDecoys);
        const dev::MadeCapture made = makeCapture(kit);
        const JobPtr job = jobFor(made.folder);
        job->serial = made.serial;
        // With a device template on the job, the completeness check follows that template, and the
        // session request names it as format_template_id. Without one, the kit is worked out from
        // the files.
        if (withTemplate) job->dataFormat = service().devices().find(made.serial.toStdString())->dataFormat;

        const std::exception_ptr failure = run(job);
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString submitted = submittedProblem(*job);
        QVERIFY2(submitted.isEmpty(), qPrintable(submitted));
        // The job began without files, so this proves that the engine's scan of the folder found
        // the whole capture.
        QCOMPARE(static_cast<qsizetype>(job->files.size()), made.files.size());
        const QString stored = storedProblem(*job);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        const Json created = lastBody(recorder(), "POST", createPath);
        QCOMPARE(qs(created["session_id"].get<std::string>()), made.sessionId);
        QCOMPARE(created.contains("format_template_id"), withTemplate);
        if (withTemplate) QCOMPARE(created["format_template_id"].get<int>(), 101);
        QCOMPARE(created["duration_sec"].get<int>(), 2); // from the capture's metadata
        for (const Json &file : created["files"])
            QCOMPARE(qs(file["sha256"].get<std::string>()), QString());
        QVERIFY(lastBody(recorder(), "POST", commitPath) == Json({{"validate_data", false}}));

        // The files go one after the other, each with uploading and then verifying, and done comes
        // once at the end. Two files give uploading, verifying, uploading, verifying, done; the
        // loop starts at 1 because the first uploading is already in the list.
        QStringList expected{QStringLiteral("uploading")};
        for (std::size_t i = 1; i < job->files.size(); ++i)
            expected << QStringLiteral("verifying") << QStringLiteral("uploading");
        expected << QStringLiteral("verifying") << QStringLiteral("done");
        QCOMPARE(collapsed(phases), expected);
    }

    void validationDigestsReachTheService_data()
    {
        QTest::addColumn<bool>("validate");
        QTest::newRow("validation on") << true;
        QTest::newRow("validation off") << false;
    }

    void validationDigestsReachTheService()
    {
        QFETCH(bool, validate);
        service().uploads().setPartSize(smallParts);
        // 3 * 16384 + 100 = 49252 bytes make three full parts and a last one of 100 bytes, while
        // the 5000 bytes of imu.csv fit into one part. The different seeds keep the two digests
        // apart.
        const std::string lidar = devt::patternBytes(3 * smallParts + 100, 1);
        const std::string imu = devt::patternBytes(5000, 2);
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("imu.csv"), imu}, {QStringLiteral("lidar.pcd"), lidar}}),
                                  {QStringLiteral("imu"), QStringLiteral("lidar")});
        job->validateAfterUpload = validate;

        const std::exception_ptr failure = run(job);
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString submitted = submittedProblem(*job);
        QVERIFY2(submitted.isEmpty(), qPrintable(submitted));
        const QString stored = storedProblem(*job);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        // Worked out from the test's own bytes, not from anything the engine reports, so the
        // engine cannot confirm its own mistake.
        const std::map<std::string, std::string> digests{{"imu.csv", devt::sha256Hex(imu)},
                                                         {"lidar.pcd", devt::sha256Hex(lidar)}};
        const Json created = lastBody(recorder(), "POST", createPath);
        QCOMPARE(created["files"].size(), std::size_t(2));
        for (const Json &file : created["files"]) {
            const std::string name = file["filename"].get<std::string>();
            QCOMPARE(qs(file["sha256"].get<std::string>()), validate ? qs(digests.at(name)) : QString());
        }
        const std::vector<Json> completions = bodies(recorder(), "POST", completePath);
        QCOMPARE(completions.size(), std::size_t(2));
        // A completion body is not tied to a file name here, so either digest passes. The check of
        // the service's upload record further down makes sure that each digest belongs to the
        // right file.
        for (const Json &body : completions) {
            QCOMPARE(body.contains("sha256"), validate);
            if (validate) QVERIFY(body["sha256"] == devt::sha256Hex(imu) || body["sha256"] == devt::sha256Hex(lidar));
        }
        QVERIFY(lastBody(recorder(), "POST", commitPath) == Json({{"validate_data", validate}}));
        // The service checked the declared digests against what it assembled.
        const auto upload = service().uploads().find(*job->uploadId);
        QCOMPARE(upload->validateData, validate);
        for (const dev::UploadFile &file : upload->files)
            QCOMPARE(qs(file.declaredSha256), validate ? qs(digests.at(file.filename)) : QString());

        // Hashing comes before anything is sent, so a validated run starts in checking; without
        // validation that stage is skipped altogether.
        QCOMPARE(collapsed(phases).first(), validate ? QStringLiteral("checking") : QStringLiteral("uploading"));
        // With validation on, the total is 49252 + 5000 = 54252 bytes, both files in full. Without
        // it nothing is hashed and both counters stay 0.
        QCOMPARE(job->checkTotalBytes, validate ? qint64(lidar.size() + imu.size()) : 0);
        QCOMPARE(job->checkedBytes, job->checkTotalBytes);
    }

    // A run stopped halfway through a file; the next run, from the persisted job, sends only what is missing and
    // hashes only the files that are not complete yet.
    void stoppedRunResumesWithTheMissingPartsOnly()
    {
        service().uploads().setPartSize(smallParts);
        service().uploads().setDerivedDecoys(true);
        // With parts of 16384 bytes, audio.wav has three parts, imu.csv one and lidar.pcd five,
        // the last of only 10 bytes. The stop after two lidar parts therefore leaves two complete
        // files and one partly sent.
        const std::string audio = devt::patternBytes(2 * smallParts + 7, 3);
        const std::string imu = devt::patternBytes(900, 4);
        const std::string lidar = devt::patternBytes(4 * smallParts + 10, 5);
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("audio.wav"), audio},
                                              {QStringLiteral("imu.csv"), imu},
                                              {QStringLiteral("lidar.pcd"), lidar}}),
                                  {QStringLiteral("audio"), QStringLiteral("imu"), QStringLiteral("lidar")});
        job->validateAfterUpload = true;

        // Asks for the stop as soon as two lidar parts are counted. The run must notice this
        // before it starts part 3, which the exact part set below confirms.
        const std::exception_ptr stopped = run(job, [](UploadJob &j) {
            if (j.phase == QLatin1String("uploading") &&
                fileNamed(j, QStringLiteral("lidar.pcd")).bytesSent >= 2 * smallParts)
                j.pauseRequested = true;
        });
        QVERIFY(failureAs<PauseRequested>(stopped));
        QVERIFY(job->uploadId);
        QVERIFY(fileNamed(*job, QStringLiteral("audio.wav")).complete);
        QVERIFY(fileNamed(*job, QStringLiteral("imu.csv")).complete);
        const LocalAsset &partly = fileNamed(*job, QStringLiteral("lidar.pcd"));
        QVERIFY(!partly.complete);
        QCOMPARE(partly.bytesSent, 2 * smallParts);
        // Both complete files and the two counted parts: 32775 + 900 + 32768 = 66443 bytes.
        QCOMPARE(job->bytesDone, qint64(audio.size() + imu.size()) + 2 * smallParts);
        QVERIFY(job->progress > 0 && job->progress < 1);
        const qint64 lidarId = *partly.remoteId;
        QCOMPARE(partsPutFor(recorder(), lidarId), (std::set<int>{1, 2}));

        // From here on the record holds the second run alone, so the counts below need no
        // subtraction.
        recorder().clear();
        const JobPtr again = restored(*job);
        // Starts at -1 so that a second run which never enters the checking phase fails the
        // comparison below instead of passing by chance.
        qint64 checkTotal = -1;
        const std::exception_ptr failure = run(again, [&checkTotal](UploadJob &j) {
            if (j.phase == QLatin1String("checking")) checkTotal = j.checkTotalBytes;
        });
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString submitted = submittedProblem(*again);
        QVERIFY2(submitted.isEmpty(), qPrintable(submitted));
        const QString stored = storedProblem(*again);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        // Files already complete are not hashed again: the total is the 65546 bytes of lidar.pcd
        // alone. The half-sent file is hashed in full, since its digest covers the parts of the
        // first run too.
        QCOMPARE(checkTotal, qint64(lidar.size()));
        QCOMPARE(countRequests(recorder(), "POST", createPath), 0);
        QCOMPARE(countRequests(recorder(), "POST", initPath), 1);
        QCOMPARE(partsPutFor(recorder(), lidarId), (std::set<int>{3, 4, 5}));
        // The set above hides repeats, so the plain count is needed as well: three puts in all
        // means no part went twice and no other file was touched.
        QCOMPARE(partPuts(recorder()).size(), std::size_t(3));
        // Exactly one completion is expected, for the one unfinished file, and it carries the
        // digest of the whole file.
        QVERIFY(bodies(recorder(), "POST", completePath) ==
                std::vector<Json>{Json({{"sha256", devt::sha256Hex(lidar)}})});
        QVERIFY(lastBody(recorder(), "POST", commitPath) == Json({{"validate_data", true}}));
    }

    // The 70 MiB case in small: parts of 32 KiB, a file of 70 KiB whose parts 1 and 2 the service holds.
    void partsTheServiceHoldsAreReadButNotSent()
    {
        constexpr qint64 part = 32 * 1024;
        service().uploads().setPartSize(part);
        // 70 KiB in parts of 32 KiB gives 32, 32 and 6 KiB, so with parts 1 and 2 held only the
        // short last part is left.
        const std::string lidar = devt::patternBytes(70 * 1024, 6);
        const Earlier earlier = earlierSession({{"lidar.pcd", lidar, "lidar"}});
        const qint64 fileId = devt::UploadDriver::fileId(earlier.created, "lidar.pcd");
        const devt::HttpClient http = running->signedIn("collector");
        // The last argument ends the driver after two parts, and the returned list confirms which
        // ones the service now holds.
        QCOMPARE(devt::UploadDriver(http).sendMissingParts(earlier.upload, fileId, lidar, false, 2),
                 (std::vector<int>{1, 2}));
        recorder().clear();

        // Resumed from the session alone: no label (it is only needed for a new session), no files yet.
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("lidar.pcd"), lidar}}), {QStringLiteral("lidar")});
        job->labelId.reset();
        job->uploadId = earlier.upload;
        // What the job showed before part 3 was asked for: the held parts count as they are read.
        std::pair<qint64, qint64> beforePart3;
        // Overwrites the pair at each progress call until the address of part 3 is requested, so
        // the last state before that request remains.
        const std::exception_ptr failure = run(job, [&](UploadJob &j) {
            if (countRequests(recorder(), "GET", QStringLiteral("/parts/3$")) == 0)
                beforePart3 = {j.files.front().bytesSent, j.bytesDone};
        });
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString submitted = submittedProblem(*job);
        QVERIFY2(submitted.isEmpty(), qPrintable(submitted));
        const QString stored = storedProblem(*job);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        QCOMPARE(partsPutFor(recorder(), fileId), (std::set<int>{3}));
        // Held parts must not even be asked an address for: the single GET belongs to part 3.
        QCOMPARE(countRequests(recorder(), "GET", QStringLiteral("/parts/\\d+$")), 1);
        // Two held parts of 32768 bytes make 65536, both for the file and for the job, before this
        // run has sent anything.
        QCOMPARE(beforePart3, std::pair(2 * part, 2 * part));
        QCOMPARE(fileNamed(*job, QStringLiteral("lidar.pcd")).bytesSent, qint64(lidar.size()));
    }

    // A service whose part table lists part 2 with another length than the local part: part 2 goes again.
    void aHeldPartOfAnotherLengthIsSentAgain()
    {
        // A scripted server stands in here because the test needs a part table that disagrees with
        // the local file. It answers each call by its path and keeps no state between calls.
        ondrel::testing::ScriptedHttpServer fake;
        fake.setFallback([](const ondrel::testing::RecordedRequest &r) {
            if (r.path.endsWith("/detail"))
                return ondrel::testing::ScriptedReply::json(
                    200, R"({"files":[{"id":70,"filename":"lidar.pcd","kind":"original","complete":false}]})");
            // A part size of 4 cuts the ten bytes into 0123, 4567 and 89. Part 1 is listed with
            // its true length, part 2 with 3 instead of 4, and part 3 not at all.
            if (r.path.endsWith("/init"))
                return ondrel::testing::ScriptedReply::json(200,
                                                            R"({"complete":false,"finalizing":false,"part_size":4,)"
                                                            R"("parts":[{"part":1,"size":4},{"part":2,"size":3}]})");
            // With a null url there is no presigned address to use, so the parts go to the
            // service's own route, as the expected paths below show.
            if (r.method == "GET") return ondrel::testing::ScriptedReply::json(200, R"({"url":null})");
            return ondrel::testing::ScriptedReply::json(200, "{}");
        });
        const auto client = OndrelApi::create(fake.baseUrl(), QStringLiteral("token"), OndrelApi::sessionTimeout);
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("lidar.pcd"), "0123456789"}}), {QStringLiteral("lidar")});
        job->uploadId = 7;

        const std::exception_ptr failure = run(job, {}, client);
        // Closed before the first check, because a failing QVERIFY2 returns from the function at
        // once and would skip a later close.
        client->close();
        QVERIFY2(!failure, qPrintable(describe(failure)));
        QMap<QByteArray, QByteArray> puts;
        for (const ondrel::testing::RecordedRequest &r : fake.requests()) {
            // Neither an address request nor a PUT may name part 1, since its listed length agrees
            // with the local one.
            QVERIFY(!r.path.endsWith("/parts/1"));
            if (r.method == "PUT") puts.insert(r.path, r.body);
        }
        QCOMPARE(puts, (QMap<QByteArray, QByteArray>{{"/api/collect/uploads/7/files/70/parts/2", "4567"},
                                                     {"/api/collect/uploads/7/files/70/parts/3", "89"}}));
        // All ten bytes count: the 4 of the held part 1 and the 4 + 2 sent in this run.
        QCOMPARE(job->files.front().bytesSent, 10);
    }

    // A file of zero bytes has no parts but still needs its init and complete calls, or the
    // session would never have it complete. submittedProblem also asks for a progress of 1.0,
    // although there are no bytes to work it out from.
    void emptyFileIsStartedAndCompletedWithoutParts()
    {
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("imu.csv"), ""}}), {QStringLiteral("imu")});
        const std::exception_ptr failure = run(job);
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString submitted = submittedProblem(*job);
        QVERIFY2(submitted.isEmpty(), qPrintable(submitted));
        const QString stored = storedProblem(*job);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));
        QCOMPARE(countRequests(recorder(), "POST", initPath), 1);
        QCOMPARE(countRequests(recorder(), "", QStringLiteral("/parts/")), 0);
        QCOMPARE(countRequests(recorder(), "POST", completePath), 1);
    }

    // Every file complete on the service (an earlier run stopped before the commit): nothing is hashed or started.
    void completeSessionGoesStraightToCommit()
    {
        const std::string lidar = devt::patternBytes(100'000, 7);
        const std::string imu = devt::patternBytes(3000, 8);
        const Earlier earlier = earlierSession({{"imu.csv", imu, "imu"}, {"lidar.pcd", lidar, "lidar"}});
        const devt::HttpClient http = running->signedIn("collector");
        devt::UploadDriver driver(http);
        // Sends and completes both files as an earlier run would have, but leaves out the commit,
        // the only step the engine should still have to do.
        for (const auto &[name, bytes] : {std::pair{"imu.csv", imu}, std::pair{"lidar.pcd", lidar}}) {
            const qint64 id = devt::UploadDriver::fileId(earlier.created, name);
            driver.sendMissingParts(earlier.upload, id, bytes);
            QCOMPARE(driver.complete(earlier.upload, id).status, 200);
        }
        recorder().clear();

        const JobPtr job = jobFor(makeFolder({{QStringLiteral("imu.csv"), imu}, {QStringLiteral("lidar.pcd"), lidar}}),
                                  {QStringLiteral("imu"), QStringLiteral("lidar")});
        // The job knows the session but none of its file ids; the engine has to learn from the
        // service's detail reply that both files are complete.
        job->uploadId = earlier.upload;
        job->validateAfterUpload = true;
        const std::exception_ptr failure = run(job);
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString submitted = submittedProblem(*job);
        QVERIFY2(submitted.isEmpty(), qPrintable(submitted));
        const QString stored = storedProblem(*job);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        QCOMPARE(countRequests(recorder(), "GET", QStringLiteral("/detail$")), 1);
        QCOMPARE(countRequests(recorder(), "POST", initPath), 0);
        QCOMPARE(countRequests(recorder(), "POST", completePath), 0);
        QCOMPARE(countRequests(recorder(), "POST", commitPath), 1);
        // Validation is on, yet nothing is hashed, because a digest is needed only for files still
        // to be completed.
        QCOMPARE(job->checkTotalBytes, 0);
        QCOMPARE(job->checkingFile, QString());
    }

    // Presigned addresses that fail the TLS handshake: the part goes to the service instead, and so does every later
    // part of that run, even once the addresses work again; the next run tries presigned addresses afresh.
    void tlsFailureSwitchesTheRestOfTheRunToDirectParts()
    {
        ONDREL_SKIP_UNDER_WINE("its Schannel (over GnuTLS) cannot load the test's own certificate chain");
        service().uploads().setPartSize(smallParts);
        service().faults().setPresignTls(true);
        // Exactly six parts of 16384 bytes, so that three go out before the stop and three are
        // left for the second run.
        const std::string lidar = devt::patternBytes(6 * smallParts, 9);
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("lidar.pcd"), lidar}}), {QStringLiteral("lidar")});

        // The addresses are mended once the first part is through. Parts 2 and 3 can then go
        // direct only because the run remembers the failure, not because they meet it again.
        const std::exception_ptr stopped = run(job, [this](UploadJob &j) {
            const qint64 sent = j.files.front().bytesSent;
            if (sent >= smallParts) service().faults().setPresignTls(false);
            if (sent >= 3 * smallParts) j.pauseRequested = true;
        });
        QVERIFY(failureAs<PauseRequested>(stopped));
        const std::vector<PartPut> first = partPuts(recorder());
        // The failed handshake leaves no PUT on record, so the three entries are the three direct
        // parts.
        QCOMPARE(first.size(), std::size_t(3));
        for (const PartPut &put : first)
            QVERIFY(put.direct);
        // Only a part sent to a presigned address is acknowledged by a separate call; the service
        // sees direct parts itself. The second run below therefore has three acks for its three
        // parts.
        QCOMPARE(countRequests(recorder(), "POST", ackPath), 0);

        recorder().clear();
        const JobPtr again = restored(*job);
        const std::exception_ptr failure = run(again);
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString stored = storedProblem(*again);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));
        const std::vector<PartPut> second = partPuts(recorder());
        // The choice of route is not persisted: the restored job starts with presigned addresses
        // again and sends just the three missing parts.
        QCOMPARE(second.size(), std::size_t(3));
        for (const PartPut &put : second)
            QVERIFY(!put.direct);
        QCOMPARE(countRequests(recorder(), "POST", ackPath), 3);
    }

    // Crosses the two routes for a part with the two kinds of fault, since each route must repeat
    // a failed part by its own means.
    void transientFailuresAreRiddenOut_data()
    {
        QTest::addColumn<bool>("presigned");
        QTest::addColumn<bool>("reset");
        QTest::newRow("presigned, 503 burst with retry-after") << true << false;
        QTest::newRow("presigned, connection reset mid-part") << true << true;
        QTest::newRow("direct, 503 burst with retry-after") << false << false;
        QTest::newRow("direct, connection reset mid-part") << false << true;
    }

    void transientFailuresAreRiddenOut()
    {
        QFETCH(bool, presigned);
        QFETCH(bool, reset);
        service().uploads().setPartSize(smallParts);
        service().faults().setPresignEnabled(presigned);
        // Limits the fault to part bodies on the route under test, so the init, complete and
        // commit calls are not disturbed.
        const dev::PathMatch parts{"PUT", presigned ? "/objects/*" : "/api/collect/uploads/*"};
        // Either the connection is cut once after half a part, 8192 bytes, or two PUTs in a row
        // are answered 503 with a retry-after of 1.
        if (reset)
            service().faults().addReset({parts, smallParts / 2, 1});
        else
            service().faults().addStatus({parts, 503, 2, "1"});
        const std::string lidar = devt::patternBytes(3 * smallParts + 5, 10);
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("lidar.pcd"), lidar}}), {QStringLiteral("lidar")});

        const std::exception_ptr failure = run(job);
        QVERIFY2(!failure, qPrintable(describe(failure)));
        const QString submitted = submittedProblem(*job);
        QVERIFY2(submitted.isEmpty(), qPrintable(submitted));
        const QString stored = storedProblem(*job);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));
        // The fault did strike.
        const std::vector<PartPut> puts = partPuts(recorder());
        // Without this count the test would also pass if the fault never applied. A cut connection
        // is recorded with status 0, as no answer was sent; the 503 burst must appear twice.
        const auto struck = std::count_if(puts.begin(), puts.end(),
                                          [reset](const PartPut &p) { return p.status == (reset ? 0 : 503); });
        QCOMPARE(struck, reset ? 1 : 2);
        // Unlike a failed TLS handshake, these failures do not change the route: repeats go the
        // same way as the first attempt.
        for (const PartPut &put : puts)
            QCOMPARE(put.direct, !presigned);
    }

    // The messages are compared in full, including the order of the missing roles and the counts
    // in the template text.
    void refusedRuns_data()
    {
        QTest::addColumn<Refusal>("refusal");
        QTest::addColumn<QString>("message");
        QTest::newRow("no files in the job or the folder") << Refusal::noFiles << QStringLiteral("no files");
        QTest::newRow("kit guessed from the files")
            << Refusal::kitIncomplete << QStringLiteral("文件不齐套，缺少: imu, audio");
        QTest::newRow("device template") << Refusal::templateIncomplete
                                         << QStringLiteral("文件不齐套，缺少: video_ch2 至少1个，当前0个");
        QTest::newRow("roles the device requires")
            << Refusal::requiredRoleMissing << QStringLiteral("文件不齐套，缺少: imu");
        QTest::newRow("new session without a label") << Refusal::noLabel << noLabelMessage;
        QTest::newRow("file the session does not list")
            << Refusal::unregisteredFile << QStringLiteral("missing remote file id for audio.wav");
    }

    void refusedRuns()
    {
        QFETCH(Refusal, refusal);
        QFETCH(QString, message);
        JobPtr job;
        switch (refusal) {
        case Refusal::noFiles:
            // This folder is never created, so the scan finds nothing and the job's own file list
            // is empty as well.
            job = jobFor(scratch->filePath(QStringLiteral("ego_ST2A0001_20250101_000000")));
            break;
        // The job has neither a template nor required roles, so the engine judges the kit by the
        // files that remain, and both removed ones must be named.
        case Refusal::kitIncomplete: {
            const dev::MadeCapture made = makeCapture(QStringLiteral("stereo"));
            QVERIFY(QFile::remove(made.folder + QStringLiteral("/imu.csv")));
            QVERIFY(QFile::remove(made.folder + QStringLiteral("/audio.wav")));
            job = jobFor(made.folder);
            break;
        }
        // With the template on the job, the message gives the role along with how many files it
        // needs and how many there are: at least 1, now 0.
        case Refusal::templateIncomplete: {
            const dev::MadeCapture made = makeCapture(QStringLiteral("quad"));
            QVERIFY(QFile::remove(made.folder + QStringLiteral("/ch2_video_part1.mp4")));
            job = jobFor(made.folder);
            job->serial = made.serial;
            job->dataFormat = service().devices().find(made.serial.toStdString())->dataFormat;
            break;
        }
        // Only lidar.pcd is there while two roles are required, so the message names imu alone.
        case Refusal::requiredRoleMissing:
            job = jobFor(makeFolder({{QStringLiteral("lidar.pcd"), "x"}}),
                         {QStringLiteral("lidar"), QStringLiteral("imu")});
            break;
        // The required role is present here, so the files are in order and the missing label is
        // the only reason left to refuse.
        case Refusal::noLabel:
            job = jobFor(makeFolder({{QStringLiteral("lidar.pcd"), "x"}}), {QStringLiteral("lidar")});
            job->labelId.reset();
            break;
        case Refusal::unregisteredFile:
            job = jobFor(makeFolder({{QStringLiteral("audio.wav"), "a"}, {QStringLiteral("lidar.pcd"), "x"}}),
                         {QStringLiteral("lidar")});
            // The session was made for lidar.pcd alone, while the folder scan also finds
            // audio.wav, which then has no remote id. The recorder is cleared because making this
            // session sent a create request, and the check below expects none.
            job->uploadId = earlierSession({{"lidar.pcd", "x", "lidar"}}).upload;
            recorder().clear();
            break;
        }

        const auto refused = failureAs<ApiException>(run(job));
        QVERIFY(refused);
        // Every refusal surfaces as the same exception type with status 400. The counts below show
        // that it comes before a session is created, a file started or a part sent.
        QCOMPARE(refused->statusCode, 400);
        QCOMPARE(refused->message(), message);
        QCOMPARE(countRequests(recorder(), "POST", createPath), 0);
        QCOMPARE(countRequests(recorder(), "POST", initPath), 0);
        QVERIFY(partPuts(recorder()).empty());
    }

    // Three ways to stop a job from outside: the request flag, or a status set to paused or
    // failed. All of them must end the run with PauseRequested.
    void stopDuringCheckingCreatesNoSession_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("stop requested") << 0;
        QTest::newRow("status paused") << 1;
        QTest::newRow("status failed") << 2;
    }

    void stopDuringCheckingCreatesNoSession()
    {
        QFETCH(int, how);
        const std::string first = devt::patternBytes(3 << 20, 11); // more than one hashing chunk
        const JobPtr job =
            jobFor(makeFolder({{QStringLiteral("audio.wav"), first}, {QStringLiteral("lidar.pcd"), "x"}}),
                   {QStringLiteral("audio"), QStringLiteral("lidar")});
        job->validateAfterUpload = true;

        const std::exception_ptr stopped = run(job, [how](UploadJob &j) {
            // Waits until some bytes are hashed, so the stop falls inside the first file and not
            // before the work has begun.
            if (j.phase != QLatin1String("checking") || j.checkedBytes == 0) return;
            if (how == 0) j.pauseRequested = true;
            if (how == 1) j.status = JobStatusUi::paused;
            if (how == 2) j.status = JobStatusUi::failed;
        });
        QVERIFY(failureAs<PauseRequested>(stopped));
        QVERIFY(!job->uploadId);
        QCOMPARE(job->phase, QStringLiteral("checking"));
        // The run must stop within audio.wav; going on to lidar.pcd would change this name. Phase
        // and name are left as they were at the stop.
        QCOMPARE(job->checkingFile, QStringLiteral("audio.wav"));
        QVERIFY(job->checkedBytes > 0);
        QCOMPARE(countRequests(recorder(), "", QStringLiteral("/api/collect/uploads")), 0);
    }

    // A stop while a part is on its way aborts that transfer; the run ends as stopped, the part not counted.
    void stopAbortsThePartInFlight_data()
    {
        QTest::addColumn<bool>("presigned");
        QTest::newRow("presigned") << true;
        QTest::newRow("direct") << false;
    }

    void stopAbortsThePartInFlight()
    {
        QFETCH(bool, presigned);
        service().uploads().setPartSize(smallParts);
        service().faults().setPresignEnabled(presigned);
        const dev::PathMatch parts{"PUT", presigned ? "/objects/*" : "/api/collect/uploads/*"};
        // The service holds the part's answer back far longer than the stop takes.
        service().faults().addDelay({parts, std::chrono::minutes(5), 1});
        // The file is exactly one part long, so the transfer in flight is the whole upload and
        // nothing else could be counted.
        const JobPtr job = jobFor(makeFolder({{QStringLiteral("lidar.pcd"), devt::patternBytes(smallParts, 12)}}),
                                  {QStringLiteral("lidar")});

        // A timer asks for the stop instead of the progress hook, because no progress call can be
        // relied on while the part waits for its answer. It fires only if the run leaves the event
        // loop free meanwhile.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [this, job] {
            // The PUT is on record before its delayed answer, so a non-empty list means the part
            // has reached the service and is still in flight.
            if (!partPuts(recorder()).empty()) job->pauseRequested = true;
        });
        watch.start(10);
        const std::exception_ptr stopped = run(job);
        watch.stop();
        QVERIFY2(failureAs<PauseRequested>(stopped), qPrintable(describe(stopped)));
        // Bytes count only once their part has been accepted, so an aborted part leaves both
        // counters at 0 and is not acknowledged.
        QCOMPARE(job->files.front().bytesSent, 0);
        QCOMPARE(job->bytesDone, 0);
        QCOMPARE(countRequests(recorder(), "POST", ackPath), 0);
    }

    void matchFileSkipsDerivedEntriesAndOtherNames()
    {
        const Json files = Json::parse(R"([
            {"id": 1, "filename": "Meta.json", "kind": "original"},
            {"id": 2, "filename": "meta.json", "kind": "derived", "complete": true},
            {"id": 3, "filename": "meta.json"},
            {"id": 4, "filename": "meta.json", "kind": "original"}])");
        // Entry 1 differs in case and entry 2 is derived, so both are passed over. Entry 3 has no
        // kind and still counts, and it wins over entry 4 because the first match is taken.
        const Json *found = _matchFile(files, QStringLiteral("meta.json"));
        QVERIFY(found);
        QCOMPARE((*found)["id"].get<int>(), 3);
        QVERIFY(!_matchFile(files, QStringLiteral("imu.csv")));
        // A null JSON value in place of the list, as from a reply without files, gives no match
        // instead of an error.
        QVERIFY(!_matchFile(Json(), QStringLiteral("meta.json")));
    }
};

// A core application is enough: the tests need an event loop for timers and network replies but no
// GUI. The moc output is included below because the class is defined in this source file.
QTEST_GUILESS_MAIN(UploaderTest)
#include "test_uploader.moc"
