/*
 * Checks how a QueueController chooses the active queue, keeps other accounts' queues saved and
 * reports job changes. Tests load a controller with small named jobs through fill, call the
 * operation under test, then compare job ids, scope keys and recorded signals. The ids carry the
 * meaning: an id shows which queue a job was loaded in, so a moved or swapped queue can be read
 * off the result. Spies are created after fill, so the signals of the initial load are not
 * counted.
 */
#include "core/queue_controller.h"

#include <QSignalSpy>
#include <QTest>

using Json = nlohmann::ordered_json;

namespace ondrel {
namespace {

const QString server = QStringLiteral("http://ingest.kelvane.example:18080/ondrel");

JobPtr jobNamed(const QString &id)
{
    auto job = std::make_shared<UploadJob>();
    job->id = id;
    job->sessionId = QStringLiteral("S_") + id;
    return job;
}

QStringList words(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list.append(QString::fromUtf8(item));
    return list;
}

QStringList idsOf(const JobsView &jobs)
{
    QStringList ids;
    for (const UploadJob &job : jobs)
        ids.append(job.id);
    return ids;
}

// Expected keys come from the controller's own function, so these rows test which queue is kept,
// not the key's format; scopeKeyIsCompactJson pins the format separately.
QString scope(const QString &account)
{
    return QueueController::_scopeKey(server, account);
}

} // namespace

class QueueControllerTest : public QObject
{
    Q_OBJECT

    // A controller whose active queue belongs to `account` and holds jobs with the given ids; each saved account's
    // queue holds one job named after the account.
    static void fill(QueueController &queue, const QString &account, const QStringList &activeIds,
                     const QStringList &savedAccounts = {})
    {
        JobList jobs;
        for (const QString &id : activeIds)
            jobs.push_back(jobNamed(id));
        // With savedAccounts {"user:42"} this holds one queue under the scope of user:42, whose
        // single job also has the id "user:42".
        SavedQueues saved;
        for (const QString &each : savedAccounts)
            saved.insert(scope(each), JobList{jobNamed(each)});
        queue.load(server, account, std::move(jobs), std::move(saved));
    }

private Q_SLOTS:
    // The loaded active queue holds the one job "active". If activeIds is {"active"}, that queue
    // stayed active under its old or new key; an account name there means a saved queue was
    // brought in instead.
    void userQueueActivation_data()
    {
        QTest::addColumn<QString>("activeAccount");
        QTest::addColumn<QStringList>("savedAccounts");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("queueAccount");
        QTest::addColumn<QStringList>("activeIds");
        QTest::addColumn<QStringList>("savedAfter");

        const QStringList none;
        QTest::newRow("active legacy queue moves to the user key")
            << "account:alice" << none << R"({"id":42,"username":"alice"})"
            << "alice"
            << "user:42" << words({"active"}) << none;
        // The saved user:42 queue becomes active and the loaded one is archived under
        // account:alice; the two are not merged.
        QTest::newRow("user key already has a queue: both stay apart")
            << "account:alice" << words({"user:42"}) << R"({"id":42,"username":"alice"})"
            << "alice"
            << "user:42" << words({"user:42"}) << words({"account:alice"});
        // The user name arrives as " alice ", so the saved queue is found only if the name is
        // trimmed before the key account:alice is built. The loaded queue, which belongs to the
        // empty account, is archived under that account.
        QTest::newRow("saved legacy queue is carried over")
            << "" << words({"account:alice"}) << R"({"id":42,"username":" alice "})"
            << "alice"
            << "user:42" << words({"account:alice"}) << words({""});
        // The service calls the user alice, but the saved queue was filed under what the user
        // typed, so the fallback has to be tried as well.
        QTest::newRow("legacy queue under the typed name")
            << "" << words({"account:13800138000"}) << R"({"id":42,"username":"alice"})"
            << "13800138000"
            << "user:42" << words({"account:13800138000"}) << words({""});
        // The id is the string "42", not a number, so the key is built from the name. No queue is
        // saved for account:alice, so the new active queue starts empty.
        QTest::newRow("no numeric id keeps a name key") << "" << none << R"({"id":"42","username":"alice"})"
                                                        << "alice"
                                                        << "account:alice" << none << words({""});
        // The fallback "x" matches no queue, which leaves the phone as the way from
        // account:13800138000 to user:7.
        QTest::newRow("phone stands in for an empty user name")
            << "account:13800138000" << none << R"({"id":7,"username":"","phone":"13800138000"})"
            << "x"
            << "user:7" << words({"active"}) << none;
        QTest::newRow("another account's legacy queue is not taken")
            << "account:bob" << none << R"({"id":42,"username":"alice"})"
            << "alice"
            << "user:42" << none << words({"account:bob"});
        QTest::newRow("same key again changes nothing") << "user:42" << none << R"({"id":42,"username":"alice"})"
                                                        << "alice"
                                                        << "user:42" << words({"active"}) << none;
    }

    void userQueueActivation()
    {
        QFETCH(QString, activeAccount);
        QFETCH(QStringList, savedAccounts);
        QFETCH(QString, user);
        QFETCH(QString, fallback);
        QFETCH(QString, queueAccount);
        QFETCH(QStringList, activeIds);
        QFETCH(QStringList, savedAfter);

        QueueController queue(server);
        fill(queue, activeAccount, {QStringLiteral("active")}, savedAccounts);
        queue._activateUserQueue(server, Json::parse(user.toStdString()), fallback);

        QCOMPARE(queue.queueAccount(), queueAccount);
        QCOMPARE(idsOf(queue.jobs()), activeIds);
        QStringList expectedKeys;
        for (const QString &account : savedAfter)
            expectedKeys.append(scope(account));
        QCOMPARE(queue.savedQueues().scopeKeys(), expectedKeys);
        // The active queue is never also saved.
        QVERIFY(!queue.savedQueues().contains(scope(queueAccount)));
    }

    void queuesSwitchAndComeBack()
    {
        QueueController queue(server);
        fill(queue, QStringLiteral("user:1"), {QStringLiteral("a2"), QStringLiteral("a1")});
        QSignalSpy resets(&queue, &QueueController::jobsReset);
        // Kept as a bare pointer to compare identity later; archiving must keep the job object
        // itself alive for that comparison to hold.
        const UploadJob *first = &queue.jobs().front();
        queue._activateQueue(server, QStringLiteral("user:2"));
        QVERIFY(queue.jobs().empty());
        queue._activateQueue(server, QStringLiteral("user:3")); // an empty queue is not archived
        // The one saved queue is user:1; user:2 held no jobs when user:3 replaced it.
        QCOMPARE(queue.savedQueues().size(), 1);
        queue._activateQueue(server, QStringLiteral("user:1"));
        QCOMPARE(idsOf(queue.jobs()), (QStringList{QStringLiteral("a2"), QStringLiteral("a1")}));
        QCOMPARE(&queue.jobs().front(), first); // the same job objects, not copies
        QVERIFY(queue.savedQueues().isEmpty());
        // One reset for each of the three switches. Activating user:1 again, when it is already
        // active, adds none.
        QCOMPARE(resets.count(), 3);
        queue._activateQueue(server, QStringLiteral("user:1"));
        QCOMPARE(resets.count(), 3);
    }

    void scopeKeyIsCompactJson()
    {
        QCOMPARE(QueueController::_scopeKey(QStringLiteral("http://h/ondrel"), QStringLiteral("user:1")),
                 QStringLiteral("[\"http://h/ondrel\",\"user:1\"]"));
        QCOMPARE(QueueController::_scopeKey(QStringLiteral("a\"b"), QStringLiteral("account:王\\")),
                 QStringLiteral("[\"a\\\"b\",\"account:王\\\\\"]"));
    }

    // A list view follows row by row: each change names its rows, and a removed job held elsewhere stays readable.
    void rowsAreToldOneByOne()
    {
        QueueController queue(server);
        fill(queue, QStringLiteral("user:1"), {QStringLiteral("b"), QStringLiteral("a")});
        QSignalSpy inserted(&queue, &QueueController::jobsInserted);
        QSignalSpy removed(&queue, &QueueController::jobsRemoved);

        queue.insertJob(0, jobNamed(QStringLiteral("c")));
        queue.insertJob(99, jobNamed(QStringLiteral("z"))); // past the end: appended
        QCOMPARE(idsOf(queue.jobs()), words({"c", "b", "a", "z"}));
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(inserted.at(0), (QVariantList{0, 1}));
        // The signal carries the row really used and a count: index 99 in a queue of three jobs
        // becomes row 3.
        QCOMPARE(inserted.at(1), (QVariantList{3, 1}));

        // The order is now c, b, a, z, so row 2 is job a.
        const std::shared_ptr<const UploadJob> held = queue.jobs().share(2);
        queue.markRunning(QStringLiteral("a"), true);
        QVERIFY(queue.removeJob(QStringLiteral("a")));
        QVERIFY(!queue.removeJob(QStringLiteral("missing")));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0), (QVariantList{2, 1}));
        QCOMPARE(held->id, QStringLiteral("a"));
        QVERIFY(!queue.running().contains(QStringLiteral("a")));
        // Removing row 2 moves z up from row 3 to row 2, so lookups must follow the new positions.
        QCOMPARE(queue.jobs().indexOf(QStringLiteral("z")), 2);
        QVERIFY(queue.jobs().find(QStringLiteral("a")) == nullptr);
    }

    // Thousands of progress reports in one interval reach a view as one signal per job, and a report after the
    // signal is told again.
    void progressIsThrottledPerJob()
    {
        QueueController queue(server);
        fill(queue, QStringLiteral("user:1"), {QStringLiteral("a"), QStringLiteral("b")});
        QSignalSpy progressed(&queue, &QueueController::jobProgressed);
        // Job a is reported 5000 times and b 2500 times, on the even values of i.
        for (int i = 0; i < 5000; ++i) {
            queue.noteProgress(QStringLiteral("a"));
            if (i % 2 == 0) queue.noteProgress(QStringLiteral("b"));
        }
        // The loop does not return to the event loop, so a delayed signal cannot have been sent
        // yet.
        QVERIFY(progressed.isEmpty());
        QVERIFY(progressed.wait());
        QCOMPARE(progressed.count(), 2);
        // Signals come in the order in which the jobs were first reported: a, then b.
        QCOMPARE(progressed.at(0).at(0).toString(), QStringLiteral("a"));
        QCOMPARE(progressed.at(1).at(0).toString(), QStringLiteral("b"));

        queue.noteProgress(QStringLiteral("b"));
        QVERIFY(progressed.wait());
        QCOMPARE(progressed.count(), 3);
        QCOMPARE(progressed.at(2).at(0).toString(), QStringLiteral("b"));
    }

    void stopRequestsReachRunningJobsOnly()
    {
        QueueController queue(server);
        fill(queue, QStringLiteral("user:1"), {QStringLiteral("a"), QStringLiteral("b")});
        // Job a stays unmarked, so requestStopAll must leave its pauseRequested unset.
        queue.markRunning(QStringLiteral("b"), true);
        queue.requestStopAll();
        QVERIFY(!queue.job(QStringLiteral("a"))->pauseRequested);
        QVERIFY(queue.job(QStringLiteral("b"))->pauseRequested);
    }
};

} // namespace ondrel

// Returns the result of qExec, which is zero when no test failed.
int runQueueControllerTest(int argc, char **argv)
{
    ondrel::QueueControllerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_queue_controller.moc"
