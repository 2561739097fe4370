/*
 * Checks the gate that decides whether this client version may be used, first as plain version
 * comparison and then through AppState. Each AppState test builds a StateHarness with a scripted
 * service, a clock the test can move and a preference store. A test sets a reply, runs
 * checkVersion() and then looks at the status, the number of requests or the jobs affected.
 * Holding a reply keeps a check open while something else happens. The last tests cover changing
 * the service address and listing jobs saved for other services.
 */
#include "core/errors.h"
#include "core/state.h"
#include "core/version_policy.h"
#include "state_harness.h"

#include <QSignalSpy>
#include <QTest>

using ondrel::testing::await;
using ondrel::testing::FakeService;
using ondrel::testing::ScriptedReply;
using ondrel::testing::StateHarness;
using Json = nlohmann::ordered_json;

// Test data columns accept only types known to the meta-object system. The macro specialises a
// global template, so it has to stand outside the namespace and before the first column that uses
// the type.
Q_DECLARE_METATYPE(ondrel::VersionStatus)
Q_DECLARE_METATYPE(ondrel::testing::ScriptedReply)

namespace ondrel {
namespace {

const QByteArray versionPath = FakeService::versionPath;

// Writes the minimum as a JSON string. Rows that need another type or a broken reply spell out the
// body themselves.
ScriptedReply versionReply(const char *minimum)
{
    return ScriptedReply::json(200, QByteArray::fromStdString(Json{{"minimum_version", minimum}}.dump()));
}

// Builds one saved job with a single incomplete file of 10 bytes. The session id follows from the
// id, so job "1" gets "S_1".
Json jobJson(const char *id, const char *status)
{
    return Json{{"id", id},
                {"session_id", std::string("S_") + id},
                {"status", status},
                {"progress", 0.0},
                {"files", Json::array({Json{{"path", "/d/a.mp4"},
                                            {"role", "video_ch0"},
                                            {"filename", "a.mp4"},
                                            {"size_bytes", 10},
                                            {"mime", "video/mp4"},
                                            {"complete", false}}})}};
}

QString text(const Json &json)
{
    return QString::fromStdString(json.dump());
}

// Keeps the order of the jobs, so a comparison with the result checks order as well as content.
QStringList idsOf(const std::vector<std::shared_ptr<const UploadJob>> &jobs)
{
    QStringList ids;
    for (const auto &job : jobs)
        ids.append(job->id);
    return ids;
}

} // namespace

// A slot whose name ends in _data fills the table for the slot of the same name, which then runs
// once for each row.
class VersionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void policyReadsVersions_data()
    {
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("allows");
        // The client is 1.5.4.
        QTest::newRow("equal") << "1.5.4" << true << true;
        // The part after the plus sign takes no part in the comparison, so this equals 1.5.4.
        QTest::newRow("equal with build suffix") << "1.5.4+12" << true << true;
        // As text, "1.5.10" would sort below "1.5.4" because 1 comes before 4. As numbers, 10 is
        // above 4 and the client is too old.
        QTest::newRow("patch compared as a number") << "1.5.10" << true << false;
        QTest::newRow("major above") << "2.0.0" << true << false;
        // The minor numbers decide, 4 against 5, and the patch of 99 is not considered.
        QTest::newRow("minor below, patch above") << "1.4.99" << true << true;
        QTest::newRow("all zero") << "0.0.0" << true << true;
        // A single 0 is a valid component, as in the row above, but a zero in front of other
        // digits is not.
        QTest::newRow("leading zero") << "1.05.4" << false << false;
        QTest::newRow("leading zero in major") << "01.5.4" << false << false;
        QTest::newRow("two components") << "1.5" << false << false;
        QTest::newRow("empty build suffix") << "1.5.4+" << false << false;
        QTest::newRow("pre-release suffix") << "1.5.4-rc1" << false << false;
        QTest::newRow("surrounding space") << " 1.5.4" << false << false;
        // A pattern that ends in $ would let this through, since $ also matches just before a
        // final line break.
        QTest::newRow("trailing line break") << "1.5.4\n" << false << false;
        // Twenty digits do not fit the qint64 that holds a component. The result must be a format
        // error, not a wrapped number that happens to compare.
        QTest::newRow("component beyond 64 bits") << "99999999999999999999.0.0" << false << false;
    }

    void policyReadsVersions()
    {
        QFETCH(QString, minimum);
        QFETCH(bool, readable);
        QFETCH(bool, allows);
        // Built before the readable check on purpose of order: construction must accept unreadable
        // text, and the error appears only when allows() is called.
        const UploaderVersionPolicy policy(minimum);
        if (!readable) {
            QVERIFY_THROWS_EXCEPTION(FormatError, UploaderVersionPolicy::_parts(minimum));
            QVERIFY_THROWS_EXCEPTION(FormatError, policy.allows());
            return;
        }
        QCOMPARE(policy.allows(), allows);
    }

    void partsAreTheThreeComponents()
    {
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        QCOMPARE(UploaderVersionPolicy::_parts(QStringLiteral("10.0.7+3")), (std::array<qint64, 3>{10, 0, 7}));
        try {
            // Caught by hand because the message is compared too, not only the type. Reaching
            // QFAIL means that the text was accepted.
            UploaderVersionPolicy::_parts(QStringLiteral("1.x.4"));
            QFAIL("accepted");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("Invalid uploader version"));
        }
    }

    // An empty minimum stands for no value. Replies that cannot be read end as unavailable, never
    // as upgradeRequired, so a broken service does not tell the user to upgrade.
    void verdictFromTheService_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<VersionStatus>("status");
        QTest::addColumn<QString>("minimum");

        QTest::newRow("same version") << versionReply("1.5.4") << VersionStatus::allowed << "1.5.4";
        // The minimum is kept as the service sent it, suffix included, although the suffix does
        // not count in the comparison.
        QTest::newRow("build suffix") << versionReply("1.5.4+7") << VersionStatus::allowed << "1.5.4+7";
        QTest::newRow("older minimum") << versionReply("1.4.99") << VersionStatus::allowed << "1.4.99";
        QTest::newRow("newer patch") << versionReply("1.5.10") << VersionStatus::upgradeRequired << "1.5.10";
        QTest::newRow("newer major") << versionReply("2.0.0") << VersionStatus::upgradeRequired << "2.0.0";
        QTest::newRow("leading zero") << versionReply("1.05.4") << VersionStatus::unavailable << "";
        QTest::newRow("minimum a number")
            << ScriptedReply::json(200, R"({"minimum_version":1})") << VersionStatus::unavailable << "";
        QTest::newRow("error status") << ScriptedReply::json(503, R"({"detail":"down"})") << VersionStatus::unavailable
                                      << "";
        // A missing endpoint is a failed check. It is not read as a service without a minimum.
        QTest::newRow("endpoint missing")
            << ScriptedReply::json(404, R"({"detail":"Not Found"})") << VersionStatus::unavailable << "";
        QTest::newRow("connection reset") << ScriptedReply::reset() << VersionStatus::unavailable << "";
    }

    void verdictFromTheService()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(VersionStatus, status);
        QFETCH(QString, minimum);
        // restore() is left out because it makes a check of its own, and the unforced check below
        // could then reuse that verdict instead of asking for the scripted reply.
        StateHarness h;
        h.service.route(versionPath, reply);
        const bool allowed = await(h.state->checkVersion());
        QCOMPARE(allowed, status == VersionStatus::allowed);
        QCOMPARE(h.state->versionStatus(), status);
        QCOMPARE(h.state->minimumVersion().value_or(QString()), minimum);
        if (status == VersionStatus::unavailable) {
            // A failed check records no time, so it cannot count as a recent verdict.
            QVERIFY(!h.state->versionCheckedAt());
        } else {
            QCOMPARE(h.state->versionCheckedAt(), std::optional(h.clock));
            QCOMPARE(h.state->versionCheckedServer(), std::optional(h.service.address()));
        }
        // Asks any HTTP cache on the way not to answer with an old minimum.
        QCOMPARE(h.service.requestsTo(versionPath).at(0).header("Cache-Control"),
                 std::optional<QByteArray>("no-cache"));
    }

    // A failure forgets the time of the last good verdict, so the next unforced check asks again.
    void aFailedCheckIsNotReused()
    {
        // The clock of this harness is not moved, so the first verdict would still be recent at
        // the last check if its time had been kept.
        StateHarness h;
        QVERIFY(await(h.state->checkVersion()));
        h.service.route(versionPath, ScriptedReply::json(500, "{}"));
        QVERIFY(!await(h.state->checkVersion(true)));
        // The failure drops the time but keeps the last minimum that was read. After a failure
        // with no earlier success there is none to keep.
        QCOMPARE(h.state->minimumVersion(), std::optional(QStringLiteral("1.5.0")));
        h.service.setVersion("1.5.0");
        QVERIFY(await(h.state->checkVersion()));
        // One request for the good check, one for the failed one and one for the unforced check
        // after it.
        QCOMPARE(h.service.countOf(versionPath), 3);
    }

    void concurrentChecksShareOneCall()
    {
        StateHarness h;
        // The held reply keeps the first check open, so the second one is certain to start while
        // it is in flight.
        h.service.hold(versionPath);
        QCoro::Task<bool> first = h.state->checkVersion();
        // Force skips a stored verdict, but it still joins a call already under way.
        QCoro::Task<bool> forced = h.state->checkVersion(true);
        QTRY_VERIFY(h.service.isWaiting(versionPath));
        h.service.release(versionPath);
        QVERIFY(await(std::move(first)));
        QVERIFY(await(std::move(forced)));
        QCOMPARE(h.service.countOf(versionPath), 1);

        // Once it ended, a forced check asks again.
        QVERIFY(await(h.state->checkVersion(true)));
        QCOMPARE(h.service.countOf(versionPath), 2);
    }

    // The window ends just before 60 seconds: an age of 59 reuses the verdict and an age of 60
    // asks again.
    void recentVerdictIsReused_data()
    {
        QTest::addColumn<int>("secondsLater");
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("calls");
        QTest::newRow("59 s later") << 59 << false << 1;
        QTest::newRow("60 s later") << 60 << false << 2;
        QTest::newRow("forced at once") << 0 << true << 2;
        // An age of -1 is below 60 as well, so an upper bound alone would reuse the verdict. A
        // time in the future must not count as recent.
        QTest::newRow("clock set back") << -1 << false << 2;
    }

    void recentVerdictIsReused()
    {
        QFETCH(int, secondsLater);
        QFETCH(bool, force);
        QFETCH(int, calls);
        StateHarness h;
        QVERIFY(await(h.state->checkVersion()));
        h.clock = h.clock.addSecs(secondsLater);
        QVERIFY(await(h.state->checkVersion(force)));
        QCOMPARE(h.service.countOf(versionPath), calls);
    }

    // Only a check from a closed or unknown state shows "checking": periodic checks do not flash the version screen.
    void checkingShowsOnlyAfterANonAllowedState()
    {
        StateHarness h;
        QList<VersionStatus> seen;
        // Records the status at the moment of each signal, so states that are passed through
        // briefly are seen too.
        connect(h.state.get(), &AppState::changed, h.state.get(), [&] { seen.append(h.state->versionStatus()); });

        QVERIFY(await(h.state->checkVersion()));
        QCOMPARE(seen, (QList<VersionStatus>{VersionStatus::checking, VersionStatus::allowed}));
        seen.clear();
        QVERIFY(await(h.state->checkVersion(true)));
        // The signal comes even though the status stays allowed, but no checking state is shown in
        // between.
        QCOMPARE(seen, QList<VersionStatus>{VersionStatus::allowed});
        seen.clear();
        h.service.setVersion("9.0.0");
        // This check starts from allowed and adds only upgradeRequired. The next one starts from
        // the closed gate, so it adds checking and then upgradeRequired, which makes three
        // entries.
        QVERIFY(!await(h.state->checkVersion(true)));
        QVERIFY(!await(h.state->checkVersion(true)));
        QCOMPARE(seen, (QList<VersionStatus>{VersionStatus::upgradeRequired, VersionStatus::checking,
                                             VersionStatus::upgradeRequired}));
    }

    void closedGateStopsUploadingJobs_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("check fails") << ScriptedReply::json(500, "{}") << true;
        QTest::newRow("upgrade required") << versionReply("9.0.0") << true;
        QTest::newRow("still allowed") << versionReply("1.0.0") << false;
    }

    void closedGateStopsUploadingJobs()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, stopped);
        // Both jobs are put in the store before restore() builds the queue from it.
        StateHarness h(PreferenceValues{
            {QStringLiteral("jobs"), text(Json::array({jobJson("2", "queued"), jobJson("1", "queued")}))}});
        h.restore();
        // Plays the engine's part: job 1 runs.
        const JobPtr running = h.queue().job(QStringLiteral("1"));
        // The status and the running mark are set together, because no engine is at work here to
        // do it.
        running->status = JobStatusUi::uploading;
        h.queue().markRunning(running->id, true);

        h.service.route(versionPath, reply);
        await(h.state->checkVersion(true));
        // The gate asks the running job to pause and does not change its status here. Job 2 is
        // only queued, so it gets no request in any row.
        QCOMPARE(running->pauseRequested, stopped);
        QVERIFY(!h.queue().job(QStringLiteral("2"))->pauseRequested);
    }

    void staleVerdictIsDropped_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("run shut down meanwhile") << false;
        QTest::newRow("state destroyed meanwhile") << true;
    }

    void staleVerdictIsDropped()
    {
        QFETCH(bool, destroy);
        StateHarness h;
        // Leaves the state at allowed with a minimum of 1.5.0, the values that must survive the
        // dropped verdict.
        h.restore();
        h.service.hold(versionPath);
        h.service.setVersion("9.0.0");
        QCoro::Task<bool> checking = h.state->checkVersion(true);
        // Waits until the request has reached the service. Otherwise the shutdown or destruction
        // could come before the call it is meant to interrupt.
        QTRY_VERIFY(h.service.isWaiting(versionPath));
        // The check is suspended at this point. In the first case it resumes on a state that has
        // been shut down, in the second after the state is gone, so it must notice that before
        // touching any member.
        if (destroy)
            h.state.reset();
        else
            await([](QFuture<void> done) -> QCoro::Task<void> { co_await done; }(h.state->shutdown()));
        h.service.release(versionPath);
        // The caller gets false for a dropped verdict, even though the status itself stays
        // allowed.
        QVERIFY(!await(std::move(checking)));
        // The state no longer exists in this case, so there is nothing left to read.
        if (destroy) return;
        QCOMPARE(h.state->versionStatus(), VersionStatus::allowed);
        QCOMPARE(h.state->minimumVersion(), std::optional(QStringLiteral("1.5.0")));
    }

    void monitorTickForcesACheck()
    {
        StateHarness h;
        h.restore();
        QCOMPARE(h.service.countOf(versionPath), 1);
        h.state->startVersionMonitor();
        // Inside the reuse window, so only a forced check reaches the service.
        QVERIFY(QMetaObject::invokeMethod(const_cast<QTimer *>(h.state->versionMonitor()), "timeout"));
        // The tick only starts the check, so the second request arrives later.
        QTRY_COMPARE(h.service.countOf(versionPath), 2);
    }

    void changeServer_data()
    {
        QTest::addColumn<QString>("address"); // %1: the current service's port
        QTest::addColumn<bool>("zh");
        QTest::addColumn<QString>("message"); // empty: nothing returned
        QTest::newRow("not an address") << "not an address" << false
                                        << "Enter a valid http:// or https:// service address";
        QTest::newRow("other scheme") << "ftp://127.0.0.1:%1" << false
                                      << "Enter a valid http:// or https:// service address";
        QTest::newRow("invalid, Chinese")
            << "http://127.0.0.1:%1/a b" << true << "请输入有效的 http:// 或 https:// 服务地址";
        QTest::newRow("another service") << "https://other.example/ondrel" << false
                                         << "This client only connects to Kelvane";
        // The same host with another port is another service, so a loopback address alone is not
        // enough.
        QTest::newRow("another loopback service") << "http://127.0.0.1:1" << true << "客户端仅连接 Kelvane 服务";
        // Outer spaces, an upper-case scheme and the trailing /api/ are all normalised away, which
        // leaves the current address and no message.
        QTest::newRow("the current one, written otherwise") << "  HTTP://127.0.0.1:%1/api/ " << false << "";
    }

    // None of these changes anything, even while an upload runs.
    void changeServer()
    {
        QFETCH(QString, address);
        QFETCH(bool, zh);
        QFETCH(QString, message);
        StateHarness h(PreferenceValues{{QStringLiteral("zh"), zh},
                                        {QStringLiteral("jobs"), text(Json::array({jobJson("1", "queued")}))}});
        h.restore();
        const JobPtr running = h.queue().job(QStringLiteral("1"));
        running->status = JobStatusUi::uploading;
        h.queue().markRunning(running->id, true);
        // Taken after restore() and after the job is marked running, so that any difference below
        // comes from changeServer() alone.
        const int sessionGeneration = h.state->sessionGeneration();
        const int versionGeneration = h.state->versionGeneration();
        const int saves = h.prefs->saveCount;
        QSignalSpy changed(h.state.get(), &AppState::changed);

        // Puts the service's port, the text after the last colon, in place of %1. Rows without the
        // marker skip arg(), which would print a warning about a missing placeholder.
        const QString typed =
            address.contains(QLatin1String("%1")) ? address.arg(h.service.address().section(u':', -1)) : address;
        const std::optional<QString> result = await(h.state->changeServer(typed));
        QCOMPARE(result.value_or(QString()), message);
        QCOMPARE(h.state->server(), h.service.address());
        QCOMPARE(h.state->sessionGeneration(), sessionGeneration);
        QCOMPARE(h.state->versionGeneration(), versionGeneration);
        QCOMPARE(h.state->versionStatus(), VersionStatus::allowed);
        // The upload in progress stays in the queue, whatever address was typed.
        QCOMPARE(h.state->jobs().size(), size_t(1));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(h.prefs->saveCount, saves);
    }

    void previousServiceJobs()
    {
        StateHarness h;
        // A saved queue is filed under its scope, an array of address and user, dumped to text and
        // used as an object key.
        const auto key = [](const Json &scope) { return scope.dump(); };
        Json saved = Json::object();
        // The queue of the current service is left out of the result, since its jobs are not from
        // a previous one.
        saved[key(Json::array({h.service.address().toStdString(), "user:1"}))] =
            Json::array({jobJson("own", "failed")});
        saved[key(Json::array({"http://old.example/ondrel", "user:2"}))] =
            Json::array({jobJson("old1", "paused"), jobJson("old2", "submitted")});
        // A key that is not JSON and one that is an empty array name no service. Their queues are
        // skipped and must not stop the others from being read.
        saved["not json"] = Json::array({jobJson("odd", "queued")});
        saved["[]"] = Json::array({jobJson("empty", "queued")});
        // An empty user is accepted, and the different port makes this another service.
        saved[key(Json::array({"http://127.0.0.1:9", ""}))] = Json::array({jobJson("local", "queued")});
        // Has to be in the store before restore(), which loads it.
        h.prefs->stored.insert_or_assign(QStringLiteral("saved_queues"), text(saved));
        h.restore();
        // Follows the order in which the scopes were saved, which ordered_json keeps. The status
        // plays no part: paused, submitted and queued jobs are all listed.
        QCOMPARE(idsOf(h.state->previousServiceJobs()),
                 (QStringList{QStringLiteral("old1"), QStringLiteral("old2"), QStringLiteral("local")}));
    }
};

} // namespace ondrel

// Returns the result of qExec, so a caller can treat anything but zero as a failure.
int runVersionTest(int argc, char **argv)
{
    ondrel::VersionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_version.moc"
