/*
 * Checks accounts and sessions over real HTTP: password and one-time-code sign-in, registration,
 * password reset, bearer tokens, the profile name and the minimum uploader version. Each test
 * starts its own RunningService, so burnt codes, new accounts and expired tokens never reach
 * another test or row. QtTest calls a slot once for each row that its _data partner adds. The
 * expectations lean on the demo seed, such as the account "collector" with phone 13800000001.
 */
#include "service_fixture.h"
#include "test_support.h"

#include <QTest>

#include <stdexcept>

using namespace ondrel::dev;
using namespace ondrel::dev::testing;

namespace {

// Takes the code from the "dev_code" member of the reply, so no message has to be delivered. The
// purpose must match the endpoint that will consume the code.
std::string requestCode(const HttpClient &c, const std::string &phone, const std::string &purpose)
{
    const HttpResult r = c.post("/api/auth/otp", Json{{"phone", phone}, {"purpose", purpose}});
    if (r.status != 200) throw std::runtime_error("code request failed: " + r.body);
    return r.json()["dev_code"].get<std::string>();
}

} // namespace

// A failed QCOMPARE or QVERIFY returns from the slot at once; the service is a local there, so its
// destructor still stops it.
class TestAuth final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One sign-in field accepts both user name and phone. The trailing blank in the wrong password
    // shows that passwords are not trimmed, and an unknown account gets the same 401 as a wrong
    // password. An empty password is refused as invalid input, 422, before it counts as a failed
    // sign-in.
    void passwordSignIn_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::newRow("user name") << QStringLiteral("collector") << QStringLiteral("ondrel-demo") << 200;
        QTest::newRow("phone") << QStringLiteral("13800000003") << QStringLiteral("ondrel-demo") << 200;
        QTest::newRow("wrong password") << QStringLiteral("collector") << QStringLiteral("ondrel-demo ") << 401;
        QTest::newRow("unknown account") << QStringLiteral("nobody") << QStringLiteral("ondrel-demo") << 401;
        QTest::newRow("empty password") << QStringLiteral("collector") << QString() << 422;
    }

    void passwordSignIn()
    {
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(int, status);
        RunningService s;
        const HttpResult r = s.client().post("/api/auth/login/password", Json{{"username", account.toStdString()},
                                                                              {"password", password.toStdString()}});
        QCOMPARE(r.status, status);
        // Refused rows end here, as their reply has no token to try.
        if (status != 200) return;
        const Json reply = r.json();
        QVERIFY(reply["access_token"].is_string());
        QVERIFY(reply["user"]["id"].is_number_integer());
        QVERIFY(reply["user"]["organization_id"].is_number_integer());

        // A token string alone proves little, so it is used on a fresh client and must lead back
        // to the same user.
        HttpClient me = s.client();
        me.setToken(reply["access_token"].get<std::string>());
        QCOMPARE(q(me.get("/api/auth/me").json()["username"].get<std::string>()),
                 q(reply["user"]["username"].get<std::string>()));
    }

    void oneTimeCodeSignsInOnce()
    {
        RunningService s;
        const HttpClient c = s.client();
        const std::string code = requestCode(c, "13800000001", "login");
        QCOMPARE(code.size(), std::size_t(6));
        // The guess has to differ from the real code, which might itself be 000000.
        const std::string wrong = code == "000000" ? "111111" : "000000";
        // Comes before the right code, which shows that a single miss does not use the code up.
        QCOMPARE(c.post("/api/auth/login", Json{{"phone", "13800000001"}, {"code", wrong}}).status, 400);
        const HttpResult ok = c.post("/api/auth/login", Json{{"phone", "13800000001"}, {"code", code}});
        QCOMPARE(ok.status, 200);
        QCOMPARE(q(ok.json()["user"]["username"].get<std::string>()), QStringLiteral("collector"));
        // Codes are single use, and a code for one purpose does not serve another.
        QCOMPARE(c.post("/api/auth/login", Json{{"phone", "13800000001"}, {"code", code}}).status, 400);
        const std::string resetCode = requestCode(c, "13800000001", "reset");
        QCOMPARE(c.post("/api/auth/login", Json{{"phone", "13800000001"}, {"code", resetCode}}).status, 400);
    }

    void repeatedWrongCodesBurnTheCode_data()
    {
        QTest::addColumn<int>("wrongTries");
        QTest::addColumn<int>("status"); // of the right code afterwards
        // Five wrong tries burn a code; four still leave it usable.
        QTest::newRow("one short of the limit") << 4 << 200;
        QTest::newRow("at the limit") << 5 << 400;
    }

    // Each wrong try must give the same status and message, the fifth included, so the replies
    // don't reveal when the code is burnt. Only the right code sent afterwards tells the two rows
    // apart: 200 after four misses, 400 after five.
    void repeatedWrongCodesBurnTheCode()
    {
        QFETCH(int, wrongTries);
        QFETCH(int, status);
        RunningService s;
        const HttpClient c = s.client();
        const std::string code = requestCode(c, "13800000001", "login");
        const std::string wrong = code == "000000" ? "111111" : "000000";
        for (int i = 0; i < wrongTries; ++i) {
            const HttpResult r = c.post("/api/auth/login", Json{{"phone", "13800000001"}, {"code", wrong}});
            QCOMPARE(r.status, 400);
            QCOMPARE(q(r.detailText()), QStringLiteral("验证码错误或已过期"));
        }
        QCOMPARE(c.post("/api/auth/login", Json{{"phone", "13800000001"}, {"code", code}}).status, status);
    }

    // The organization column is JSON text merged into the request, so a row can give an id, a
    // name, both or neither. Rows that should fail are otherwise valid, which ties the expected
    // message to the one thing they vary.
    void registration_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("organization"); // JSON members added to the body
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QString good = QStringLiteral("secret1");
        QTest::newRow("existing organization")
            << QStringLiteral("13900000001") << QStringLiteral(R"({"organization_id":2})") << good << 200 << QString();
        QTest::newRow("new organization")
            << QStringLiteral("13900000002") << QStringLiteral(R"({"organization_name":"新的组织"})") << good << 200
            << QString();
        // This row and the next straddle the upper limit: 72 characters pass, 73 do not.
        QTest::newRow("72-character password")
            << QStringLiteral("13900000003") << QStringLiteral(R"({"organization_id":1})")
            << QString(72, QLatin1Char('p')) << 200 << QString();
        QTest::newRow("73-character password")
            << QStringLiteral("13900000004") << QStringLiteral(R"({"organization_id":1})")
            << QString(73, QLatin1Char('p')) << 422 << QStringLiteral("密码须为 6–72 位");
        QTest::newRow("unknown organization")
            << QStringLiteral("13900000005") << QStringLiteral(R"({"organization_id":99})") << good << 400
            << QStringLiteral("所属组织不存在");
        // Gets the same status and message as an unknown id, so the reply does not tell a closed
        // organization from a missing one.
        QTest::newRow("closed organization")
            << QStringLiteral("13900000006") << QStringLiteral(R"({"organization_id":3})") << good << 400
            << QStringLiteral("所属组织不存在");
        QTest::newRow("organization name taken")
            << QStringLiteral("13900000007") << QStringLiteral(R"({"organization_name":"演示采集组织"})") << good << 409
            << QStringLiteral("组织名称已存在，请从列表选择");
        // requestCode() throws on anything but 200, so asking for a code with a taken phone has to
        // succeed; the conflict shows up only at registration.
        QTest::newRow("phone taken") << QStringLiteral("13800000002") << QStringLiteral(R"({"organization_id":1})")
                                     << good << 409 << QStringLiteral("手机号或组织名称已存在，请刷新后重试");
        QTest::newRow("both organization forms")
            << QStringLiteral("13900000008") << QStringLiteral(R"({"organization_id":1,"organization_name":"x"})")
            << good << 422 << QStringLiteral("请选择所在组织，或填写新组织名称（1～80字符）");
        QTest::newRow("no organization") << QStringLiteral("13900000009") << QStringLiteral("{}") << good << 422
                                         << QStringLiteral("请选择所在组织，或填写新组织名称（1～80字符）");
    }

    void registration()
    {
        QFETCH(QString, phone);
        QFETCH(QString, organization);
        QFETCH(QString, password);
        QFETCH(int, status);
        QFETCH(QString, message);
        RunningService s;
        const HttpClient c = s.client();
        const std::string number = phone.toStdString();
        // Every row asks for a real code first, so that a refusal can't come from a missing or
        // wrong one.
        Json body{{"phone", number},
                  {"code", requestCode(c, number, "register")},
                  {"display_name", "新采集员"},
                  {"password", password.toStdString()}};
        const Json extra = Json::parse(organization.toStdString());
        // Adds the row's members at the top level of the body, beside phone and code; "{}" adds
        // none.
        for (const auto &[key, value] : extra.items())
            body[key] = value;
        const HttpResult r = c.post("/api/auth/register", body);
        QCOMPARE(r.status, status);
        if (status != 200) {
            QCOMPARE(q(r.detailText()), message);
            return;
        }
        const Json user = r.json()["user"];
        QCOMPARE(q(user["phone"].get<std::string>()), phone);
        // The request names no role, so this is what the service assigns by itself.
        QCOMPARE(q(user["role"].get<std::string>()), QStringLiteral("collector"));
        // The new account signs in with its password, by phone.
        QCOMPARE(
            c.post("/api/auth/login/password", Json{{"username", number}, {"password", password.toStdString()}}).status,
            200);
        const Json orgs = c.get("/api/auth/organizations").json();
        // Matches by name because the row may have created the organization; its id is not known
        // beforehand. The list is read without a token, as a person who has yet to register would
        // need it.
        bool listed = false;
        for (const Json &org : orgs)
            listed = listed || org["name"] == user["organization_name"];
        QVERIFY(listed);
    }

    // `old` signs in before the reset and keeps its token, which makes it the session that has to
    // end.
    void passwordResetEndsOldSessions()
    {
        RunningService s;
        const HttpClient old = s.signedIn("collector");
        const HttpClient c = s.client();
        // Five characters are one short of the minimum of six, so the reset is refused with 422
        // even though the code is right.
        QCOMPARE(c.post("/api/auth/password/reset", Json{{"phone", "13800000001"},
                                                         {"code", requestCode(c, "13800000001", "reset")},
                                                         {"password", "12345"}})
                     .status,
                 422);
        // Asks for a new code, so the step does not depend on whether the refused attempt used up
        // the earlier one.
        const HttpResult reset =
            c.post("/api/auth/password/reset", Json{{"phone", "13800000001"},
                                                    {"code", requestCode(c, "13800000001", "reset")},
                                                    {"password", "new-secret"}});
        QCOMPARE(reset.status, 200);
        QVERIFY(reset.json()["access_token"].is_string());
        // The token issued before the reset no longer works, and below the old password fails
        // while the new one signs in.
        QCOMPARE(old.get("/api/auth/me").status, 401);
        QCOMPARE(c.post("/api/auth/login/password", Json{{"username", "collector"}, {"password", demoPassword}}).status,
                 401);
        QCOMPARE(c.post("/api/auth/login/password", Json{{"username", "collector"}, {"password", "new-secret"}}).status,
                 200);
    }

    // An empty cell stands for a request without the header. Missing, unknown and wrongly schemed
    // credentials must all end in the same 401.
    void bearerTokens_data()
    {
        QTest::addColumn<QString>("authorization");
        QTest::addColumn<int>("status");
        QTest::newRow("none") << QString() << 401;
        QTest::newRow("unknown token") << QStringLiteral("Bearer not-a-token") << 401;
        QTest::newRow("other scheme") << QStringLiteral("Basic Y29sbGVjdG9yOm9uZHJlbC1kZW1v") << 401;
    }

    void bearerTokens()
    {
        QFETCH(QString, authorization);
        QFETCH(int, status);
        RunningService s;
        std::map<std::string, std::string> headers;
        if (!authorization.isEmpty()) headers["Authorization"] = authorization.toStdString();
        // client() has no token, so request() adds no Authorization of its own and the row's value
        // is all the service sees.
        const HttpResult r = s.client().request("GET", "/api/auth/me", {}, headers);
        QCOMPARE(r.status, status);
        QCOMPARE(q(r.detailText()), QStringLiteral("登录已失效，请重新登录"));
    }

    void expiredTokensAreRefused()
    {
        RunningService s;
        const HttpClient c = s.signedIn("admin");
        // The baseline: without a success first, the 401 answers below could come from a token
        // that never worked.
        QCOMPARE(c.get("/api/collect/labels").status, 200);
        // Reaches into the service in this process, which spares the test from waiting for a token
        // to run out.
        s.service().accounts().expireAllTokens();
        QCOMPARE(c.get("/api/auth/me").status, 401);
        QCOMPARE(c.get("/api/collect/labels").status, 401);
    }

    // The 64 and 65 rows straddle the limit. The repeated character takes three bytes in UTF-8, so
    // 64 of them make 192 bytes and still pass: the limit counts characters, not bytes. Three
    // blanks are refused because trimming leaves nothing.
    void profileUpdate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::newRow("trimmed") << QStringLiteral("  新名字  ") << 200;
        QTest::newRow("64 characters") << QString(64, QChar(0x540D)) << 200;
        QTest::newRow("65 characters") << QString(65, QChar(0x540D)) << 422;
        QTest::newRow("blank") << QStringLiteral("   ") << 422;
    }

    void profileUpdate()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        RunningService s;
        const HttpClient c = s.signedIn("collector");
        const HttpResult r = c.patch("/api/auth/profile", Json{{"display_name", name.toStdString()}});
        QCOMPARE(r.status, status);
        // Reads the name back through a second request, so an accepted change must have been
        // stored, and trimmed. After a refusal the seeded name must still be there.
        const QString shown = q(c.get("/api/auth/me").json()["display_name"].get<std::string>());
        QCOMPARE(shown, status == 200 ? name.trimmed() : QStringLiteral("演示采集员"));
    }

    // The version given at start is served first; a change through the service object then shows
    // in the next reply, with no restart and the same client.
    void minimumVersionChangesAtRunTime()
    {
        ServiceOptions options;
        options.minimumVersion = "1.4.0";
        RunningService s(options);
        const HttpClient c = s.client();
        QCOMPARE(q(c.get("/api/auth/uploader-version").json()["minimum_version"].get<std::string>()),
                 QStringLiteral("1.4.0"));
        s.service().setMinimumVersion("2.0.1");
        QCOMPARE(q(c.get("/api/auth/uploader-version").json()["minimum_version"].get<std::string>()),
                 QStringLiteral("2.0.1"));
        // Two components or a non-numeric one are rejected with an exception in the calling code,
        // not with an HTTP status.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, s.service().setMinimumVersion("2.0"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, s.service().setMinimumVersion("2.0.x"));
    }
};

#include "test_auth.moc"

// TestAuth is defined only in this source file, so a runner gets it through this factory as a
// plain QObject that it owns.
std::unique_ptr<QObject> makeAuthTests()
{
    return std::make_unique<TestAuth>();
}
