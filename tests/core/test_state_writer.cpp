/*
 * Checks how a StateWriter turns save requests into writes, in what order, and what its waiters
 * see when a store fails. A test changes the state of an Owner between calls to persist(), and the
 * writer fetches that state through the callback given to acceptSaves(). Gated stores hold a write
 * until the test releases it by index, which fixes what happens while a save is under way. Memory
 * stores need no release and are inspected afterwards through their stored values and counters.
 */
#include "core/state_writer.h"

#include "core/errors.h"
#include "core/workers.h"
#include "gated_stores.h"
#include "support/coro_wait.h"

#include <QCoroFuture>
#include <QTest>

#include <memory>

using Json = nlohmann::ordered_json;
using ondrel::testing::await;
using ondrel::testing::GatedPreferenceStore;
using ondrel::testing::GatedSecretStore;

namespace ondrel {
namespace {

// Only a bound for a wait on another thread's work, never a measured time.
constexpr int waitLimitMs = 60000;

// Both steps throw, on a missing key and on a value of another type. A comparison with an empty
// string therefore also proves that the key was written.
QString stringIn(const PreferenceValues &values, const char *key)
{
    return std::get<QString>(values.at(QString::fromLatin1(key)));
}

// Wraps a plain future as the kind of task await() is given elsewhere. The parameter is taken by
// value so that the coroutine frame keeps its own copy while suspended.
QCoro::Task<void> awaitFuture(QFuture<void> future)
{
    co_await future;
}

// The state a writer saves, changed by the test as an owner would change its fields.
struct Owner
{
    // Declared before the writer, so it is destroyed after it.
    PrefsSnapshot state;
    std::shared_ptr<StateWriter> writer;

    Owner(std::shared_ptr<PreferenceStore> prefs, std::shared_ptr<SecretStore> secrets)
        : writer(std::make_shared<StateWriter>(std::move(prefs), std::move(secrets), std::make_shared<WorkerPools>()))
    {
        writer->setStoredToken(QString());
        // The callback captures this and returns a copy of the state, so later edits to the fields
        // cannot reach a snapshot already taken.
        writer->acceptSaves([this] { return state; });
    }
    // The body runs before any member is destroyed, so the state can still be read while the
    // writer detaches.
    ~Owner() { writer->detach(); }
    // A copy would share the writer, whose callback still points at the first Owner. Declaring
    // these also suppresses the implicit moves.
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
};

} // namespace

// QTest runs the private slots in order of declaration. Each one builds its own stores and writer,
// so nothing carries over between them.
class StateWriterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Three requests end in two writes: light alone, then dark for both the second and third
    // request. The theme named system is never written.
    void savesAreWrittenInRequestOrder()
    {
        auto prefs = std::make_shared<GatedPreferenceStore>();
        Owner owner(prefs, std::make_shared<MemorySecretStore>());
        const auto themeOf = [&](size_t write) { return stringIn(prefs->writes.at(write).values, "theme"); };

        owner.state.themeMode = ThemeMode::light;
        QCoro::Task<void> first = owner.writer->persist();
        owner.state.themeMode = ThemeMode::system;
        QCoro::Task<void> second = owner.writer->persist();
        owner.state.themeMode = ThemeMode::dark;
        QCoro::Task<void> third = owner.writer->persist();
        // The state already says dark here, yet the write under way must hold light, the value at
        // the time of its request.
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(1), waitLimitMs);
        QCOMPARE(themeOf(0), QStringLiteral("light"));

        prefs->release(0);
        await(std::move(first));
        // The first waiter is released by its own write. The second must keep waiting, because the
        // write that covers it is still held.
        QVERIFY(!second.isReady());
        // The second request was not written on its own: the third, newer snapshot covers it.
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(2), waitLimitMs);
        QCOMPARE(themeOf(1), QStringLiteral("dark"));
        // One release completes both remaining tasks.
        prefs->release(1);
        await(std::move(second));
        await(std::move(third));
        QCOMPARE(prefs->writes.size(), size_t(2));
    }

    void aSaveWritesTheStateOfItsRequest()
    {
        auto prefs = std::make_shared<MemoryPreferenceStore>();
        Owner owner(prefs, std::make_shared<MemorySecretStore>());
        UploadJob job;
        job.id = QStringLiteral("1");
        job.progress = 0.5;
        owner.state.jobs.push_back(job);
        // A QCoro task starts running when it is called, not when it is awaited, so the request is
        // made before the two changes below.
        QCoro::Task<void> save = owner.writer->persist();
        // The engine keeps moving the live job while the save is encoded and written.
        owner.state.jobs.front().progress = 0.9;
        owner.state.username = QStringLiteral("later");
        await(std::move(save));
        // The job list is stored as JSON text inside a single string value.
        const Json stored = Json::parse(stringIn(prefs->stored, "jobs").toStdString());
        QCOMPARE(stored.at(0).at("progress").get<double>(), 0.5);
        QCOMPARE(stringIn(prefs->stored, "username"), QString());
    }

    void aFailedSaveReachesItsWaitersAndTheNextSaveRuns()
    {
        auto prefs = std::make_shared<GatedPreferenceStore>();
        Owner owner(prefs, std::make_shared<MemorySecretStore>());
        owner.state.username = QStringLiteral("first");
        QCoro::Task<void> failing = owner.writer->persist();
        owner.state.username = QStringLiteral("second");
        QCoro::Task<void> next = owner.writer->persist();
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(1), waitLimitMs);
        // The second argument makes the held write fail instead of finishing.
        prefs->release(0, true);
        QVERIFY_THROWS_EXCEPTION(StateError, await(std::move(failing)));
        // The error belongs to the first request alone: the second was queued behind it and must
        // still be written.
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(2), waitLimitMs);
        QCOMPARE(stringIn(prefs->writes.at(1).values, "username"), QStringLiteral("second"));
        prefs->release(1);
        await(std::move(next));
    }

    void theTokenGoesToProtectedStorageOnly()
    {
        auto prefs = std::make_shared<MemoryPreferenceStore>();
        auto secrets = std::make_shared<MemorySecretStore>();
        Owner owner(prefs, secrets);
        owner.state.token = QStringLiteral("t1");
        await(owner.writer->persist());
        QCOMPARE(secrets->entries.value(QStringLiteral("token")), QStringLiteral("t1"));
        // The key is present in the plain store, but its value is empty.
        QCOMPARE(stringIn(prefs->stored, "token"), QString());
        owner.state.token.clear();
        await(owner.writer->persist());
        QVERIFY(!secrets->entries.contains(QStringLiteral("token")));

        // A protected storage failure fails the save.
        secrets->failWrites = true;
        owner.state.token = QStringLiteral("t2");
        QVERIFY_THROWS_EXCEPTION(StateError, await(owner.writer->persist()));

        // A removal that failed is tried again by the next save: a token left behind would sign the user back in.
        secrets->failWrites = false;
        // The state still holds t2, so this save stores it and gives the failing removal below
        // something to leave behind.
        await(owner.writer->persist());
        secrets->failWrites = true;
        owner.state.token.clear();
        QVERIFY_THROWS_EXCEPTION(StateError, await(owner.writer->persist()));
        QCOMPARE(secrets->entries.value(QStringLiteral("token")), QStringLiteral("t2"));
        secrets->failWrites = false;
        // The state has not changed since the failed save. A writer that compared only with the
        // last requested state would see nothing to do and leave t2 in place.
        await(owner.writer->persist());
        QVERIFY(!secrets->entries.contains(QStringLiteral("token")));
    }

    // A cleared token leaves protected storage before the store is written: when the removal fails, the store keeps
    // its previous state, so no later start pairs the old token with the state that cleared it.
    void aClearedTokenLeavesBeforeTheStoreIsWritten()
    {
        auto prefs = std::make_shared<MemoryPreferenceStore>();
        auto secrets = std::make_shared<MemorySecretStore>();
        Owner owner(prefs, secrets);
        owner.state.server = QStringLiteral("http://old");
        owner.state.token = QStringLiteral("old-token");
        await(owner.writer->persist());
        // Counts saves so that the check below can tell a store left alone from one rewritten with
        // equal values.
        const int writesBefore = prefs->saveCount;

        owner.state.server = QStringLiteral("http://new");
        owner.state.token.clear();
        secrets->failWrites = true;
        QVERIFY_THROWS_EXCEPTION(StateError, await(owner.writer->persist()));
        QCOMPARE(prefs->saveCount, writesBefore);
        QCOMPARE(stringIn(prefs->stored, "server"), QStringLiteral("http://old"));

        secrets->failWrites = false;
        await(owner.writer->persist());
        QCOMPARE(stringIn(prefs->stored, "server"), QStringLiteral("http://new"));
        QVERIFY(!secrets->entries.contains(QStringLiteral("token")));
    }

    void savesAreRefusedUntilAccepted()
    {
        auto prefs = std::make_shared<MemoryPreferenceStore>();
        // Built without an Owner, whose constructor would accept saves at once.
        auto writer = std::make_shared<StateWriter>(prefs, std::make_shared<MemorySecretStore>(),
                                                    std::make_shared<WorkerPools>());
        QVERIFY_THROWS_EXCEPTION(StateError, await(writer->persist()));
        // The refusal comes before the store is touched, so the count stays at 0 here and at 1
        // after refuseSaves().
        QCOMPARE(prefs->saveCount, 0);
        writer->acceptSaves([] { return PrefsSnapshot(); });
        await(writer->persist());
        QCOMPARE(prefs->saveCount, 1);
        writer->refuseSaves();
        QVERIFY_THROWS_EXCEPTION(StateError, await(writer->persist()));
        QCOMPARE(prefs->saveCount, 1);
    }

    // The owner goes while one save is being written and another waits: both land, the waiting one with the state
    // the owner had when it went, and the keychain call of the write under way completes on a live store.
    void anOwnerGoneMidSaveLosesNothing()
    {
        auto prefs = std::make_shared<GatedPreferenceStore>();
        auto secrets = std::make_shared<GatedSecretStore>();
        // Declared outside the block because it is awaited after the Owner is gone.
        QFuture<void> last;
        {
            auto owner = std::make_unique<Owner>(prefs, secrets);
            owner->state.username = QStringLiteral("first");
            owner->state.token = QStringLiteral("t");
            startDetachedForTest(owner->writer->persist());
            QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(1), waitLimitMs);
            owner->state.username = QStringLiteral("second");
            startDetachedForTest(owner->writer->persist());
            // No request follows this change. It reaches the store only because the waiting save
            // takes the state as it is when the owner leaves.
            owner->state.username = QStringLiteral("last");
            last = owner->writer->chain();
        }
        prefs->release(0);
        // The end of the store write does not end the save: the token write comes to its own gate,
        // with the Owner already destroyed.
        QTRY_COMPARE_WITH_TIMEOUT(secrets->calls.size(), size_t(1), waitLimitMs);
        QCOMPARE(secrets->calls.at(0).what, QStringLiteral("write"));
        secrets->release(0);
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(2), waitLimitMs);
        QCOMPARE(stringIn(prefs->writes.at(1).values, "username"), QStringLiteral("last"));
        prefs->release(1);
        // The second save carries the same token t, and no second secret call is released for it.
        await(awaitFuture(last));
        QCOMPARE(secrets->entries.value(QStringLiteral("token")), QStringLiteral("t"));
    }

private:
    // Runs a save that nobody awaits. The task is moved into a parameter, which lives in the
    // coroutine frame, and the lambda captures nothing because the lambda object itself is gone
    // once this function returns.
    static void startDetachedForTest(QCoro::Task<void> task)
    {
        [](QCoro::Task<void> save) -> QCoro::Task<void> {
            // An exception in a dropped task would be seen by no one, so it is turned into a test
            // failure here.
            try {
                co_await std::move(save);
            } catch (...) {
                // The QFAIL macro contains a plain return, which a coroutine may not have, so the
                // function behind it is called directly.
                QTest::qFail("the save failed", __FILE__, __LINE__);
            }
        }(std::move(task));
    }
};

} // namespace ondrel

// Returns the result of qExec, which is zero when every test passed.
int runStateWriterTest(int argc, char **argv)
{
    ondrel::StateWriterTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_state_writer.moc"
