// The upload queue end to end: the application state signs in to the development service, previews capture
// folders, queues jobs and uploads them, two at a time, across pauses, failures, a raised minimum version and
// restarts. Every upload is judged by what the service stored, byte for byte.
#include "queue_fixture.h"
#include "support/capture_job.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

namespace devt = ondrel::dev::testing;
using Json = nlohmann::ordered_json;

constexpr int waitLimitMs = 120000;
const QString createPath = QStringLiteral("/api/collect/uploads$");

} // namespace

class UploadQueueTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<devt::RunningService> running;
    std::unique_ptr<QTemporaryDir> scratch;
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<ClientRun> client;
    QString base;

    dev::DevService &service() { return running->service(); }
    dev::Recorder &recorder() { return service().recorder(); }

    AppState &start(PreferenceValues stored = {}, AppStateOptions options = {})
    {
        client = std::make_unique<ClientRun>(base, std::move(stored), secrets, std::move(options));
        await(client->state->restore());
        return *client->state;
    }

    PreferenceValues restart() { return client->end(); }

    // Slows the service's part intake so that a run is still going when the test acts on it.
    void throttle(std::uint64_t bytesPerSecond)
    {
        service().faults().apply(Json{{"throughput_bytes_per_sec", bytesPerSecond}});
    }

    dev::MadeCapture capture(const char *kit, qint64 videoBytes)
    {
        return dev::makeCapture({scratch->path(), QString::fromLatin1(kit), videoBytes, {}});
    }

    // Previews the folder as the wizard does and queues a job for it; the job's id, or "" when the preview was not
    // ready (its message is then in `problem`).
    QString add(AppState &state, const dev::MadeCapture &made, QString &problem, bool validate = false)
    {
        try {
            return queueCapture(state, made, validate);
        } catch (const std::runtime_error &e) {
            problem = QString::fromStdString(e.what());
            return {};
        }
    }

    static const UploadJob *jobOf(const AppState &state, const QString &id) { return state.jobs().find(id); }

    static bool hasStatus(const AppState &state, const QString &id, JobStatusUi status)
    {
        const UploadJob *job = jobOf(state, id);
        return job != nullptr && job->status == status;
    }

    int storedParts() { return countRequests(recorder(), "POST", QStringLiteral("/parts/\\d+/ack$")); }

private Q_SLOTS:
    void init()
    {
        dev::ServiceOptions options;
        options.partSize = 64 * 1024;
        options.passwordIterations = 1000;
        options.demoPassword = devt::demoPassword;
        running = std::make_unique<devt::RunningService>(std::move(options));
        base = qs(service().baseUrl());
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        secrets = std::make_shared<MemorySecretStore>();
    }

    void cleanup()
    {
        if (client && client->state) client->end();
        client.reset();
        running.reset();
        scratch.reset();
    }

    void bothKitsUploadTwoAtATime()
    {
        AppState &state = start();
        QCOMPARE(await(state.login(QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword))),
                 std::optional<QString>());
        QString problem;
        const QString stereo = add(state, capture("stereo", 600'000), problem);
        QVERIFY2(!stereo.isEmpty(), qPrintable(problem));
        const QString quad = add(state, capture("quad", 1'200'000), problem, true);
        QVERIFY2(!quad.isEmpty(), qPrintable(problem));
        QCOMPARE(state.running().size(), 2);

        QTRY_VERIFY_WITH_TIMEOUT(hasStatus(state, stereo, JobStatusUi::submitted) &&
                                     hasStatus(state, quad, JobStatusUi::submitted),
                                 waitLimitMs);
        for (const QString &id : {stereo, quad}) {
            const QString stored = storedProblem(service(), *jobOf(state, id));
            QVERIFY2(stored.isEmpty(), qPrintable(stored));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!state.hasActiveTransfers(), waitLimitMs);
    }

    // The program closes in the middle of a file; the next start, on the same profile, resumes the same upload and
    // sends only the parts the service does not hold yet, without anyone touching anything.
    void aRestartResumesWithTheMissingPartsOnly()
    {
        AppState &first = start();
        QCOMPARE(await(first.login(QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword))),
                 std::optional<QString>());
        throttle(256 * 1024);
        QString problem;
        const QString id = add(first, capture("stereo", 2'000'000), problem);
        QVERIFY2(!id.isEmpty(), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(storedParts() >= 4, waitLimitMs);

        const PreferenceValues stored = restart();
        const std::map<qint64, PartLog> before = partLog(recorder());
        const std::size_t boundary = recorder().requests().size();
        throttle(0);

        AppState &second = start(stored);
        QVERIFY(second.signedIn());
        QTRY_VERIFY_WITH_TIMEOUT(hasStatus(second, id, JobStatusUi::submitted), waitLimitMs);
        const QString bytes = storedProblem(service(), *jobOf(second, id));
        QVERIFY2(bytes.isEmpty(), qPrintable(bytes));
        QCOMPARE(countRequests(recorder(), "POST", createPath), 1);
        for (const auto &[file, after] : partLog(recorder(), boundary)) {
            const auto earlier = before.find(file);
            if (earlier == before.end()) continue;
            for (const int part : earlier->second.stored)
                QVERIFY2(!after.put.contains(part),
                         qPrintable(QStringLiteral("part %1 of file %2 sent again").arg(part).arg(file)));
        }
    }

    // A run that only looks at the queue starts nothing by itself; resuming the job starts it.
    void aRunThatHoldsTheQueueStartsNothingUntilAsked()
    {
        AppState &first = start();
        QCOMPARE(await(first.login(QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword))),
                 std::optional<QString>());
        throttle(256 * 1024);
        QString problem;
        const QString id = add(first, capture("stereo", 1'000'000), problem);
        QVERIFY2(!id.isEmpty(), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(storedParts() >= 2, waitLimitMs);
        const PreferenceValues stored = restart();
        throttle(0);

        AppStateOptions holding;
        holding.startQueueByItself = false;
        AppState &second = start(stored, holding);
        QVERIFY(second.signedIn());
        const std::size_t boundary = recorder().requests().size();
        QTest::qWait(500);
        QVERIFY(second.running().isEmpty());
        QVERIFY(hasStatus(second, id, JobStatusUi::queued));
        QVERIFY(partLog(recorder(), boundary).empty());

        // Paused while it waits, it stays paused when the queue is asked to run.
        second.pauseJob(id);
        QVERIFY(hasStatus(second, id, JobStatusUi::paused));
        second.kickQueue();
        QVERIFY(second.running().isEmpty());

        second.resumeJob(id);
        QTRY_VERIFY_WITH_TIMEOUT(hasStatus(second, id, JobStatusUi::submitted), waitLimitMs);
        const QString bytes = storedProblem(service(), *jobOf(second, id));
        QVERIFY2(bytes.isEmpty(), qPrintable(bytes));
    }

    void pauseResumeRetryAndRemove()
    {
        AppState &state = start();
        QCOMPARE(await(state.login(QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword))),
                 std::optional<QString>());
        throttle(256 * 1024);
        QString problem;
        const QString id = add(state, capture("stereo", 1'500'000), problem);
        QVERIFY2(!id.isEmpty(), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(storedParts() >= 2, waitLimitMs);

        // An uploading job cannot be removed; a paused one shows paused at once and its run ends.
        state.removeJob(id);
        QVERIFY(jobOf(state, id) != nullptr);
        state.pauseJob(id);
        QVERIFY(hasStatus(state, id, JobStatusUi::paused));
        QTRY_VERIFY_WITH_TIMEOUT(!state.hasActiveTransfers(), waitLimitMs);
        QVERIFY(hasStatus(state, id, JobStatusUi::paused));

        // A failure ends the run with the service's message; a retry resumes and finishes.
        throttle(0);
        service().faults().apply(Json{
            {"status", Json::array({Json{
                           {"method", "POST"}, {"path", "/api/collect/uploads/*"}, {"status", 500}, {"count", 1}}})}});
        state.resumeJob(id);
        QTRY_VERIFY_WITH_TIMEOUT(hasStatus(state, id, JobStatusUi::failed), waitLimitMs);
        QVERIFY(jobOf(state, id)->error.has_value());
        state.resumeJob(id);
        QTRY_VERIFY_WITH_TIMEOUT(hasStatus(state, id, JobStatusUi::submitted), waitLimitMs);
        QVERIFY(!jobOf(state, id)->error);
        const QString bytes = storedProblem(service(), *jobOf(state, id));
        QVERIFY2(bytes.isEmpty(), qPrintable(bytes));
        QCOMPARE(countRequests(recorder(), "POST", createPath), 1);

        state.removeJob(id);
        QVERIFY(jobOf(state, id) == nullptr);
    }

    // Three jobs queued while the gate was closed start, after a restart, newest first and two at a time.
    void restoredJobsStartNewestFirstTwoAtATime()
    {
        AppState &first = start();
        QCOMPARE(await(first.login(QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword))),
                 std::optional<QString>());
        service().setMinimumVersion("9.0.0");
        QVERIFY(!await(first.checkVersion(true)));
        QString problem;
        std::vector<QString> ids;
        std::vector<QString> sessions;
        for (int i = 0; i < 3; ++i) {
            const dev::MadeCapture made = capture("stereo", 300'000);
            ids.push_back(add(first, made, problem));
            QVERIFY2(!ids.back().isEmpty(), qPrintable(problem));
            sessions.push_back(made.sessionId);
        }
        QVERIFY(first.running().isEmpty());
        const PreferenceValues stored = restart();
        service().setMinimumVersion("1.5.0");

        AppState &second = start(stored);
        QCOMPARE(second.running(), (QSet<QString>{ids[2], ids[1]}));
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(ids.begin(), ids.end(),
                        [&](const QString &id) { return hasStatus(second, id, JobStatusUi::submitted); }),
            waitLimitMs);
        std::vector<QString> created;
        for (const dev::RecordedRequest &r : recorder().matching("POST", "/api/collect/uploads"))
            created.push_back(qs(Json::parse(r.body).at("session_id").get<std::string>()));
        QCOMPARE(created.size(), std::size_t(3));
        QCOMPARE((std::set<QString>{created[0], created[1]}), (std::set<QString>{sessions[2], sessions[1]}));
        QCOMPARE(created[2], sessions[0]);
    }

    // The process is killed outright in the middle of a file; started again on the same profile it resumes the
    // same upload and sends only the parts the service does not hold.
    void aKilledClientResumesTheSameUpload()
    {
        const dev::MadeCapture made = capture("stereo", 2'000'000);
        const QString profile = scratch->filePath(QStringLiteral("profile"));
        const QStringList arguments{base, profile, made.folder, QString::fromLatin1(devt::demoPassword)};
        throttle(256 * 1024);
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(ONDREL_UPLOAD_CHILD_PATH), arguments);
        QTRY_VERIFY_WITH_TIMEOUT(storedParts() >= 4, waitLimitMs);
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);

        const std::map<qint64, PartLog> before = partLog(recorder());
        const std::size_t boundary = recorder().requests().size();
        throttle(0);
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(QStringLiteral(ONDREL_UPLOAD_CHILD_PATH), arguments);
        QVERIFY(second.waitForFinished(waitLimitMs));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAllStandardOutput().trimmed(), QByteArray("submitted"));

        QCOMPARE(countRequests(recorder(), "POST", createPath), 1);
        for (const auto &[file, after] : partLog(recorder(), boundary)) {
            const auto earlier = before.find(file);
            if (earlier == before.end()) continue;
            for (const int part : earlier->second.stored)
                QVERIFY2(!after.put.contains(part),
                         qPrintable(QStringLiteral("part %1 of file %2 sent again").arg(part).arg(file)));
        }
        QFile store(QDir(profile).filePath(QStringLiteral("preferences.json")));
        QVERIFY(store.open(QIODevice::ReadOnly));
        const Json values = Json::parse(store.readAll().toStdString());
        const JobList jobs = jobListFromJson(Json::parse(values.at("jobs").get<std::string>()));
        QCOMPARE(jobs.size(), std::size_t(1));
        const QString bytes = storedProblem(service(), *jobs.front());
        QVERIFY2(bytes.isEmpty(), qPrintable(bytes));
    }

    void aRaisedMinimumVersionPausesRunningJobs()
    {
        AppState &state = start();
        QCOMPARE(await(state.login(QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword))),
                 std::optional<QString>());
        throttle(256 * 1024);
        QString problem;
        const QString id = add(state, capture("stereo", 1'500'000), problem);
        QVERIFY2(!id.isEmpty(), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(storedParts() >= 1, waitLimitMs);

        service().setMinimumVersion("9.0.0");
        QVERIFY(!await(state.checkVersion(true)));
        QCOMPARE(state.versionStatus(), VersionStatus::upgradeRequired);
        QTRY_VERIFY_WITH_TIMEOUT(!state.hasActiveTransfers(), waitLimitMs);
        QVERIFY(hasStatus(state, id, JobStatusUi::paused));
    }
};

QTEST_GUILESS_MAIN(UploadQueueTest)
#include "test_upload_queue.moc"
