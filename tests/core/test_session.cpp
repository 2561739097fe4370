/*
 * Drives AppState through sign-in, registration, password reset, profile edits, session restore
 * and sign-out, and checks the requests sent, the text returned and the state kept. The operations
 * give back an optional text: nullopt means success, anything else is the message to show. Most
 * tests build a StateHarness, fill its stores, restore the state, script a reply for a path, await
 * an operation and compare. Two tests talk to the development service instead, to cover a real
 * sign-in and its version gate. The tests of overtaken operations hold a reply, sign out while it
 * is pending, then release it and check that the late answer changes nothing.
 */
#include "api/ondrel_api.h"
#include "core/state.h"
#include "devservice/service_fixture.h"
#include "state_harness.h"

#include <QSignalSpy>
#include <QTest>
#include <QVariant>

using ondrel::testing::await;
using ondrel::testing::RecordedRequest;
using ondrel::testing::ScriptedReply;
using ondrel::testing::StateHarness;
using Json = nlohmann::ordered_json;

// Lets a ScriptedReply be a test data column, since addColumn and QFETCH pass values through Qt's
// meta-type system.
Q_DECLARE_METATYPE(ondrel::testing::ScriptedReply)

namespace ondrel {
namespace {

const QByteArray versionPath = ondrel::testing::FakeService::versionPath;
const QByteArray passwordPath = "/api/auth/login/password";
const QByteArray codePath = "/api/auth/login";
const QByteArray registerPath = "/api/auth/register";
const QByteArray resetPath = "/api/auth/password/reset";
const QByteArray mePath = "/api/auth/me";
const QByteArray profilePath = "/api/auth/profile";

// Both notices are compared word for word in English, so the tests that use them set the zh
// preference to false. This one goes with a token that was dropped, the next with a token that was
// kept.
const QString expiredNotice = QStringLiteral("Your session has expired. Sign in again.");
const QString unreachableNotice =
    QStringLiteral("Service unavailable. Your saved session is retained; retry the connection.");

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// Json is an ordered type and dump() writes it without spaces, so two texts are equal only if
// their keys also come in the same order.
QString text(const Json &json)
{
    return qs(json.dump());
}

QString repeated(const QString &unit, int count)
{
    return unit.repeated(count);
}

// The two overloads let the generic lambdas in inputChecks_data take either a QString or a plain
// literal.
QString q(const QString &text)
{
    return text;
}

QString q(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QStringList words(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list.append(QString::fromUtf8(item));
    return list;
}

// Tests depend on these values: id 42 gives the queue key user:42, the user name gives the older
// key account:alice, and "Alice" is the display name expected after a failed profile change.
const Json alice{{"id", 42},
                 {"username", "alice"},
                 {"phone", "13812345678"},
                 {"display_name", "Alice"},
                 {"role", "collector"},
                 {"organization_name", "Demo"},
                 {"organization_id", 1}};

// The default token tok-1 differs from the "tok" that tests put in the secret store, so an
// Authorization header shows which of the two was used.
ScriptedReply signInReply(const Json &user, const char *token = "tok-1")
{
    return ScriptedReply::json(200, QByteArray::fromStdString(Json{{"access_token", token}, {"user", user}}.dump()));
}

ScriptedReply jsonReply(int status, const Json &body)
{
    return ScriptedReply::json(status, QByteArray::fromStdString(body.dump()));
}

Json jobJson(const char *id)
{
    return Json{{"id", id},
                {"session_id", std::string("S_") + id},
                {"status", "submitted"},
                {"progress", 1.0},
                {"files", Json::array({Json{{"path", "/d/a.mp4"},
                                            {"role", "video_ch0"},
                                            {"filename", "a.mp4"},
                                            {"size_bytes", 10},
                                            {"mime", "video/mp4"},
                                            {"complete", true}}})}};
}

// The same array form serves both the "jobs" preference and each value inside "saved_queues".
QString jobsText(const QStringList &ids)
{
    Json array = Json::array();
    for (const QString &id : ids)
        array.push_back(jobJson(id.toUtf8().constData()));
    return text(array);
}

QStringList idsOf(const JobsView &jobs)
{
    QStringList ids;
    for (const UploadJob &job : jobs)
        ids.append(job.id);
    return ids;
}

QString stringAt(const PreferenceValues &values, const QString &key)
{
    return std::get<QString>(values.at(key));
}

// Parsing and dumping again removes differences in spacing but keeps the key order, so the order
// of fields in a request is part of what is compared.
QString bodyOf(const RecordedRequest &request)
{
    return text(Json::parse(request.body.toStdString()));
}

// The queues as "account key=id,id" lines: the active one first, marked with "*", then the saved ones in order.
QStringList queuesOf(const AppState &state)
{
    QStringList lines{QStringLiteral("*%1=%2").arg(state.queueAccount(), idsOf(state.jobs()).join(u','))};
    for (const SavedQueuesView::Queue &saved : state.savedQueues().queues()) {
        // A scope key is a JSON array of server address and account, so element 1 is the account.
        // A saved queue of account:alice with the job j1 becomes "account:alice=j1".
        const Json key = Json::parse(saved.scopeKey.toStdString());
        lines.append(QStringLiteral("%1=%2").arg(qs(key.at(1).get<std::string>()), idsOf(saved.jobs).join(u',')));
    }
    return lines;
}

// A state signed in on its fake service as alice.
void signIn(StateHarness &h)
{
    // Preferences a test wants loaded must be in the store before signIn is called, because the
    // restore happens here.
    h.restore();
    h.service.route(passwordPath, signInReply(alice));
    QCOMPARE(await(h.state->login(QStringLiteral("alice"), QStringLiteral("secret1"))), std::nullopt);
    QVERIFY(h.state->signedIn());
}

} // namespace

class SessionTest : public QObject
{
    Q_OBJECT

    static QCoro::Task<std::optional<QString>> run(AppState &state, const QString &operation, const QStringList &args,
                                                   const QVariant &organizationId, const QVariant &organizationName)
    {
        // The arguments are read by position and extra ones are ignored, so one list can serve
        // several operations, as in signInRefusedByTheVersionGate.
        if (operation == QLatin1String("login")) return state.login(args.at(0), args.at(1));
        if (operation == QLatin1String("loginPhone")) return state.loginPhone(args.at(0), args.at(1));
        if (operation == QLatin1String("register")) {
            // An invalid QVariant becomes nullopt, meaning the argument was not given. QVariant(0)
            // is valid and reaches the check as the id 0, which is a different case.
            return state.registerAccount(
                args.at(0), args.at(1), args.at(2), args.at(3),
                organizationId.isValid() ? std::optional(organizationId.toLongLong()) : std::nullopt,
                organizationName.isValid() ? std::optional(organizationName.toString()) : std::nullopt);
        }
        if (operation == QLatin1String("resetPassword")) return state.resetPassword(args.at(0), args.at(1), args.at(2));
        // Reached by the updateProfile rows; the new display name is their single argument.
        return state.updateProfile(args.at(0));
    }

private Q_SLOTS:
    // Many rows come in pairs on either side of a limit, such as a name of 64 and one of 65. A row
    // with a path expects the input to be sent; a row without one expects a message and no
    // request.
    void inputChecks_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QVariant>("organizationId");
        QTest::addColumn<QVariant>("organizationName");
        QTest::addColumn<bool>("zh");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("path"); // empty: nothing may be sent
        QTest::addColumn<QString>("body");

        const QVariant none;
        const QString emoji = QStringLiteral("😀"); // two UTF-16 code units
        const QString name64 = repeated(QStringLiteral("n"), 64);
        // Limits count UTF-16 code units, not visible characters: 32 emoji of two units each fill
        // the 64 allowed for a name.
        const QString emojiName64 = repeated(emoji, 32);
        const QString password72 = repeated(QStringLiteral("p"), 72);
        // 36 emoji of two units each make exactly 72.
        const QString emojiPassword72 = repeated(emoji, 36);
        const QString organization80 = repeated(QStringLiteral("o"), 80);
        const QString sent = QStringLiteral("refused"); // what the fake service answers every sign-in with
        // Builds the expected request body. Fields must be added in the order the application
        // writes them, since the bodies are compared as text.
        const auto registration = [](const auto &name, const auto &password, std::optional<qint64> id,
                                     std::optional<QString> organization) {
            Json body{{"phone", "13800000009"},
                      {"code", "1234"},
                      {"display_name", q(name).toStdString()},
                      {"password", q(password).toStdString()}};
            if (id) body["organization_id"] = *id;
            if (organization) body["organization_name"] = organization->toStdString();
            return text(body);
        };
        // Phone and code are wrapped in spaces, while registration holds them without; each
        // accepted registration row therefore checks their trimming too.
        const auto reg = [](const auto &name, const auto &password) {
            return QStringList{QStringLiteral(" 13800000009 "), QStringLiteral(" 1234 "), q(name), q(password)};
        };
        const QString credentials = QStringLiteral("Enter display name, phone, code, and password");
        const QString passwordRule = QStringLiteral("Password must be 6–72 characters");
        const QString nameRule = QStringLiteral("Display name must be at most 64 characters");
        const QString organizationRule =
            QStringLiteral("Select your organization or enter a new name (1–80 characters)");

        QTest::newRow("login: account blank") << "login" << words({"  ", "secret"}) << none << none << false
                                              << "Enter account and password" << QByteArray() << QString();
        QTest::newRow("login: password empty") << "login" << words({"bob", ""}) << none << none << false
                                               << "Enter account and password" << QByteArray() << QString();
        QTest::newRow("login: Chinese") << "login" << words({"", ""}) << none << none << true << "请填写账号和密码"
                                        << QByteArray() << QString();
        // A password of two spaces is accepted and sent unchanged: the check refuses an empty
        // password, not a blank one, while the account is trimmed.
        QTest::newRow("login: account trimmed, password as typed")
            << "login" << words({" bob ", "  "}) << none << none << false << sent << passwordPath
            << text({{"username", "bob"}, {"password", "  "}});
        QTest::newRow("code: phone blank") << "loginPhone" << words({" ", "1234"}) << none << none << false
                                           << "Enter phone and code" << QByteArray() << QString();
        QTest::newRow("code: code blank") << "loginPhone" << words({"13800000009", " "}) << none << none << false
                                          << "Enter phone and code" << QByteArray() << QString();
        QTest::newRow("code: both trimmed")
            << "loginPhone" << words({" 13800000009 ", " 1234 "}) << none << none << false << sent << codePath
            << text({{"phone", "13800000009"}, {"code", "1234"}});

        QTest::newRow("register: name blank") << "register" << reg("  ", "secret1") << QVariant(1) << none << false
                                              << credentials << QByteArray() << QString();
        QTest::newRow("register: password empty")
            << "register" << reg("Ann", "") << QVariant(1) << none << false << credentials << QByteArray() << QString();
        // The typed name has 67 characters; the limit applies to the 64 left after trimming, and
        // those are what is sent.
        QTest::newRow("register: name of 64 inside spaces")
            << "register" << reg(QStringLiteral("  ") + name64 + QStringLiteral(" "), "secret1") << QVariant(1) << none
            << false << sent << registerPath << registration(name64, "secret1", 1, std::nullopt);
        QTest::newRow("register: name of 65") << "register" << reg(name64 + QStringLiteral("n"), "secret1")
                                              << QVariant(1) << none << false << nameRule << QByteArray() << QString();
        QTest::newRow("register: name of 64 code units")
            << "register" << reg(emojiName64, "secret1") << QVariant(1) << none << false << sent << registerPath
            << registration(emojiName64, "secret1", 1, std::nullopt);
        QTest::newRow("register: name of 65 code units")
            << "register" << reg(emojiName64 + QStringLiteral("n"), "secret1") << QVariant(1) << none << false
            << nameRule << QByteArray() << QString();
        // Both name and password break a rule here, and the name's message must win.
        QTest::newRow("register: name checked before password")
            << "register" << reg(name64 + QStringLiteral("n"), "short") << QVariant(1) << none << false << nameRule
            << QByteArray() << QString();
        QTest::newRow("register: password of 5") << "register" << reg("Ann", "12345") << QVariant(1) << none << false
                                                 << passwordRule << QByteArray() << QString();
        QTest::newRow("register: password of 6")
            << "register" << reg("Ann", "123456") << QVariant(1) << none << false << sent << registerPath
            << registration("Ann", "123456", 1, std::nullopt);
        QTest::newRow("register: password of 72")
            << "register" << reg("Ann", password72) << QVariant(1) << none << false << sent << registerPath
            << registration("Ann", password72, 1, std::nullopt);
        QTest::newRow("register: password of 73")
            << "register" << reg("Ann", password72 + QStringLiteral("p")) << QVariant(1) << none << false
            << passwordRule << QByteArray() << QString();
        // The first 70 units are 35 whole emoji, and two spaces bring the password to 72. If it
        // were trimmed, the body would hold 70 units and differ.
        QTest::newRow("register: password of 72 code units, not trimmed")
            << "register" << reg("Ann", emojiPassword72.left(70) + QStringLiteral("  ")) << QVariant(1) << none << false
            << sent << registerPath
            << registration("Ann", emojiPassword72.left(70) + QStringLiteral("  "), 1, std::nullopt);
        QTest::newRow("register: password of 73 code units")
            << "register" << reg("Ann", emojiPassword72 + QStringLiteral("p")) << QVariant(1) << none << false
            << passwordRule << QByteArray() << QString();
        QTest::newRow("register: no organization") << "register" << reg("Ann", "secret1") << none << none << false
                                                   << organizationRule << QByteArray() << QString();
        // Exactly one of the two organization arguments must be given; the row before gives
        // neither, this one both.
        QTest::newRow("register: both organizations")
            << "register" << reg("Ann", "secret1") << QVariant(1) << QVariant(QStringLiteral("New")) << false
            << organizationRule << QByteArray() << QString();
        // An id that is given but zero counts as no valid choice.
        QTest::newRow("register: organization id 0") << "register" << reg("Ann", "secret1") << QVariant(0) << none
                                                     << false << organizationRule << QByteArray() << QString();
        QTest::newRow("register: new organization blank")
            << "register" << reg("Ann", "secret1") << none << QVariant(QStringLiteral("   ")) << false
            << organizationRule << QByteArray() << QString();
        QTest::newRow("register: new organization of 81")
            << "register" << reg("Ann", "secret1") << none << QVariant(organization80 + QStringLiteral("o")) << false
            << organizationRule << QByteArray() << QString();
        // 82 characters as typed, 80 after trimming, which is the most allowed.
        QTest::newRow("register: new organization of 80 inside spaces")
            << "register" << reg("Ann", "secret1") << none
            << QVariant(QStringLiteral(" ") + organization80 + QStringLiteral(" ")) << false << sent << registerPath
            << registration("Ann", "secret1", std::nullopt, organization80);

        QTest::newRow("reset: code blank")
            << "resetPassword" << words({"13800000009", "", "secret1"}) << none << none << false
            << "Enter phone, code, and new password" << QByteArray() << QString();
        QTest::newRow("reset: password of 5")
            << "resetPassword" << words({"13800000009", "1234", "12345"}) << none << none << false
            << "Password must be at least 6 characters" << QByteArray() << QString();
        // A reset checks the lower limit alone: 144 characters pass here, although registration
        // stops at 72.
        QTest::newRow("reset: no upper limit")
            << "resetPassword"
            << QStringList{QStringLiteral(" 13800000009"), QStringLiteral("1234 "), password72 + password72} << none
            << none << false << sent << resetPath
            << text(
                   {{"phone", "13800000009"}, {"code", "1234"}, {"password", (password72 + password72).toStdString()}});

        QTest::newRow("profile: name blank") << "updateProfile" << words({"   "}) << none << none << false
                                             << "Name must be 1–64 characters" << QByteArray() << QString();
        QTest::newRow("profile: name of 65")
            << "updateProfile" << QStringList{name64 + QStringLiteral("n")} << none << none << false
            << "Name must be 1–64 characters" << QByteArray() << QString();
        // The name is valid once trimmed, so the check that answers is the one for being signed
        // in.
        QTest::newRow("profile: signed out")
            << "updateProfile" << QStringList{QStringLiteral(" ") + name64 + QStringLiteral(" ")} << none << none
            << false << "Sign in first" << QByteArray() << QString();
    }

    // The first failing check answers and nothing reaches the service; inputs that pass are sent as the service
    // expects them (trimmed where the rules say so), after a forced version check.
    void inputChecks()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, args);
        QFETCH(QVariant, organizationId);
        QFETCH(QVariant, organizationName);
        QFETCH(bool, zh);
        QFETCH(QString, message);
        QFETCH(QByteArray, path);
        QFETCH(QString, body);

        StateHarness h(PreferenceValues{{QStringLiteral("zh"), zh}});
        h.restore();
        // Every sign-in route refuses with 400, so input that passes the checks shows up as the
        // message "refused" and the state stays signed out.
        for (const QByteArray &each : {passwordPath, codePath, registerPath, resetPath})
            h.service.route(each, jsonReply(400, {{"detail", "refused"}}));
        // Counted after the restore, so requests made while restoring do not blur the comparison
        // below.
        const int before = h.service.requestCount();
        const int versionChecks = h.service.countOf(versionPath);

        const std::optional<QString> result = await(run(*h.state, operation, args, organizationId, organizationName));
        QCOMPARE(result, std::optional(message));
        QVERIFY(!h.state->signedIn());
        if (path.isEmpty()) {
            // The total is compared, not the count for one path, so a failed check may not even
            // cause a version request.
            QCOMPARE(h.service.requestCount(), before);
            return;
        }
        QCOMPARE(h.service.countOf(versionPath), versionChecks + 1);
        const QList<RecordedRequest> calls = h.service.requestsTo(path);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).method, QByteArray("POST"));
        QCOMPARE(bodyOf(calls.at(0)), body);
    }

    void signInAgainstTheDevelopmentService_data()
    {
        QTest::addColumn<bool>("byCode");
        QTest::newRow("password") << false;
        QTest::newRow("SMS code") << true;
    }

    // Signs in, then a restart with the kept token ends signed in through the session probe.
    void signInAgainstTheDevelopmentService()
    {
        QFETCH(bool, byCode);
        dev::testing::RunningService running;
        const QString address = qs(running.service().baseUrl());
        // Both states below share these two stores; the kept token reaches the second state
        // through them, as it would across a restart.
        auto prefs = std::make_shared<MemoryPreferenceStore>();
        auto secrets = std::make_shared<MemorySecretStore>();
        {
            // The inner block destroys the first state before the second one is built on the same
            // stores.
            AppState state(prefs, secrets, address);
            await(state.restore());
            std::optional<QString> result;
            if (byCode) {
                // The service hands the code back in its answer to the request, so the test can
                // sign in with it directly.
                const std::optional<QString> code =
                    await(OndrelApi::requestOtp(address, QStringLiteral("13800000001"), QStringLiteral("login")));
                QVERIFY(code);
                result = await(state.loginPhone(QStringLiteral(" 13800000001 "), *code));
            } else {
                result =
                    await(state.login(QStringLiteral(" collector "), QString::fromLatin1(dev::testing::demoPassword)));
            }
            QCOMPARE(result, std::nullopt);
            QVERIFY(state.signedIn());
            QCOMPARE(state.username(), QStringLiteral("collector"));
            QCOMPARE(state.displayName(), QStringLiteral("演示采集员"));
            QCOMPARE(state.phone(), QStringLiteral("13800000001"));
            QVERIFY(state.isCollector());
            QCOMPARE(state.queueAccount(), QStringLiteral("user:1"));
            QVERIFY(!state.token().isEmpty());
            QVERIFY(state.api());
            // The client must carry the same token and address as the state, or later requests
            // would go out under another session.
            QCOMPARE(state.api()->token(), state.token());
            QCOMPARE(state.api()->baseUrl(), address);
            // The token goes to the secret store, while the user name goes to the ordinary
            // preferences.
            QCOMPARE(secrets->entries.value(QStringLiteral("token")), state.token());
            QCOMPARE(stringAt(prefs->stored, QStringLiteral("username")), QStringLiteral("collector"));
            QCOMPARE(
                running.service().recorder().matching("POST", byCode ? "/api/auth/login" : "/login/password").size(),
                size_t(1));
        }

        AppState restarted(prefs, secrets, address);
        await(restarted.restore());
        QVERIFY(restarted.signedIn());
        QCOMPARE(restarted.username(), QStringLiteral("collector"));
        QCOMPARE(restarted.queueAccount(), QStringLiteral("user:1"));
        QVERIFY(!restarted.sessionNotice());
        // The recorder covers both states, so one request in all means that the first state signed
        // in without a probe and the restart made exactly one.
        QCOMPARE(running.service().recorder().matching("GET", "/api/auth/me").size(), size_t(1));
    }

    void signInRefusedByTheVersionGate_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("password") << "login";
        QTest::newRow("code") << "loginPhone";
        QTest::newRow("registration") << "register";
        QTest::newRow("password reset") << "resetPassword";
    }

    void signInRefusedByTheVersionGate()
    {
        QFETCH(QString, operation);
        dev::ServiceOptions options;
        // The gate closes when the service asks for a newer version than the application has.
        // 1.6.0 closes it here, whereas 1.5.0 opens it in noProbeWhileTheGateIsClosed.
        options.minimumVersion = "1.6.0";
        dev::testing::RunningService running(std::move(options));
        AppState state(std::make_shared<MemoryPreferenceStore>(PreferenceValues{{QStringLiteral("zh"), false}}),
                       std::make_shared<MemorySecretStore>(), qs(running.service().baseUrl()));
        await(state.restore());
        // The values must pass the input checks, because those answer before the version is asked
        // for. A reset reads phone, code and password; registration reads all four of the other
        // list, and the two sign-ins read its first two.
        const QStringList args = operation == QLatin1String("resetPassword")
                                     ? words({"13800000001", "123456", "secret1"})
                                     : words({"13800000001", "123456", "Ann", "secret1"});
        const std::optional<QString> result = await(run(state, operation, args, QVariant(1), QVariant()));
        QCOMPARE(result, std::optional(QStringLiteral("Check the supported version and update the app")));
        QCOMPARE(state.versionStatus(), VersionStatus::upgradeRequired);
        QVERIFY(!state.signedIn());
        // The gate must stop the operation before its own request is sent, so no POST may be
        // recorded.
        QVERIFY(running.service().recorder().matching("POST", "").empty());
    }

    void signInFailures_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QString>("message"); // empty: any text
        QTest::newRow("refused") << jsonReply(401, {{"detail", "账号或密码错误"}}) << "账号或密码错误";
        // Status 200 is not enough: an answer without an access token counts as a failed sign-in.
        QTest::newRow("answer without a token") << jsonReply(200, {{"user", alice}}) << "";
        // The organization id is the string "1" where an integer is expected, and that fails the
        // sign-in as a whole instead of being skipped.
        QTest::newRow("organization id not an integer") << signInReply({{"id", 42}, {"organization_id", "1"}}) << "";
        QTest::newRow("connection reset") << ScriptedReply::reset() << "";
    }

    // A failed sign-in leaves the session as it was and gives a text to show.
    void signInFailures()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QString, message);
        // The stored name "kept" differs from the typed "alice", so a failed sign-in that had
        // already written its name or queue key would be noticed below.
        StateHarness h(PreferenceValues{{QStringLiteral("username"), QStringLiteral("kept")}});
        h.restore();
        h.service.route(passwordPath, reply);
        const std::optional<QString> result = await(h.state->login(QStringLiteral("alice"), QStringLiteral("pw")));
        QVERIFY(result && !result->isEmpty());
        if (!message.isEmpty()) QCOMPARE(*result, message);
        QVERIFY(!h.state->signedIn());
        QVERIFY(!h.state->api());
        QCOMPARE(h.state->username(), QStringLiteral("kept"));
        QCOMPARE(h.state->queueAccount(), QStringLiteral("account:kept"));
        QVERIFY(h.state->token().isEmpty());
    }

    // The rows fall into three groups. A valid user signs in. A 401 or 403 means the service
    // refused the token, so it is dropped. Any other failure says nothing certain about the token,
    // so it is kept with a notice asking for a retry.
    void sessionProbe_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("notice");
        QTest::newRow("accepted") << jsonReply(200, alice) << true << "tok"
                                  << "";
        QTest::newRow("401") << jsonReply(401, {{"detail", "expired"}}) << false << "" << expiredNotice;
        QTest::newRow("403") << jsonReply(403, {{"detail", "forbidden"}}) << false << "" << expiredNotice;
        QTest::newRow("500") << jsonReply(500, {{"detail", "down"}}) << false << "tok" << unreachableNotice;
        QTest::newRow("connection reset") << ScriptedReply::reset() << false << "tok" << unreachableNotice;
        // A boolean is not accepted as an organization id. The answer has status 200 but cannot be
        // used, so it is treated like an unreachable service and the token stays.
        QTest::newRow("user of the wrong shape")
            << jsonReply(200, {{"id", 42}, {"organization_id", true}}) << false << "tok" << unreachableNotice;
        // Takes the probe's whole 8-second limit.
        QTest::newRow("time-out") << ScriptedReply::silent() << false << "tok" << unreachableNotice;
    }

    void sessionProbe()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, signedIn);
        QFETCH(QString, token);
        QFETCH(QString, notice);
        StateHarness h(
            PreferenceValues{{QStringLiteral("zh"), false}, {QStringLiteral("username"), QStringLiteral("alice")}});
        // The token and the reply must both be in place before restore(), which starts the probe
        // itself.
        h.keepToken(QStringLiteral("tok"));
        h.service.route(mePath, reply);
        h.restore();

        const QList<RecordedRequest> probes = h.service.requestsTo(mePath);
        // Qt's network layer itself resends once when a reused connection is reset.
        QVERIFY(!probes.isEmpty());
        QCOMPARE(probes.at(0).header("Authorization"), std::optional<QByteArray>("Bearer tok"));
        QCOMPARE(h.state->signedIn(), signedIn);
        QCOMPARE(bool(h.state->api()), signedIn);
        QCOMPARE(h.state->token(), token);
        // An absent notice is read as an empty text, which is how the accepted row states that
        // none is expected.
        QCOMPARE(h.state->sessionNotice().value_or(QString()), notice);
        // The secret store must agree with the state: after a 401 the token is gone from both,
        // after a 500 it is still in both.
        QCOMPARE(h.secrets->entries.value(QStringLiteral("token")), token);
        QCOMPARE(h.state->username(), QStringLiteral("alice"));
        // Success moves the queue from the name key to the id key. On failure the user is not
        // confirmed, so the key built from the stored name remains.
        QCOMPARE(h.state->queueAccount(), signedIn ? QStringLiteral("user:42") : QStringLiteral("account:alice"));
    }

    // A probe is not tried while the gate is closed; the token waits for a later retry.
    void noProbeWhileTheGateIsClosed()
    {
        StateHarness h;
        h.keepToken(QStringLiteral("tok"));
        // Must be set before restore(), which checks the version and then decides whether to
        // probe.
        h.service.setVersion("9.0.0");
        h.restore();
        QCOMPARE(h.service.countOf(mePath), 0);
        QCOMPARE(h.state->token(), QStringLiteral("tok"));
        // Nothing was tried, so there is neither an expired nor an unreachable session to report.
        QVERIFY(!h.state->sessionNotice());

        // Back in the foreground after the service lowered its minimum: the session comes up.
        h.service.setVersion("1.5.0");
        h.service.routeJson(mePath, 200, alice);
        // Checking the version again is enough to bring the session up: once the gate opens, the
        // kept token is probed without a separate retrySession() call.
        await(h.state->retryVersion());
        QVERIFY(h.state->signedIn());
        QCOMPARE(h.service.countOf(mePath), 1);
    }

    void retryReconnectsAKeptSession()
    {
        StateHarness h(PreferenceValues{{QStringLiteral("zh"), false}});
        h.keepToken(QStringLiteral("tok"));
        // A 503 leaves the token in place and raises the notice, which is the state that
        // retrySession() is meant to recover from.
        h.service.routeJson(mePath, 503, {{"detail", "down"}});
        h.restore();
        QCOMPARE(h.state->sessionNotice(), std::optional(unreachableNotice));

        h.service.routeJson(mePath, 200, alice);
        // Created after the restore, so the signals counted below come from the retry.
        QSignalSpy changed(h.state.get(), &AppState::changed);
        await(h.state->retrySession());
        QVERIFY(h.state->signedIn());
        QVERIFY(!h.state->sessionNotice());
        QCOMPARE(h.state->displayName(), QStringLiteral("Alice"));
        QVERIFY(changed.count() > 0);
    }

    // The sign-in would succeed, but the user signs out before the answer arrives. The late token
    // must not bring the session back.
    void signInOvertakenBySignOut()
    {
        StateHarness h(PreferenceValues{{QStringLiteral("zh"), false}});
        h.restore();
        h.service.route(passwordPath, signInReply(alice));
        // Holding the reply keeps login() suspended at its request until release() is called.
        h.service.hold(passwordPath);
        QCoro::Task<std::optional<QString>> signingIn = h.state->login(QStringLiteral("alice"), QStringLiteral("pw"));
        // Runs the event loop until the request has reached the service. Signing out earlier would
        // test a sign-in that had not yet been sent.
        QTRY_VERIFY(h.service.isWaiting(passwordPath));
        await(h.state->logout());
        h.service.release(passwordPath);
        // The caller is told that the sign-in did not take effect, even though the service
        // accepted it. The task is moved because await takes it over.
        QCOMPARE(await(std::move(signingIn)), std::optional(QStringLiteral("Service changed. Sign in again.")));
        QVERIFY(!h.state->signedIn());
        QVERIFY(h.state->token().isEmpty());
        QCOMPARE(h.state->queueAccount(), QString());
    }

    // The same race for the probe that restore() starts: the answer confirms a user who has signed
    // out in the meantime.
    void probeOvertakenBySignOut()
    {
        StateHarness h(PreferenceValues{{QStringLiteral("username"), QStringLiteral("alice")}});
        h.keepToken(QStringLiteral("tok"));
        h.service.routeJson(mePath, 200, alice);
        h.service.hold(mePath);
        // Not awaited here, because restore() cannot finish while the probe's reply is held.
        QCoro::Task<void> restoring = h.state->restore();
        QTRY_VERIFY(h.service.isWaiting(mePath));
        await(h.state->logout());
        h.service.release(mePath);
        await(std::move(restoring));
        QVERIFY(!h.state->signedIn());
        QVERIFY(h.state->token().isEmpty());
        QVERIFY(h.state->username().isEmpty());
        // An abandoned probe is neither an expired nor an unreachable session, so it must not
        // leave a notice behind.
        QVERIFY(!h.state->sessionNotice());
        QVERIFY(!h.secrets->entries.contains(QStringLiteral("token")));
    }

    // Here the account signs out while its new name is being saved; the name in the late answer
    // must not appear in the signed-out state.
    void profileUpdateOvertakenBySignOut()
    {
        StateHarness h(PreferenceValues{{QStringLiteral("zh"), false}});
        signIn(h);
        h.service.routeJson(profilePath, 200, {{"display_name", "Late"}});
        h.service.hold(profilePath);
        QCoro::Task<std::optional<QString>> saving = h.state->updateProfile(QStringLiteral("Late"));
        QTRY_VERIFY(h.service.isWaiting(profilePath));
        await(h.state->logout());
        h.service.release(profilePath);
        // The text differs from the overtaken sign-in's, as the user has an editor open rather
        // than a sign-in form.
        QCOMPARE(await(std::move(saving)), std::optional(QStringLiteral("Account changed. Reopen the editor.")));
        QVERIFY(h.state->displayName().isEmpty());
    }

    void updateProfile_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QString>("message"); // empty: saved
        QTest::newRow("saved") << jsonReply(200, {{"id", 42}, {"username", "alice"}, {"display_name", "New Name"}})
                               << "";
        // A 404 is taken to mean that the service does not know this path, so its own "Not Found"
        // is replaced by a clearer text. A 400 keeps the service's text, and a reset connection
        // has none to show.
        QTest::newRow("service without profiles") << jsonReply(404, {{"detail", "Not Found"}})
                                                  << "This service needs an update before profiles can be edited.";
        QTest::newRow("refused") << jsonReply(400, {{"detail", "名字不可用"}}) << "名字不可用";
        QTest::newRow("connection reset")
            << ScriptedReply::reset() << "Unable to save. Check your connection and retry.";
    }

    void updateProfile()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QString, message);
        StateHarness h(PreferenceValues{{QStringLiteral("zh"), false}});
        signIn(h);
        h.service.route(profilePath, reply);
        const std::optional<QString> result = await(h.state->updateProfile(QStringLiteral("  New Name ")));
        QCOMPARE(result.value_or(QString()), message);

        const QList<RecordedRequest> calls = h.service.requestsTo(profilePath);
        QVERIFY(!calls.isEmpty());
        QCOMPARE(calls.at(0).method, QByteArray("PATCH"));
        QCOMPARE(calls.at(0).header("Authorization"), std::optional<QByteArray>("Bearer tok-1"));
        // Typed as "  New Name ", sent without the outer spaces, and as the single field of the
        // body.
        QCOMPARE(bodyOf(calls.at(0)), QStringLiteral(R"({"display_name":"New Name"})"));
        // The shown name follows the service's answer: on any failure it goes back to, or stays
        // at, the name from the sign-in.
        const QString shown = message.isEmpty() ? QStringLiteral("New Name") : QStringLiteral("Alice");
        QCOMPARE(h.state->displayName(), shown);
        // The name is also stored under "operator", and the two must not drift apart when a change
        // is refused.
        QCOMPARE(stringAt(h.prefs->stored, QStringLiteral("operator")), shown);
        QVERIFY(h.state->signedIn());
    }

    // The service answers in Chinese. Three known texts are replaced in the English interface, an
    // unknown one is shown as it came, and the Chinese interface replaces none.
    void registrationMessages_data()
    {
        QTest::addColumn<bool>("zh");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("shown");
        QTest::newRow("organization gone") << false << "所属组织不存在"
                                           << "This organization no longer exists. Refresh the list.";
        QTest::newRow("organization exists") << false << "组织名称已存在，请从列表选择"
                                             << "This organization already exists. Select it from the list.";
        QTest::newRow("phone or organization exists")
            << false << "手机号或组织名称已存在，请刷新后重试"
            << "The phone or organization name already exists. Refresh and retry.";
        QTest::newRow("other message") << false << "验证码错误"
                                       << "验证码错误";
        QTest::newRow("Chinese unchanged") << true << "所属组织不存在"
                                           << "所属组织不存在";
    }

    void registrationMessages()
    {
        QFETCH(bool, zh);
        QFETCH(QString, service);
        QFETCH(QString, shown);
        StateHarness h(PreferenceValues{{QStringLiteral("zh"), zh}});
        h.restore();
        // Each row uses the same status 409, so the choice of message must depend on the text and
        // not on the status.
        h.service.route(registerPath, jsonReply(409, {{"detail", service.toStdString()}}));
        // No organization id but a new name: one of the two is given, so the input checks pass and
        // the service's answer decides.
        QCOMPARE(
            await(h.state->registerAccount(QStringLiteral("13800000009"), QStringLiteral("1234"), QStringLiteral("Ann"),
                                           QStringLiteral("secret1"), std::nullopt, QStringLiteral("New"))),
            std::optional(shown));
    }

    // Each row signs in with what was typed and a user object, then lists what each display makes
    // of them. Missing fields fall back in turn: user name, then phone or typed name, and the
    // display name falls back to the user name.
    void accountFieldsAndDisplays_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("user"); // the service's user object
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("accountDisplay");
        QTest::addColumn<QString>("phoneDisplay");
        QTest::addColumn<QString>("signedInLabel");
        QTest::addColumn<bool>("collector");

        // The phone is the account name here, so username() gives it in full while the displays
        // mask it: 13812345678 becomes 138****5678. Name and account are the same, so the label
        // shows one part instead of two.
        QTest::newRow("phone stands in for the user name")
            << "13812345678"
            << R"({"id":1,"username":"","phone":"13812345678","role":"collector"})"
            << "13812345678"
            << "13812345678"
            << "138****5678"
            << "138****5678"
            << "138****5678" << true;
        // The display name and account differ, so the label joins them. org_admin counts as a
        // collector.
        QTest::newRow("names differ") << "alice"
                                      << R"({"id":2,"username":"alice","display_name":"Alice","role":"org_admin"})"
                                      << "alice"
                                      << "Alice"
                                      << "alice"
                                      << ""
                                      << "Alice · alice" << true;
        // displayName() returns the name untouched, but the label masks it because it looks like a
        // phone number. The role viewer does not count as a collector.
        QTest::newRow("display name a phone number")
            << "bob"
            << R"({"id":3,"username":"bob","display_name":"13812345678","role":"viewer"})"
            << "bob"
            << "13812345678"
            << "bob"
            << ""
            << "138****5678 · bob" << false;
        // An empty user object is still a valid sign-in; everything then rests on the typed name,
        // and without a role the user is not a collector.
        QTest::newRow("nothing but what was typed") << "carol"
                                                    << R"({})"
                                                    << "carol"
                                                    << "carol"
                                                    << "carol"
                                                    << ""
                                                    << "carol" << false;
        QTest::newRow("roles recognised: admin") << "dan"
                                                 << R"({"username":"dan","role":"admin"})"
                                                 << "dan"
                                                 << "dan"
                                                 << "dan"
                                                 << ""
                                                 << "dan" << true;
        // The spaces are removed first, giving +442079460958; then the four digits before the last
        // four become stars, as in the first row. The account has a name of its own, so the phone
        // does not affect the other displays.
        QTest::newRow("roles recognised: system admin")
            << "eve"
            << R"({"username":"eve","role":"system_admin","phone":"+44 20 7946 0958"})"
            << "eve"
            << "eve"
            << "eve"
            << "+4420****0958"
            << "eve" << true;
    }

    void accountFieldsAndDisplays()
    {
        QFETCH(QString, typed);
        QFETCH(QString, user);
        StateHarness h;
        h.restore();
        h.service.route(passwordPath, signInReply(Json::parse(user.toStdString())));
        QCOMPARE(await(h.state->login(typed, QStringLiteral("pw"))), std::nullopt);

        QFETCH(QString, username);
        QFETCH(QString, displayName);
        QFETCH(QString, accountDisplay);
        QFETCH(QString, phoneDisplay);
        QFETCH(QString, signedInLabel);
        QFETCH(bool, collector);
        const AppState &s = *h.state;
        QCOMPARE(s.username(), username);
        QCOMPARE(s.displayName(), displayName);
        QCOMPARE(s.accountDisplay(), accountDisplay);
        QCOMPARE(s.phoneDisplay(), phoneDisplay);
        QCOMPARE(s.signedInLabel(), signedInLabel);
        QCOMPARE(s.isCollector(), collector);
    }

    void queueOfEarlierVersionMovesToTheUser_data()
    {
        QTest::addColumn<QString>("queueAccount"); // "-": not stored
        QTest::addColumn<QStringList>("active");
        QTest::addColumn<QStringList>("saved"); // "account key=ids"
        QTest::addColumn<QStringList>("after");

        // Without a stored queue account, the active queue is taken to belong to the stored user
        // name, account:alice. Signing in as id 42 renames it, and the job order j2, j1 stays.
        QTest::newRow("active legacy queue becomes the user's")
            << "-" << words({"j2", "j1"}) << QStringList{} << words({"*user:42=j2,j1"});
        // Here the queue account is stored as an empty text, so n1 belongs to no account. The
        // saved alice queue becomes active, and n1 is archived under the empty key, which prints
        // as "=n1".
        QTest::newRow("saved legacy queue becomes the user's")
            << "" << words({"n1"}) << words({"account:alice=j1"}) << words({"*user:42=j1", "=n1"});
        // The queue already filed under user:42 wins, and j1 is saved under account:alice instead
        // of being mixed in.
        QTest::newRow("an existing user queue stays apart")
            << "-" << words({"j1"}) << words({"user:42=u1"}) << words({"*user:42=u1", "account:alice=j1"});
    }

    void queueOfEarlierVersionMovesToTheUser()
    {
        QFETCH(QString, queueAccount);
        QFETCH(QStringList, active);
        QFETCH(QStringList, saved);
        QFETCH(QStringList, after);
        StateHarness h(PreferenceValues{{QStringLiteral("username"), QStringLiteral("alice")},
                                        {QStringLiteral("jobs"), jobsText(active)}});
        if (queueAccount != QLatin1String("-"))
            h.prefs->stored.insert_or_assign(QStringLiteral("queue_account"), queueAccount);
        // The keys contain the fake service's address, which is known once the harness exists.
        // That is why this preference is added afterwards, but still before signIn restores the
        // state.
        Json savedQueues = Json::object();
        for (const QString &line : saved) {
            // "account:alice=j1" splits at the first "=": the part before it is the account, the
            // part after it the comma-separated ids.
            const QString account = line.section(u'=', 0, 0);
            savedQueues[Json::array({h.service.address().toStdString(), account.toStdString()}).dump()] =
                Json::parse(jobsText(line.section(u'=', 1).split(u',')).toStdString());
        }
        h.prefs->stored.insert_or_assign(QStringLiteral("saved_queues"), text(savedQueues));
        signIn(h);
        QCOMPARE(queuesOf(*h.state), after);
    }

    void signOut()
    {
        // The job is stored without a queue account, so it starts under account:alice and moves to
        // user:42 when the user signs in.
        StateHarness h(PreferenceValues{{QStringLiteral("username"), QStringLiteral("alice")},
                                        {QStringLiteral("jobs"), jobsText({QStringLiteral("1")})}});
        signIn(h);
        // The pointer is shared with the queue, so changing the status through it changes the
        // queue's own job.
        const JobPtr running = h.queue().job(QStringLiteral("1"));
        running->status = JobStatusUi::uploading;
        h.queue().markRunning(running->id, true);

        // Not while a transfer runs.
        const int generation = h.state->sessionGeneration();
        await(h.state->logout());
        QVERIFY(h.state->signedIn());
        // An unchanged generation shows that the refused sign-out did not begin a new session, so
        // work tied to the current one stays valid.
        QCOMPARE(h.state->sessionGeneration(), generation);

        // Both signs of a transfer are cleared, the job's status and the queue's running mark, so
        // that the next sign-out goes through.
        running->status = JobStatusUi::paused;
        h.queue().markRunning(running->id, false);
        // Taken before signing out, because the state lets go of its client then. Code that still
        // holds the old pointer must find it closed.
        const std::shared_ptr<const OndrelApi> client = h.state->api();
        await(h.state->logout());
        QVERIFY(!h.state->signedIn());
        QVERIFY(!h.state->api());
        QVERIFY(client->isClosed());
        QVERIFY(h.state->token().isEmpty());
        QVERIFY(h.state->username().isEmpty());
        QVERIFY(h.state->displayName().isEmpty());
        QVERIFY(h.state->phone().isEmpty());
        QVERIFY(h.state->role().isEmpty());
        QVERIFY(h.state->organizationName().isEmpty());
        QVERIFY(!h.secrets->entries.contains(QStringLiteral("token")));
        // The queue stays with the account that signed out.
        QCOMPARE(queuesOf(*h.state), QStringList{QStringLiteral("*user:42=1")});
    }
};

} // namespace ondrel

// Lets a shared test program run this class and use qExec's result, which is zero when no test
// failed.
int runSessionTest(int argc, char **argv)
{
    ondrel::SessionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_session.moc"
