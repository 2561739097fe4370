/*
 * Drives AppState from stored preferences and secrets through its restore, its setters and its
 * shutdown, then compares both the live state and what the stores ended up holding. Most tests
 * fill a memory store with a saved form, run the restore to its end on the test thread and read
 * back the result, including the save the restore makes. Where the order of events matters, gated
 * stores hold a read or write open until the test releases it, so that the state can be destroyed
 * or shut down in the middle of a step. The same values are stored twice, as one JSON envelope
 * under upload_state_v2 and as separate keys, and many cases turn on which of the two is used.
 */
#include "core/errors.h"
#include "core/state.h"
#include "gated_stores.h"
#include "support/coro_wait.h"

#include <QCoroFuture>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using ondrel::testing::await;
using ondrel::testing::GatedPreferenceStore;
using ondrel::testing::GatedSecretStore;
// QTest::addColumn and QFETCH carry the values as a QVariant, which needs this registration. It
// stands outside the namespace because the macro specialises a template of Qt's global scope.
Q_DECLARE_METATYPE(ondrel::PreferenceValues)
using Json = nlohmann::ordered_json;

namespace ondrel {
namespace {

// Written in the normalised form (lower case, no trailing slash), because the tests compare it
// directly with what server() returns after a restore.
const QString defaultServer = QStringLiteral("http://ingest.kelvane.example:18080/ondrel");
// A service other than the default one, so a stored state naming it makes the restore archive the
// queue and sign out.
const QString loopbackServer = QStringLiteral("http://127.0.0.1:8080");
// Only a bound for a wait on another thread's work, never a measured time.
constexpr int waitLimitMs = 60000;

// The order counts: firstRun compares this list with the envelope's members in the order they were
// written.
const QStringList envelopeKeys{
    QStringLiteral("server"),      QStringLiteral("custom_server"), QStringLiteral("queue_account"),
    QStringLiteral("token"),       QStringLiteral("username"),      QStringLiteral("operator"),
    QStringLiteral("zh"),          QStringLiteral("theme"),         QStringLiteral("jobs"),
    QStringLiteral("saved_queues")};

// Builds one complete stored job whose session id follows from the id, so "300" gets "S_300". The
// id is stored as text; unreadableQueues relies on a job with a numeric id, or with nothing but an
// id, failing to load.
Json jobJson(const char *id, const char *status = "queued")
{
    return Json{{"id", id},
                {"session_id", std::string("S_") + id},
                {"status", status},
                {"progress", 0.5},
                {"files", Json::array({Json{{"path", "/d/a.mp4"},
                                            {"role", "video_ch0"},
                                            {"filename", "a.mp4"},
                                            {"size_bytes", 10},
                                            {"mime", "video/mp4"},
                                            {"complete", false}}})}};
}

// Shortens the lists of ids in data rows and comparisons; the order given is kept.
QStringList words(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list.append(QString::fromUtf8(item));
    return list;
}

// Dumps without indentation or spaces, so the result can be compared character by character with
// stored text.
QString text(const Json &json)
{
    return QString::fromStdString(json.dump());
}

// Gives a queue the way the preferences hold it: as text containing a JSON array, not as a nested
// array. The ids keep their order, which the restore tests check.
QString jobsText(std::initializer_list<const char *> ids)
{
    Json array = Json::array();
    for (const char *id : ids)
        array.push_back(jobJson(id));
    return text(array);
}

// Reduces a queue to its ids in queue order, so one comparison covers the number of jobs, their
// identity and their order.
QStringList idsOf(const JobsView &jobs)
{
    QStringList ids;
    for (const UploadJob &job : jobs)
        ids.append(job.id);
    return ids;
}

// Serialises loaded jobs again through toJson, which lets a test check that the stored text is
// what the live queue would write.
QString jobsTextOf(const JobsView &jobs)
{
    Json array = Json::array();
    for (const UploadJob &job : jobs)
        array.push_back(job.toJson());
    return text(array);
}

// Builds the key of a saved queue: the compact JSON text of a two-element array, such as
// ["server","user:7"]. The server has to be in the form the state files it under, since lookups
// compare the whole text.
QString scope(const QString &server, const QString &account)
{
    return text(Json::array({server.toStdString(), account.toStdString()}));
}

// Throws when the envelope is missing, is not text or is not JSON, so a test that calls it also
// checks those three points.
Json envelopeOf(const PreferenceValues &values)
{
    return Json::parse(std::get<QString>(values.at(QStringLiteral("upload_state_v2"))).toStdString());
}

// Takes the future by value so that the coroutine frame owns a copy and the caller's temporary may
// go away during the wait. A failure stored in the future is thrown again by co_await.
QCoro::Task<void> awaitFuture(QFuture<void> future)
{
    co_await future;
}

// Throws for a missing key and also for a value that is not text, so a boolean such as zh has to
// be read with std::get<bool> instead.
QString stringAt(const PreferenceValues &values, const QString &key)
{
    return std::get<QString>(values.at(key));
}

} // namespace

// Qt Test runs the private slots as test functions. A slot ending in _data fills the table for the
// slot of the same name, which then runs once for each row.
class AppStateTest : public QObject
{
    Q_OBJECT

    struct Fixture
    {
        // Shared with the state, so a test can switch failures on, count saves and read the stored
        // values while the state is using the same store.
        std::shared_ptr<MemoryPreferenceStore> prefs;
        std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
        // Declared last because its initialiser uses the two stores above; members are built in
        // the order of declaration, whatever the initialiser list says.
        std::unique_ptr<AppState> state;

        // With no arguments this is a first run: an empty preference store and no secrets. The
        // restore is left to the test, which may want to attach a spy or set a failure first.
        explicit Fixture(PreferenceValues initial = {}, AppStateOptions options = {})
            : prefs(std::make_shared<MemoryPreferenceStore>(std::move(initial))),
              state(std::make_unique<AppState>(prefs, secrets, defaultServer, std::move(options)))
        {
        }
        // Blocks until the restore has finished, its save included, and passes on what it throws;
        // the failure tests depend on that.
        void restore() { await(state->restore()); }
        // A reference to the store's own map, not a snapshot, so a later save shows through a
        // reference taken earlier.
        const PreferenceValues &stored() const { return prefs->stored; }
    };

private Q_SLOTS:
    // Restores from empty stores, which pins down the defaults and the exact form of the first
    // save.
    void firstRun()
    {
        Fixture f;
        // Attached before the restore, so that the count below takes in the signals sent while it
        // runs.
        QSignalSpy changed(f.state.get(), &AppState::changed);
        f.restore();
        const AppState &s = *f.state;
        QVERIFY(s.zh());
        QCOMPARE(s.themeMode(), ThemeMode::dark);
        QCOMPARE(s.server(), defaultServer);
        QCOMPARE(s.queueServer(), defaultServer);
        QCOMPARE(s.queueAccount(), QString());
        QVERIFY(s.jobs().empty());
        QVERIFY(!s.signedIn());
        // The restore checks the version; this fixture's address (a reserved name) never answers.
        QCOMPARE(s.versionStatus(), VersionStatus::unavailable);
        QVERIFY(!s.sessionNotice());
        // Checking, the verdict, the restored state.
        QCOMPARE(changed.count(), 3);

        // The first save writes the envelope and all ten keys, the envelope with exactly its members in order.
        const PreferenceValues &stored = f.stored();
        // The envelope plus the ten separate keys.
        QCOMPARE(stored.size(), size_t(11));
        QStringList members;
        const Json envelope = envelopeOf(stored);
        // Json is the ordered variant, so iteration follows the order in the text. The plain
        // nlohmann::json would sort the names and hide a change of order.
        for (const auto &[key, value] : envelope.items())
            members.append(QString::fromStdString(key));
        QCOMPARE(members, envelopeKeys);
        // Jobs and saved queues appear as quoted text, "[]" and "{}", because they are JSON held
        // inside a JSON string.
        QCOMPARE(text(envelopeOf(stored)),
                 QStringLiteral("{\"server\":\"%1\",\"custom_server\":\"\",\"queue_account\":\"\",\"token\":\"\","
                                "\"username\":\"\",\"operator\":\"\",\"zh\":true,\"theme\":\"dark\",\"jobs\":\"[]\","
                                "\"saved_queues\":\"{}\"}")
                     .arg(defaultServer));
        QCOMPARE(std::get<bool>(stored.at(QStringLiteral("zh"))), true);
        QCOMPARE(stringAt(stored, QStringLiteral("jobs")), QStringLiteral("[]"));
        QCOMPARE(stringAt(stored, QStringLiteral("server")), defaultServer);
        // With nobody signed in there must be no entry at all, not an entry with an empty token.
        QVERIFY(!f.secrets->entries.contains(QStringLiteral("token")));
    }

    // A run-only language shows in every text of the run but never replaces the stored choice; a choice made in
    // the run is stored.
    void runLanguageIsNeverStored()
    {
        AppStateOptions english;
        // The stored choice below is Chinese, so the run's language and the stored one differ and
        // a mix-up would show.
        english.runLanguageZh = false;
        Fixture f(PreferenceValues{{QStringLiteral("zh"), true}}, english);
        // The run's language already holds before anything has been read from the store.
        QVERIFY(!f.state->zh());
        f.restore();
        QVERIFY(!f.state->zh());
        // A theme change saves the whole state, zh included, which is where the run's language
        // could slip into the store.
        f.state->setTheme(ThemeMode::light);
        // The chain is passed as a parameter, not captured: a capture would live in the temporary
        // lambda, while a parameter is kept in the coroutine frame for the length of the wait.
        await([](QFuture<void> chain) -> QCoro::Task<void> { co_await chain; }(f.state->persistChain()));
        QCOMPARE(std::get<bool>(f.stored().at(QStringLiteral("zh"))), true);

        // zh() was already false, so what this call changes is the stored value: an explicit
        // choice counts even when it equals the run's language.
        f.state->setZh(false);
        await([](QFuture<void> chain) -> QCoro::Task<void> { co_await chain; }(f.state->persistChain()));
        QCOMPARE(std::get<bool>(f.stored().at(QStringLiteral("zh"))), false);
    }

    // The flags choose which of the two stored forms is filled; the expected result is the same
    // for the three rows.
    void envelopeAndSeparateKeysRestoreAlike_data()
    {
        QTest::addColumn<bool>("writeEnvelope");
        QTest::addColumn<bool>("writeSeparate");
        QTest::newRow("envelope only") << true << false;
        QTest::newRow("separate keys only") << false << true;
        QTest::newRow("both") << true << true;
    }

    // Fills one or both stored forms with the same values and expects identical state from each.
    // None of the values is a default, so a member that was not read would be noticed.
    void envelopeAndSeparateKeysRestoreAlike()
    {
        QFETCH(bool, writeEnvelope);
        QFETCH(bool, writeSeparate);

        Json saved = Json::object();
        // Filed under another account than the active user:42, so this queue has to stay among the
        // saved ones and not mix with jobs 200 and 100.
        saved[scope(defaultServer, QStringLiteral("user:7")).toStdString()] = Json::array({jobJson("300")});
        Json envelope = Json::object();
        // Differs from the default server in letter case and in the trailing slash. Normalisation
        // has to make them equal; otherwise the restore would take this for a change of service
        // and archive the queue.
        envelope["server"] = "HTTP://INGEST.kelvane.example:18080/ondrel/";
        envelope["custom_server"] = "";
        envelope["queue_account"] = "user:42";
        envelope["token"] = "";
        envelope["username"] = "alice";
        envelope["operator"] = "Alice A.";
        envelope["zh"] = false;
        envelope["theme"] = "system";
        envelope["jobs"] = jobsText({"200", "100"}).toStdString();
        envelope["saved_queues"] = saved.dump();

        PreferenceValues initial;
        if (writeEnvelope) initial[QStringLiteral("upload_state_v2")] = QString::fromStdString(envelope.dump());
        if (writeSeparate) {
            // Copies the envelope member by member, keeping the type: zh stays a boolean and the
            // rest is text. A wrong type here would make the restore fail, as
            // wrongTypedMemberFailsTheRestore shows.
            for (const auto &[key, value] : envelope.items()) {
                if (value.is_boolean())
                    initial[QString::fromStdString(key)] = value.get<bool>();
                else
                    initial[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
            }
        }
        Fixture f(initial);
        f.restore();
        const AppState &s = *f.state;
        QCOMPARE(s.server(), defaultServer);
        QCOMPARE(s.queueAccount(), QStringLiteral("user:42"));
        QCOMPARE(s.username(), QStringLiteral("alice"));
        QCOMPARE(s.displayName(), QStringLiteral("Alice A."));
        QVERIFY(!s.zh());
        QCOMPARE(s.themeMode(), ThemeMode::system);
        QCOMPARE(idsOf(s.jobs()), (QStringList{QStringLiteral("200"), QStringLiteral("100")}));
        QCOMPARE(s.savedQueues().size(), 1);
        QCOMPARE(idsOf(*s.savedQueues().find(scope(defaultServer, QStringLiteral("user:7")))),
                 QStringList{QStringLiteral("300")});
        // A notice would mean that the differently spelled server had been treated as another
        // service.
        QVERIFY(!s.sessionNotice());
    }

    // The separate keys always say zh true and username "sep", so the expected values show where
    // each member came from. With the envelope {"zh":false}, zh comes from the envelope and the
    // user name from its separate key.
    void envelopeMemberWinsOverSeparateKey_data()
    {
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<bool>("zh");
        QTest::addColumn<QString>("username");
        QTest::newRow("envelope read") << QStringLiteral("{\"zh\":false,\"username\":\"env\"}") << false << "env";
        QTest::newRow("member absent from envelope") << QStringLiteral("{\"zh\":false}") << false << "sep";
        QTest::newRow("envelope not json") << QStringLiteral("{zh: false") << true << "sep";
        QTest::newRow("envelope an array") << QStringLiteral("[{\"zh\":false}]") << true << "sep";
        // Valid JSON, but its value is a string that merely looks like an object, so the separate
        // keys are used.
        QTest::newRow("envelope a string") << QStringLiteral("\"{}\"") << true << "sep";
    }

    // The choice is made per member when the envelope is an object; an envelope that is anything
    // else is passed over as a whole, without failing the restore.
    void envelopeMemberWinsOverSeparateKey()
    {
        QFETCH(QString, envelope);
        QFETCH(bool, zh);
        QFETCH(QString, username);
        Fixture f({{QStringLiteral("upload_state_v2"), envelope},
                   {QStringLiteral("zh"), true},
                   {QStringLiteral("username"), QStringLiteral("sep")}});
        f.restore();
        QCOMPARE(f.state->zh(), zh);
        QCOMPARE(f.state->username(), username);
    }

    // Rows hold readable data in which one value has the wrong type, in the envelope or in a
    // separate key.
    void wrongTypedMemberFailsTheRestore_data()
    {
        QTest::addColumn<PreferenceValues>("initial");
        const auto envelopeWith = [](const char *member) {
            return PreferenceValues{{QStringLiteral("upload_state_v2"), QString::fromUtf8(member)}};
        };
        QTest::newRow("zh as a string") << envelopeWith("{\"zh\":\"false\"}");
        QTest::newRow("username a number") << envelopeWith("{\"username\":5}");
        // A null is a wrong type, not an absent member, so the restore does not fall back to the
        // separate key.
        QTest::newRow("server null") << envelopeWith("{\"server\":null}");
        // The array has to be wrapped in text, as in "[]"; a bare array is refused.
        QTest::newRow("jobs an array, not text") << envelopeWith("{\"jobs\":[]}");
        QTest::newRow("theme a boolean") << envelopeWith("{\"theme\":true}");
        QTest::newRow("separate zh a string") << PreferenceValues{{QStringLiteral("zh"), QStringLiteral("true")}};
        QTest::newRow("separate server a boolean") << PreferenceValues{{QStringLiteral("server"), true}};
    }

    // Unlike an envelope that does not parse, a value of the wrong type ends the restore with
    // FormatError.
    void wrongTypedMemberFailsTheRestore()
    {
        QFETCH(PreferenceValues, initial);
        Fixture f(initial);
        QVERIFY_THROWS_EXCEPTION(FormatError, f.restore());
        // The failed restore must not save, or defaults would overwrite data the user still has.
        QCOMPARE(f.prefs->saveCount, 0);
    }

    // Fails first while loading and then while saving, and expects the same object to restore
    // normally at the third try, with no trace of the earlier attempts.
    void failingStoreFailsTheRestoreAndARetrySucceeds()
    {
        Fixture f(PreferenceValues{{QStringLiteral("username"), QStringLiteral("bob")}});
        f.prefs->failLoad = true;
        QVERIFY_THROWS_EXCEPTION(StateError, f.restore());
        f.prefs->failLoad = false;
        // Now the load works and the save at the end fails; the restore reports that as well
        // instead of dropping it.
        f.prefs->failSave = true;
        QVERIFY_THROWS_EXCEPTION(StateError, f.restore());
        f.prefs->failSave = false;
        f.restore();
        QCOMPARE(f.state->username(), QStringLiteral("bob"));
        // No queue account was stored, so it is derived from the user name: "bob" gives
        // "account:bob".
        QCOMPARE(stringAt(f.stored(), QStringLiteral("queue_account")), QStringLiteral("account:bob"));
    }

    // An upload cannot still be running after a restart, so uploading becomes queued, in the
    // active queue and in the saved ones. Failed, submitted and paused jobs keep their status.
    void uploadingJobsComeBackQueued()
    {
        Json saved = Json::object();
        saved[scope(defaultServer, QStringLiteral("user:9")).toStdString()] =
            Json::array({jobJson("5", "uploading"), jobJson("4", "paused")});
        Fixture f({{QStringLiteral("jobs"),
                    text(Json::array({jobJson("3", "uploading"), jobJson("2", "failed"), jobJson("1", "submitted")}))},
                   {QStringLiteral("saved_queues"), text(saved)}});
        QSignalSpy reset(f.state.get(), &AppState::jobsReset);
        f.restore();
        // The restored queue is announced once as a whole.
        QCOMPARE(reset.count(), 1);
        const JobsView jobs = f.state->jobs();
        QCOMPARE(jobs.at(0).status, JobStatusUi::queued);
        QCOMPARE(jobs.at(1).status, JobStatusUi::failed);
        QCOMPARE(jobs.at(2).status, JobStatusUi::submitted);
        const JobsView other = *f.state->savedQueues().find(scope(defaultServer, QStringLiteral("user:9")));
        QCOMPARE(other.at(0).status, JobStatusUi::queued);
        QCOMPARE(other.at(1).status, JobStatusUi::paused);
        // And the save after the restore stores them so.
        QVERIFY(Json::parse(stringAt(f.stored(), QStringLiteral("jobs")).toStdString()).at(0).at("status") == "queued");
    }

    // Pairs stored texts with what should load from them and with whether the original text must
    // be kept aside.
    void unreadableQueues_data()
    {
        QTest::addColumn<QString>("jobs");
        QTest::addColumn<QString>("savedQueues");
        QTest::addColumn<QStringList>("activeIds");
        QTest::addColumn<QStringList>("savedKeys");

        const QString a = scope(defaultServer, QStringLiteral("user:1"));
        const QString b = scope(defaultServer, QStringLiteral("user:2"));
        // The key is itself JSON text full of quotes, so it is dumped once more as a JSON string
        // to be escaped properly inside the object.
        const QString goodSaved =
            QStringLiteral("{%1:%2,%3:%4}")
                .arg(text(Json(a.toStdString())), jobsText({"11"}), text(Json(b.toStdString())), jobsText({"12"}));
        // The second queue holds a job with a numeric id. The first one comes before it and is
        // still expected to load.
        const QString badSecond = QStringLiteral("{%1:%2,%3:[{\"id\":7}]}")
                                      .arg(text(Json(a.toStdString())), jobsText({"11"}), text(Json(b.toStdString())));
        const QStringList none;
        // Columns have to be added before the first row, which is why these two come ahead of
        // newRow.
        QTest::addColumn<bool>("jobsKeptAside");
        QTest::addColumn<bool>("savedKeptAside");
        QTest::newRow("all readable") << jobsText({"2", "1"}) << goodSaved << words({"2", "1"}) << QStringList{a, b}
                                      << false << false;
        QTest::newRow("empty jobs text counts as absent")
            << QString() << goodSaved << none << QStringList{a, b} << false << false;
        QTest::newRow("jobs not json") << QStringLiteral("[{") << goodSaved << none << QStringList{a, b} << true
                                       << false;
        // One bad job makes the whole list unreadable: job 1 is fine by itself, yet the active
        // queue ends up empty.
        QTest::newRow("one job does not load") << QStringLiteral("[%1,{\"id\":\"x\"}]").arg(text(jobJson("1")))
                                               << goodSaved << none << QStringList{a, b} << true << false;
        QTest::newRow("saved queue stops at the bad one")
            << jobsText({"1"}) << badSecond << words({"1"}) << QStringList{a} << false << true;
        QTest::newRow("saved queues not an object")
            << jobsText({"1"}) << QStringLiteral("[]") << words({"1"}) << none << false << true;
    }

    // Damaged queues do not fail the restore. It goes on with what could be read, and the active
    // queue and the saved ones are judged independently of each other.
    void unreadableQueues()
    {
        QFETCH(QString, jobs);
        QFETCH(QString, savedQueues);
        QFETCH(QStringList, activeIds);
        QFETCH(QStringList, savedKeys);
        Fixture f({{QStringLiteral("jobs"), jobs}, {QStringLiteral("saved_queues"), savedQueues}});
        f.restore();
        QCOMPARE(idsOf(f.state->jobs()), activeIds);
        // Compared as a list, so the saved queues must also keep the order they had in the stored
        // text.
        QCOMPARE(f.state->savedQueues().scopeKeys(), savedKeys);

        // The save after the restore writes what was loaded, but a stored form that did not load is kept aside.
        QFETCH(bool, jobsKeptAside);
        QFETCH(bool, savedKeptAside);
        // Returns nullopt for a missing key, which keeps "nothing was set aside" apart from "an
        // empty text was set aside".
        const auto keptAside = [&](const QString &key) {
            return f.stored().count(key) ? std::optional<QString>(stringAt(f.stored(), key)) : std::nullopt;
        };
        // The text is kept exactly as it was stored: for "[{" the key jobs_unreadable holds "[{",
        // while jobs itself is rewritten as "[]".
        QCOMPARE(keptAside(QStringLiteral("jobs_unreadable")), jobsKeptAside ? std::optional(jobs) : std::nullopt);
        QCOMPARE(keptAside(QStringLiteral("saved_queues_unreadable")),
                 savedKeptAside ? std::optional(savedQueues) : std::nullopt);
        QCOMPARE(stringAt(f.stored(), QStringLiteral("jobs")), jobsTextOf(f.state->jobs()));
    }

    // Gives the stored server and the form of it that the archive key must use.
    void otherServiceIsArchivedAndSignedOut_data()
    {
        QTest::addColumn<QString>("storedServer");
        QTest::addColumn<QString>("archivedUnder");
        QTest::newRow("loopback") << loopbackServer << loopbackServer;
        // Normalisation trims the spaces, lowers the case of scheme and host, and drops the
        // default port 443 and the trailing slash.
        QTest::newRow("another host, normalised first")
            << QStringLiteral(" HTTPS://Other.example:443/x/ ") << QStringLiteral("https://other.example/x");
        QTest::newRow("rejected by normalisation, kept raw") << QStringLiteral("ftp://x") << QStringLiteral("ftp://x");
    }

    // When the stored server is not the default one, the queue moves to the saved queues and the
    // account, user name and token are cleared, while the language is kept.
    void otherServiceIsArchivedAndSignedOut()
    {
        QFETCH(QString, storedServer);
        QFETCH(QString, archivedUnder);
        Fixture f({{QStringLiteral("server"), storedServer},
                   {QStringLiteral("username"), QStringLiteral("alice")},
                   {QStringLiteral("operator"), QStringLiteral("Alice")},
                   {QStringLiteral("zh"), false},
                   {QStringLiteral("jobs"), jobsText({"2", "1"})}});
        // The token belongs to the old service, so it has to leave the secret store as well as the
        // state.
        f.secrets->entries.insert(QStringLiteral("token"), QStringLiteral("old-token"));
        f.restore();
        const AppState &s = *f.state;
        QCOMPARE(s.server(), defaultServer);
        QCOMPARE(s.queueServer(), defaultServer);
        QCOMPARE(s.queueAccount(), QString());
        QVERIFY(s.jobs().empty());
        QCOMPARE(s.username(), QString());
        QCOMPARE(s.displayName(), QString());
        QCOMPARE(s.token(), QString());
        QVERIFY(!s.signedIn());
        // English because the stored zh is false, which shows that the notice is made after the
        // language was read.
        QCOMPARE(s.sessionNotice(), QStringLiteral("Switched to Kelvane. Sign in again. Previous service jobs are "
                                                   "archived locally and will not be resent."));
        // No queue account was stored, so the archive goes under the one derived from the old user
        // name, which therefore has to be worked out before the name is cleared.
        const std::optional<JobsView> archived =
            s.savedQueues().find(scope(archivedUnder, QStringLiteral("account:alice")));
        QVERIFY(archived.has_value());
        QCOMPARE(idsOf(*archived), (QStringList{QStringLiteral("2"), QStringLiteral("1")}));
        QCOMPARE(stringAt(f.stored(), QStringLiteral("server")), defaultServer);
        QVERIFY(!f.secrets->entries.contains(QStringLiteral("token")));
    }

    // No language is stored here, so the default one, Chinese, decides the text. The notice
    // appears even though there was no user name and no job to archive.
    void switchNoticeFollowsTheLanguage()
    {
        Fixture f(PreferenceValues{{QStringLiteral("server"), loopbackServer}});
        f.restore();
        QCOMPARE(f.state->sessionNotice(),
                 QStringLiteral("已切换至 Kelvane，请重新登录。旧服务的作业保留在本地历史中，不会自动重传。"));
    }

    // An absent queue account and an empty one are different: the first is derived from the user
    // name, the second is a stored value and stays empty.
    void queueAccountDefaultsToTheLegacyKey_data()
    {
        QTest::addColumn<PreferenceValues>("initial");
        QTest::addColumn<QString>("queueAccount");
        QTest::newRow("absent, with user name")
            << PreferenceValues{{QStringLiteral("username"), QStringLiteral("alice")}}
            << QStringLiteral("account:alice");
        QTest::newRow("absent, no user name") << PreferenceValues{} << QString();
        QTest::newRow("stored empty") << PreferenceValues{{QStringLiteral("username"), QStringLiteral("alice")},
                                                          {QStringLiteral("queue_account"), QString()}}
                                      << QString();
    }

    // Checks the value derived during the restore; with no user name the result is empty, not a
    // bare "account:".
    void queueAccountDefaultsToTheLegacyKey()
    {
        QFETCH(PreferenceValues, initial);
        QFETCH(QString, queueAccount);
        Fixture f(initial);
        f.restore();
        QCOMPARE(f.state->queueAccount(), queueAccount);
    }

    // The rows combine a plain token in either stored form with one already in the secret store. A
    // plain token wins, so "plain" replaces "older".
    void plainTokenMovesToProtectedStorage_data()
    {
        QTest::addColumn<QString>("envelopeToken");
        QTest::addColumn<QString>("separateToken");
        QTest::addColumn<QString>("protectedToken");
        QTest::addColumn<QString>("token");
        QTest::newRow("plain in both places") << "plain"
                                              << "plain"
                                              << ""
                                              << "plain";
        QTest::newRow("plain only as separate key") << ""
                                                    << "plain"
                                                    << ""
                                                    << "plain";
        QTest::newRow("plain wins over an older protected one") << "plain"
                                                                << "plain"
                                                                << "older"
                                                                << "plain";
        QTest::newRow("protected only") << ""
                                        << ""
                                        << "kept"
                                        << "kept";
        QTest::newRow("none") << ""
                              << ""
                              << ""
                              << "";
    }

    // After the restore the token must be in the secret store and blank in both stored forms. An
    // empty token in the envelope does not hide the separate key, so "" and "plain" give "plain".
    void plainTokenMovesToProtectedStorage()
    {
        QFETCH(QString, envelopeToken);
        QFETCH(QString, separateToken);
        QFETCH(QString, protectedToken);
        QFETCH(QString, token);
        Fixture f({{QStringLiteral("upload_state_v2"), text(Json{{"token", envelopeToken.toStdString()}})},
                   {QStringLiteral("token"), separateToken}});
        // Left out when empty, so those rows start with no entry instead of an empty one.
        if (!protectedToken.isEmpty()) f.secrets->entries.insert(QStringLiteral("token"), protectedToken);
        f.restore();
        QCOMPARE(f.state->token(), token);
        // value() gives an empty string for a missing entry, so the same comparison also fits the
        // row without a token.
        QCOMPARE(f.secrets->entries.value(QStringLiteral("token")), token);
        QCOMPARE(stringAt(f.stored(), QStringLiteral("token")), QString());
        QVERIFY(envelopeOf(f.stored()).at("token") == "");
    }

    // Uses the store that writes a real file and searches its raw bytes, so a token would be found
    // wherever in the file it had been written.
    void tokenNeverReachesThePreferenceFile()
    {
        QTemporaryDir dir;
        {
            // The block around this closes the file, and so flushes it, before the store opens it.
            QFile file(QDir(dir.path()).filePath(QStringLiteral("preferences.json")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"token":"secret-plain-token","username":"alice"})");
        }
        auto prefs = std::make_shared<JsonFilePreferenceStore>(dir.path());
        auto secrets = std::make_shared<MemorySecretStore>();
        AppState state(prefs, secrets, defaultServer);
        await(state.restore());
        QCOMPARE(state.token(), QStringLiteral("secret-plain-token"));
        QFile file(prefs->filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Shows that the file read here really holds the saved state; without this, an empty file
        // would pass the next check too.
        QVERIFY(bytes.contains("alice"));
        QVERIFY(!bytes.contains("secret-plain-token"));
        QCOMPARE(secrets->entries.value(QStringLiteral("token")), QStringLiteral("secret-plain-token"));
    }

    // Checks that a setter signals at once and saves in the background, so the test waits for
    // persistChain before it looks at the store.
    void languageAndThemeNotifyAndPersist()
    {
        Fixture f;
        f.restore();
        // Attached after the restore so that the count covers the two setters alone.
        QSignalSpy changed(f.state.get(), &AppState::changed);
        f.state->setZh(false);
        f.state->setTheme(ThemeMode::light);
        QCOMPARE(changed.count(), 2);
        // Zero speeds are shown as a dash, and the English wording shows that t() already follows
        // the new language.
        QCOMPARE(f.state->t().speedLine(0, 0), QStringLiteral("Now —  ·  Avg —"));
        await([](QFuture<void> chain) -> QCoro::Task<void> { co_await chain; }(f.state->persistChain()));
        QCOMPARE(std::get<bool>(f.stored().at(QStringLiteral("zh"))), false);
        QCOMPARE(stringAt(f.stored(), QStringLiteral("theme")), QStringLiteral("light"));

        // A failing background save is dropped, and the next one goes through.
        f.prefs->failSave = true;
        f.state->setZh(true);
        // Waits for the failing save whether or not the chain passes the error on; a StateError
        // here is expected and must not end the test.
        await([](QFuture<void> chain) -> QCoro::Task<void> {
            try {
                co_await chain;
            } catch (const StateError &) {
            }
        }(f.state->persistChain()));
        f.prefs->failSave = false;
        f.state->setTheme(ThemeMode::system);
        await([](QFuture<void> chain) -> QCoro::Task<void> { co_await chain; }(f.state->persistChain()));
        // The value from the failed save arrives with the theme change, because a save writes the
        // whole state and not just the member that changed.
        QCOMPARE(std::get<bool>(f.stored().at(QStringLiteral("zh"))), true);
    }

    // A save asked for before the stored state was read would replace the user's queue with an empty one.
    void aSaveBeforeRestoreIsRefused()
    {
        Fixture f(
            {{QStringLiteral("jobs"), jobsText({"2", "1"})}, {QStringLiteral("theme"), QStringLiteral("system")}});
        // The setters still change the live state at this point; what must not happen is a write.
        f.state->setZh(false);
        f.state->setTheme(ThemeMode::light);
        await(awaitFuture(f.state->persistChain()));
        QCOMPARE(f.prefs->saveCount, 0);
        f.restore();
        QCOMPARE(idsOf(f.state->jobs()), words({"2", "1"}));
        // The stored theme replaces the one set before the restore, so early changes are lost in
        // favour of the user's data.
        QCOMPARE(f.state->themeMode(), ThemeMode::system);
        // The one save is the restore's own; the two refused ones are not made up for later.
        QCOMPARE(f.prefs->saveCount, 1);
        QCOMPARE(Json::parse(stringAt(f.stored(), QStringLiteral("jobs")).toStdString()).size(), size_t(2));
    }

    // The names choose the step at which the state is destroyed, in the order a run would reach
    // them.
    void destroyedWhileWaiting_data()
    {
        QTest::addColumn<QString>("pending");
        QTest::newRow("store being read") << "store open";
        QTest::newRow("keychain being read") << "keychain read";
        QTest::newRow("plain token moving to the keychain") << "keychain write";
        QTest::newRow("final save of the restore") << "final save";
        QTest::newRow("a later save") << "later save";
    }

    // The state goes away while one of its waits is pending, then the wait ends: the call stops quietly (ASan sees
    // no use of the freed state) and a save under way still reaches the store.
    void destroyedWhileWaiting()
    {
        QFETCH(QString, pending);
        PreferenceValues initial{{QStringLiteral("username"), QStringLiteral("alice")}};
        // A plain token is what makes the restore write to the secret store; without one it goes
        // from the keychain read straight to the final save.
        if (pending == QLatin1String("keychain write")) initial[QStringLiteral("token")] = QStringLiteral("plain");
        // The second argument closes the gate on the load, which is wanted for the first row only;
        // the other rows have to get past it.
        auto prefs = std::make_shared<GatedPreferenceStore>(initial, pending == QLatin1String("store open"));
        auto secrets = std::make_shared<GatedSecretStore>();
        auto state = std::make_unique<AppState>(prefs, secrets, defaultServer);
        // The task starts at once and runs to its first wait, so for "store open" the load has
        // already been requested when the call returns.
        QCoro::Task<void> restoring = state->restore();
        std::function<void()> release;
        bool saveLands = false;

        if (pending == QLatin1String("store open")) {
            QVERIFY(prefs->loadRequested);
            release = [&] { prefs->load.release(); };
        } else {
            // The first call to the secret store is the read of the token. Calls and writes are
            // released by index, in the order they were made.
            QTRY_COMPARE_WITH_TIMEOUT(secrets->calls.size(), size_t(1), waitLimitMs);
            if (pending == QLatin1String("keychain read")) {
                release = [&] { secrets->release(0); };
            } else if (pending == QLatin1String("keychain write")) {
                // Lets the read finish so that the restore goes on to its second call, the one
                // that stores the plain token.
                secrets->release(0);
                QTRY_COMPARE_WITH_TIMEOUT(secrets->calls.size(), size_t(2), waitLimitMs);
                release = [&] { secrets->release(1); };
            } else {
                secrets->release(0);
                QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(1), waitLimitMs);
                // From here on a complete save has been handed to the store, so it must arrive
                // even though the state is gone.
                saveLands = true;
                if (pending == QLatin1String("final save")) {
                    release = [&] { prefs->release(0); };
                } else {
                    // The restore has to finish first, since a save asked for earlier would be
                    // refused.
                    prefs->release(0);
                    await(std::move(restoring));
                    // The task was moved away by the await above. A finished one takes its place
                    // so that the common await at the end works for this row too.
                    restoring = []() -> QCoro::Task<void> { co_return; }();
                    state->setZh(false);
                    QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(2), waitLimitMs);
                    release = [&] { prefs->release(1); };
                }
            }
        }

        // The order is the point of the test: the state goes first and the pending step ends
        // afterwards, so the continuation runs without its object.
        state.reset();
        release();
        await(std::move(restoring));
        if (saveLands) {
            QTRY_VERIFY_WITH_TIMEOUT(prefs->stored.count(QStringLiteral("upload_state_v2")) == 1, waitLimitMs);
            QCOMPARE(stringAt(prefs->stored, QStringLiteral("username")), QStringLiteral("alice"));
            // Tells the two saves apart: the restore's save holds the default, true, and the later
            // one holds the false set just before it.
            QCOMPARE(std::get<bool>(prefs->stored.at(QStringLiteral("zh"))), pending == QLatin1String("final save"));
        }
    }

    // Calls shutdown twice while a save is held open and expects one final save that both calls
    // wait for.
    void shutdownFinishesRequestedSavesOnce()
    {
        auto prefs = std::make_shared<GatedPreferenceStore>();
        AppState state(prefs, std::make_shared<MemorySecretStore>(), defaultServer);
        state.startVersionMonitor();
        QCoro::Task<void> restoring = state.restore();
        // The restore ends with a save of its own, which is write 0 and has to be released before
        // the task can finish.
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(1), waitLimitMs);
        prefs->release(0);
        await(std::move(restoring));
        // Noted before the shutdown, which has to raise both counters.
        const int sessionGeneration = state.sessionGeneration();
        const int versionGeneration = state.versionGeneration();

        state.setTheme(ThemeMode::light);
        // Write 1 is now held open, so the shutdown begins with a save still under way.
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(2), waitLimitMs);
        const QFuture<void> first = state.shutdown();
        const QFuture<void> second = state.shutdown();
        // Gives a future that wrongly finishes early the chance to do so before the checks.
        QCoreApplication::processEvents();
        QVERIFY(!first.isFinished());
        QVERIFY(!second.isFinished());
        // The counters have moved and the monitor has stopped while the saves are still waiting,
        // so those steps do not depend on the store.
        QVERIFY(state.sessionGeneration() > sessionGeneration);
        QVERIFY(state.versionGeneration() > versionGeneration);
        QVERIFY(!state.versionMonitor()->isActive());

        // The final save holds the state as it was when the shutdown began, even though it is written later.
        state.setTheme(ThemeMode::dark);
        // Ending write 1 lets the final save start as write 2; saves run one after another and do
        // not overlap.
        prefs->release(1);
        QTRY_COMPARE_WITH_TIMEOUT(prefs->writes.size(), size_t(3), waitLimitMs);
        QVERIFY(!first.isFinished());
        prefs->release(2);
        await(awaitFuture(first));
        // The second call shares the final save, so it is done together with the first and adds no
        // write.
        QVERIFY(second.isFinished());
        QCOMPARE(std::get<QString>(prefs->stored.at(QStringLiteral("theme"))), QStringLiteral("light"));
        // Nothing after the shutdown reaches the store.
        state.setTheme(ThemeMode::system);
        QCoreApplication::processEvents();
        QCOMPARE(prefs->writes.size(), size_t(3));
        // A call after the end also has to finish, without waiting for a further save.
        await(awaitFuture(state.shutdown()));
    }

    // The timer does not exist until the monitor is started, and a second start must not add
    // another.
    void versionMonitorStartsOnce()
    {
        Fixture f;
        QVERIFY(f.state->versionMonitor() == nullptr);
        f.state->startVersionMonitor();
        const QTimer *timer = f.state->versionMonitor();
        QVERIFY(timer != nullptr);
        QVERIFY(timer->isActive());
        // Five minutes, given in milliseconds: 300 * 1000 = 300000.
        QCOMPARE(timer->interval(), 300 * 1000);
        QVERIFY(!timer->isSingleShot());
        f.state->startVersionMonitor();
        QCOMPARE(f.state->versionMonitor(), timer);
        // Comparing the pointer would miss a second timer running beside the first, so the active
        // timers among the state's children are counted as well.
        const QList<QTimer *> timers = f.state->findChildren<QTimer *>();
        QCOMPARE(std::count_if(timers.begin(), timers.end(), [](const QTimer *each) { return each->isActive(); }), 1);
    }
};

} // namespace ondrel

// Called by a runner in place of a main function of its own. The result is that of qExec, zero
// when nothing failed. The caller needs a QCoreApplication in place, because the tests use timers
// and process events.
int runAppStateTest(int argc, char **argv)
{
    ondrel::AppStateTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_state.moc"
