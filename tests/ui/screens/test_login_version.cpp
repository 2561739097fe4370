// The login screen, the registration organization picker and the version screen against the development service.
#include "screen_fixture.h"
#include "ui/components/organization_picker.h"
#include "ui/pages/login_page.h"
#include "ui/pages/version_required_page.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace ondrel;
using namespace ondrel::testing;

// Lets a LoginMode travel inside a QVariant, which the mode column of mismatchedConfirmation needs
// for addColumn and QFETCH. The macro has to stand outside any namespace and before the first such
// use, hence its place above the helpers.
Q_DECLARE_METATYPE(ondrel::LoginMode)

namespace {

const QString demoPassword = QString::fromLatin1(dev::testing::demoPassword);
const QString newPhone = QStringLiteral("13900000077");

// The search goes down through all descendants and matches both the type and the object name. It
// finds hidden widgets too, so tests can ask whether a field is visible rather than whether it
// exists. A missing name ends the whole run through qFatal, so callers use the result without a
// null check.
template <typename T> T *child(const QWidget &parent, const char *name)
{
    T *found = parent.findChild<T *>(QString::fromLatin1(name));
    if (!found) qFatal("no child named %s", name);
    return found;
}

QLineEdit *edit(const QWidget &page, const char *name)
{
    return child<QLineEdit>(page, name);
}

QPushButton *button(const QWidget &page, const char *name)
{
    return child<QPushButton>(page, name);
}

// Counts what the recorder holds at the moment of the call and does not wait. A request started by
// a click is therefore counted only after a QTRY check has seen its effect.
std::size_t countOf(ScreenFixture &fx, const char *method, const char *pathSuffix)
{
    return fx.service().recorder().matching(method, pathSuffix).size();
}

// Gives the body of the last matching request as parsed JSON, or a JSON null if there was none.
// Calling value() on that null throws, so a request that was never made ends the test with an
// exception instead of a failed comparison. A body that is not valid JSON throws as well.
nlohmann::json lastBody(ScreenFixture &fx, const char *method, const char *pathSuffix)
{
    const auto requests = fx.service().recorder().matching(method, pathSuffix);
    if (requests.empty()) return nullptr;
    return nlohmann::json::parse(requests.back().body);
}

// A second run on the fixture's profile after a sign-in, so the session is only a kept token when it starts.
struct RestartedRun
{
    // The new AppState gets the same preferences, secrets and base address as the fixture's own,
    // which is how the token of the earlier sign-in reaches it. Restore is awaited here, so any
    // fault meant for it has to be set before this object is built.
    explicit RestartedRun(ScreenFixture &fx)
        : state(std::make_unique<AppState>(fx.prefs, fx.secrets, fx.base)), services{*state, fx.notices, fx.urls,
                                                                                     fx.folders}
    {
        await(state->restore());
    }
    // The body runs before the members are destroyed, so the shutdown finishes while the state
    // still exists.
    ~RestartedRun() { await(state->shutdown()); }
    // Deleting the copy operations also keeps moves from being generated, so one object owns the
    // state and shuts it down once.
    RestartedRun(const RestartedRun &) = delete;
    RestartedRun &operator=(const RestartedRun &) = delete;

    // Must be declared before services: members are initialized in declaration order and services
    // is built from *state.
    std::unique_ptr<AppState> state;
    UiServices services;
};

// The 1 limits the fault to a single request. Tests rely on this: the first call to the path fails
// and the next one is answered normally, as in pickerFailedLoad, where the first load gets 404 and
// the refresh then succeeds.
dev::StatusFault statusFault(const char *method, const char *path, int status)
{
    return dev::StatusFault{{method, path}, status, 1, std::nullopt};
}

} // namespace

// qExec runs each private slot as a test, and a slot ending in _data fills the rows for the slot
// of the same name without the suffix. Each test builds its own ScreenFixture, so no session,
// fault or recorded request passes from one to the next. Pages are declared after the fixture and
// so are destroyed before it. The tests never show the pages, which is why they ask
// isVisibleTo(&page): isVisible() would be false for every child. Q_OBJECT in a source file is
// what makes the moc include at the end necessary.
class LoginVersionTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Enter in the password field signs in; the form is held while the request runs and a refusal comes back as
    // the service's message with the form usable again.
    void passwordSignIn_data()
    {
        QTest::addColumn<QString>("password");
        // An empty error marks the row that must sign in. The test derives the expected signed-in
        // state from it as well as the message.
        QTest::addColumn<QString>("error");
        QTest::newRow("accepted") << demoPassword << QString();
        QTest::newRow("wrong password") << QStringLiteral("not-the-password") << QStringLiteral("账号或密码错误");
    }

    void passwordSignIn()
    {
        QFETCH(QString, password);
        QFETCH(QString, error);
        ScreenFixture fx;
        LoginPage page(fx.services);
        QCOMPARE(page.mode(), LoginMode::password);
        edit(page, "login-account")->setText(QStringLiteral("collector"));
        edit(page, "login-password")->setText(password);

        // keyClick delivers the key synchronously. The checks that follow run before the event
        // loop turns again, so they see the form as the key handler left it, with no answer
        // processed yet.
        QTest::keyClick(edit(page, "login-password"), Qt::Key_Return);
        QVERIFY(page.isBusy());
        QVERIFY(!edit(page, "login-account")->isEnabled());
        QVERIFY(!button(page, "login-mode-phone")->isEnabled());
        QCOMPARE(button(page, "login-submit")->text(), QStringLiteral("登录中…"));

        // QTRY_VERIFY runs the event loop until the condition holds or its timeout passes, and
        // this is where the answer gets through.
        QTRY_VERIFY(!page.isBusy());
        QCOMPARE(fx.state->signedIn(), error.isEmpty());
        QCOMPARE(page.errorText(), error);
        QVERIFY(edit(page, "login-account")->isEnabled());
        QCOMPARE(button(page, "login-submit")->text(), QStringLiteral("登录"));
        QCOMPARE(lastBody(fx, "POST", "/api/auth/login/password").value("username", ""), "collector");
    }

    // The code request starts the wait before the service answers, fills in the development code and leads to a
    // sign-in by phone.
    void codeSignIn()
    {
        ScreenFixture fx;
        // Holds back the answer to one code request by 300 ms, so that the state between request
        // and answer can be checked.
        fx.service().faults().addDelay({{"POST", "/api/auth/otp"}, std::chrono::milliseconds(300), 1});
        LoginPage page(fx.services);
        page.setMode(LoginMode::phone);
        QVERIFY(!edit(page, "login-password")->isVisibleTo(&page));
        // Typed with a space on each side; the recorded body further down must carry the number
        // without them.
        edit(page, "login-phone")->setText(QStringLiteral(" 13800000001 "));

        button(page, "login-send-code")->click();
        // The wait is set within the click itself and no timer tick can have come yet, so the full
        // value is exact. The button text below shows it as 60 seconds.
        QCOMPARE(page.otpCountdown(), LoginPage::otpWaitSeconds);
        QVERIFY(page.isBusy());
        QVERIFY(!page.devCode());
        QVERIFY(!button(page, "login-send-code")->isEnabled());
        QCOMPARE(button(page, "login-send-code")->text(), QStringLiteral("60 秒后重发"));

        QTRY_VERIFY(page.devCode().has_value());
        QVERIFY(!page.isBusy());
        QCOMPARE(edit(page, "login-code")->text(), *page.devCode());
        QCOMPARE(child<QLabel>(page, "login-dev-code")->text(), QStringLiteral("开发验证码 ") + *page.devCode());
        const auto otp = lastBody(fx, "POST", "/api/auth/otp");
        QCOMPARE(otp.value("phone", ""), "13800000001");
        QCOMPARE(otp.value("purpose", ""), "login");
        // Still waiting: a second request cannot be made yet.
        QVERIFY(!button(page, "login-send-code")->isEnabled());

        // Enter in the code field submits the form, although the send button next to it is still
        // held by the wait.
        QTest::keyClick(edit(page, "login-code"), Qt::Key_Return);
        QTRY_VERIFY(fx.state->signedIn());
        QCOMPARE(fx.state->phone(), QStringLiteral("13800000001"));
        // One key press makes exactly one sign-in request.
        QCOMPARE(countOf(fx, "POST", "/api/auth/login"), std::size_t(1));
    }

    // Follows the wait through four cases on one page: an empty number, a number the service
    // refuses, an accepted one, and a change of form while the wait is running.
    void countdown()
    {
        ScreenFixture fx;
        LoginPage page(fx.services);
        page.setMode(LoginMode::reset);

        // Nothing to send to: said at once, nothing asked of the service.
        button(page, "login-send-code")->click();
        QCOMPARE(page.errorText(), QStringLiteral("请填写手机号"));
        QCOMPARE(page.otpCountdown(), 0);
        QVERIFY(!page.isBusy());
        QCOMPARE(countOf(fx, "POST", "/api/auth/otp"), std::size_t(0));

        // A refused request gives the wait back at once.
        edit(page, "login-phone")->setText(QStringLiteral("not a phone"));
        button(page, "login-send-code")->click();
        // The wait starts even for a malformed number. Only an empty one is stopped on the screen;
        // the format is judged by the answer, which then sets the wait back to 0.
        QCOMPARE(page.otpCountdown(), LoginPage::otpWaitSeconds);
        QTRY_VERIFY(!page.isBusy());
        QCOMPARE(page.otpCountdown(), 0);
        QVERIFY(button(page, "login-send-code")->isEnabled());
        QCOMPARE(page.errorText(), QStringLiteral("手机号格式不正确"));

        edit(page, "login-phone")->setText(QStringLiteral("13800000001"));
        button(page, "login-send-code")->click();
        QTRY_VERIFY(page.devCode().has_value());
        QCOMPARE(lastBody(fx, "POST", "/api/auth/otp").value("purpose", ""), "reset");
        QVERIFY(page.errorText().isEmpty());
        // Waits for the first tick, from 60 to 59, which shows that the wait goes on after the
        // code has arrived.
        QTRY_COMPARE(page.otpCountdown(), LoginPage::otpWaitSeconds - 1);

        // Another form keeps the wait but not the code.
        page.setMode(LoginMode::registration);
        // Compared with 0 and not with an exact value, because more ticks may have passed by now.
        QVERIFY(page.otpCountdown() > 0);
        QVERIFY(!button(page, "login-send-code")->isEnabled());
        QVERIFY(edit(page, "login-code")->text().isEmpty());
        QVERIFY(!page.devCode());
        QVERIFY(!child<QLabel>(page, "login-dev-code")->isVisibleTo(&page));
    }

    // Goes through registration by keyboard and buttons: choose an organization, request a code,
    // fill in the rest and press Enter in the last field. A successful registration also signs in,
    // so no separate login follows.
    void registrationWithOrganization()
    {
        ScreenFixture fx;
        LoginPage page(fx.services);
        // There is no picker until the registration form is chosen, so the pointer is null for the
        // other forms and must be checked before use.
        QVERIFY(!page.organizationPicker());
        button(page, "login-mode-registration")->click();
        QCOMPARE(page.mode(), LoginMode::registration);
        RegistrationOrganizationPicker *picker = page.organizationPicker();
        QVERIFY(picker);
        // The dropdown has no entries to select and is disabled until the list has loaded, so the
        // key press below has to wait for this.
        QTRY_VERIFY(!picker->isLoading());

        QComboBox *organizations = picker->dropdown();
        QCOMPARE(organizations->count(), 2);
        organizations->setFocus();
        // Nothing is selected after loading, so the index is -1 and Down moves it to 0. The test
        // then compares with the data of whichever entry is current, so it does not depend on the
        // order of the list.
        QTest::keyClick(organizations, Qt::Key_Down);
        QCOMPARE(page.organizationId(), std::optional<qint64>(organizations->currentData().toLongLong()));
        const QString organizationName = organizations->currentText();

        edit(page, "login-phone")->setText(newPhone);
        button(page, "login-send-code")->click();
        QTRY_VERIFY(page.devCode().has_value());
        // The purpose follows the form: "login" for phone sign-in, "reset" for the reset form and
        // "register" here.
        QCOMPARE(lastBody(fx, "POST", "/api/auth/otp").value("purpose", ""), "register");
        edit(page, "login-display-name")->setText(QStringLiteral("新采集员"));
        edit(page, "login-password")->setText(QStringLiteral("secret-1"));
        edit(page, "login-confirm")->setText(QStringLiteral("secret-1"));
        QTest::keyClick(edit(page, "login-confirm"), Qt::Key_Return);
        QVERIFY(page.isBusy());
        QCOMPARE(button(page, "login-submit")->text(), QStringLiteral("注册中…"));

        QTRY_VERIFY(fx.state->signedIn());
        QCOMPARE(fx.state->organizationName(), organizationName);
        const auto body = lastBody(fx, "POST", "/api/auth/register");
        QCOMPARE(body.value("organization_id", 0), *page.organizationId());
        // The organization is sent by id alone, even though the screen shows its name.
        QVERIFY(!body.contains("organization_name"));
        QCOMPARE(body.value("display_name", ""), "新采集员");
    }

    // Checked on the screen: nothing is sent and the form never becomes busy. The message follows the language
    // and what was typed stays.
    void mismatchedConfirmation_data()
    {
        QTest::addColumn<LoginMode>("mode");
        QTest::newRow("registration") << LoginMode::registration;
        QTest::newRow("reset") << LoginMode::reset;
    }

    void mismatchedConfirmation()
    {
        QFETCH(LoginMode, mode);
        ScreenFixture fx;
        LoginPage page(fx.services);
        page.setMode(mode);
        // Starts the record afresh, so the count at the end covers only what this form does. The
        // picker of the registration row loads its list with GET, which that count leaves out.
        fx.service().recorder().clear();
        edit(page, "login-phone")->setText(QStringLiteral("13800000001"));
        edit(page, "login-code")->setText(QStringLiteral("123456"));
        edit(page, "login-display-name")->setText(QStringLiteral("Name"));
        edit(page, "login-password")->setText(QStringLiteral("secret-1"));
        edit(page, "login-confirm")->setText(QStringLiteral("secret-2"));
        // Created after the fields are filled, so it covers the submit alone. A count of 0 shows
        // that the refusal never reached the application state.
        QSignalSpy changed(fx.state.get(), &AppState::changed);

        button(page, "login-submit")->click();
        QCOMPARE(page.errorText(), QStringLiteral("两次密码不一致"));
        QVERIFY(!page.isBusy());
        QCOMPARE(changed.count(), 0);

        // The form is not submitted again between the two checks, so the message already on
        // display has to be translated in place.
        button(page, "login-language")->click();
        QCOMPARE(page.errorText(), QStringLiteral("Passwords do not match"));
        QCOMPARE(button(page, "login-submit")->text(), mode == LoginMode::reset
                                                           ? QStringLiteral("Reset and sign in")
                                                           : QStringLiteral("Create account and sign in"));
        QCOMPARE(edit(page, "login-password")->text(), QStringLiteral("secret-1"));
        QCOMPARE(edit(page, "login-confirm")->text(), QStringLiteral("secret-2"));
        // The empty suffix leaves the path open, so a POST to any path would count.
        QCOMPARE(countOf(fx, "POST", ""), std::size_t(0));
    }

    // A kept token with the service out of reach offers the retry; an expired session has no token to retry.
    void keptSessionRetry_data()
    {
        QTest::addColumn<bool>("expired");
        QTest::addColumn<QString>("notice");
        QTest::newRow("service unreachable") << false << QStringLiteral("服务暂不可达，登录信息已保留，可重试连接");
        QTest::newRow("session expired") << true << QStringLiteral("登录已失效，请重新登录");
    }

    void keptSessionRetry()
    {
        QFETCH(bool, expired);
        QFETCH(QString, notice);
        ScreenFixture fx;
        fx.signIn();
        // The order matters. The sign-in above needs a working service, and the fault has to be in
        // place before RestartedRun restores the session. The single 503 on /api/auth/me is used
        // up by that restore, so the retry further down gets a normal answer.
        if (expired)
            fx.service().accounts().expireAllTokens();
        else
            fx.service().faults().addStatus(statusFault("GET", "/api/auth/me", 503));
        RestartedRun run(fx);
        QVERIFY(!run.state->signedIn());

        // Built on the services of the restarted run, not the fixture's, whose own state went
        // through the sign-in. Declared after run, the page is gone before the run shuts down.
        LoginPage page(run.services);
        QCOMPARE(child<QLabel>(page, "login-notice")->text(), notice);
        QVERIFY(child<QLabel>(page, "login-notice")->isVisibleTo(&page));
        QPushButton *retry = button(page, "login-retry-session");
        QCOMPARE(retry->isVisibleTo(&page), !expired);
        // Without a token there is nothing to retry, so this row ends with the hidden button.
        if (expired) return;

        retry->click();
        QVERIFY(page.isBusy());
        QVERIFY(!retry->isEnabled());
        QTRY_VERIFY(run.state->signedIn());
        // Waited for separately, since the state may report the sign-in before the page has left
        // its busy state.
        QTRY_VERIFY(!page.isBusy());
        QVERIFY(!child<QLabel>(page, "login-notice")->isVisibleTo(&page));
        QVERIFY(!retry->isVisibleTo(&page));
    }

    // Both buttons name what a click would switch to, not what is set: a Chinese screen offers
    // "English" and a dark one offers light.
    void languageAndTheme()
    {
        ScreenFixture fx;
        LoginPage page(fx.services);
        edit(page, "login-account")->setText(QStringLiteral("typed"));
        QPushButton *language = button(page, "login-language");
        QPushButton *theme = button(page, "login-theme");
        QCOMPARE(language->text(), QStringLiteral("English"));
        // The starting theme is read, not assumed, and the expectations turn on it. If it was
        // dark, the button first says "浅色"; after the language change and the click the mode is
        // light and the button says "Dark".
        const bool wasDark = fx.state->themeMode() == ThemeMode::dark;
        QCOMPARE(theme->text(), wasDark ? QStringLiteral("浅色") : QStringLiteral("深色"));

        language->click();
        QVERIFY(!fx.state->zh());
        QCOMPARE(language->text(), QStringLiteral("中文"));
        QCOMPARE(button(page, "login-forgot")->text(), QStringLiteral("Forgot password"));
        QCOMPARE(edit(page, "login-account")->accessibleName(), QStringLiteral("Phone or username"));
        // Changing the language replaces labels and names but must leave typed text alone.
        QCOMPARE(edit(page, "login-account")->text(), QStringLiteral("typed"));

        theme->click();
        QCOMPARE(fx.state->themeMode(), wasDark ? ThemeMode::light : ThemeMode::dark);
        QCOMPARE(theme->text(), wasDark ? QStringLiteral("Dark") : QStringLiteral("Light"));
    }

    // "Forgot password" leads to the reset form with the password fields emptied.
    void forgotPassword()
    {
        ScreenFixture fx;
        LoginPage page(fx.services);
        // The password field is found under the same name in both forms, so without the emptying
        // this text would carry over into the reset form.
        edit(page, "login-password")->setText(QStringLiteral("typed"));
        button(page, "login-forgot")->click();
        QCOMPARE(page.mode(), LoginMode::reset);
        QVERIFY(edit(page, "login-password")->text().isEmpty());
        QVERIFY(edit(page, "login-confirm")->isVisibleTo(&page));
        QVERIFY(!edit(page, "login-account")->isVisibleTo(&page));
        QCOMPARE(button(page, "login-submit")->text(), QStringLiteral("重置并登录"));
    }

    // The picker is made when registration is chosen, after the rest of the form, yet Tab reaches it first.
    void registrationTabOrder()
    {
        ScreenFixture fx;
        LoginPage page(fx.services);
        page.setMode(LoginMode::registration);
        // The walk below skips disabled widgets, and the picker's are disabled while it loads.
        QTRY_VERIFY(!page.organizationPicker()->isLoading());
        QStringList reached;
        QWidget *at = page.organizationPicker()->dropdown();
        // Follows the focus chain from the dropdown and collects names until it has the nine
        // expected. The chain is a ring, so the limit of 40 steps is what ends the walk if fewer
        // than nine widgets qualify.
        for (int step = 0; step < 40 && reached.size() < 9; ++step, at = at->nextInFocusChain()) {
            // The chain also holds widgets that Tab passes over, such as labels and hidden or
            // disabled fields, so each one is tested for what lets Tab stop on it.
            if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(&page) && at->isEnabled())
                reached.append(at->objectName());
        }
        const QStringList expected{QStringLiteral("organization-dropdown"),
                                   QStringLiteral("organization-refresh"),
                                   QStringLiteral("login-display-name"),
                                   QStringLiteral("login-phone"),
                                   QStringLiteral("login-code"),
                                   QStringLiteral("login-send-code"),
                                   QStringLiteral("login-password"),
                                   QStringLiteral("login-confirm"),
                                   QStringLiteral("login-submit")};
        QCOMPARE(reached, expected);
    }

    void pickerDebounce()
    {
        ScreenFixture fx;
        fx.service().recorder().clear();
        // The same service written two ways: two different addresses for the picker.
        RegistrationOrganizationPicker picker(
            fx.base.toUpper().replace(QStringLiteral("/ONDREL"), QStringLiteral("/ondrel")), false);
        // The second address arrives before the event loop has run, so the load planned for the
        // first must give way and only one request may go out. Upper case changes the scheme and
        // host, where case does not count; the path was put back to lower case because there it
        // does.
        picker.setAddress(fx.base);
        QVERIFY(picker.isLoading());
        QVERIFY(!picker.dropdown()->isEnabled());
        QVERIFY(!picker.refreshButton()->isEnabled());
        QCOMPARE(picker.dropdown()->placeholderText(), QStringLiteral("Loading organizations…"));

        QTRY_VERIFY(!picker.isLoading());
        // With no further load planned, the count of one request below is final.
        QVERIFY(!picker.loadScheduled());
        QCOMPARE(countOf(fx, "GET", "/api/auth/organizations"), std::size_t(1));
        QCOMPARE(picker.organizations().size(), std::size_t(2));
        QVERIFY(picker.dropdown()->isEnabled());
        // Two organizations are on offer and none is preselected. The placeholder shows because
        // the index is -1.
        QCOMPARE(picker.dropdown()->currentIndex(), -1);
        QCOMPARE(picker.dropdown()->placeholderText(), QStringLiteral("Select your organization"));
    }

    // A failed load holds the dropdown but not the refresh, which clears the choice and loads again.
    void pickerFailedLoad()
    {
        ScreenFixture fx;
        fx.service().faults().addStatus(statusFault("GET", "/api/auth/organizations", 404));
        RegistrationOrganizationPicker picker(fx.base, true);
        // The spy listens from before the load fails. The count of 1 after the refresh click
        // therefore also shows that the failure itself announced no choice.
        QSignalSpy chosen(&picker, &RegistrationOrganizationPicker::chosen);
        QTRY_VERIFY(picker.hasFailed());
        QVERIFY(!picker.isLoading());
        QVERIFY(!picker.dropdown()->isEnabled());
        QVERIFY(picker.refreshButton()->isEnabled());
        auto *failure = child<QLabel>(picker, "organization-failure");
        QVERIFY(failure->isVisibleTo(&picker));
        QCOMPARE(failure->text(), QStringLiteral("组织列表加载失败，请重试；旧服务需要升级后才能注册。"));

        picker.refreshButton()->click();
        QCOMPARE(chosen.count(), 1);
        // An empty optional is how the signal says that no organization is chosen any more.
        QVERIFY(!chosen.at(0).at(0).value<std::optional<qint64>>().has_value());
        QVERIFY(picker.isLoading());
        QTRY_VERIFY(!picker.isLoading());
        QVERIFY(!picker.hasFailed());
        QVERIFY(!failure->isVisibleTo(&picker));
        QVERIFY(picker.dropdown()->isEnabled());
        QCOMPARE(picker.dropdown()->count(), 2);

        // The list is loaded and usable at this point, so this shows that the outer switch locks
        // both controls regardless of the load state.
        picker.setPickerEnabled(false);
        QVERIFY(!picker.dropdown()->isEnabled());
        QVERIFY(!picker.refreshButton()->isEnabled());
    }

    void versionScreen_data()
    {
        QTest::addColumn<VersionStatus>("status");
        QTest::addColumn<QString>("heading");
        // Holds the object names that must be visible. The test takes each name it knows that is
        // not listed here as one that must be hidden.
        QTest::addColumn<QStringList>("shown");
        const QString retained = QStringLiteral("Connect to the service and complete the version check to continue. "
                                                "Your session and upload queue are retained.");
        QTest::newRow("checking") << VersionStatus::checking << QStringLiteral("Checking supported version…")
                                  << QStringList{QStringLiteral("version-spinner")};
        QTest::newRow("upgrade required")
            << VersionStatus::upgradeRequired << QStringLiteral("Update uploader to continue")
            << QStringList{QStringLiteral("version-icon"), QStringLiteral("version-open-download"),
                           QStringLiteral("version-download-address"), QStringLiteral("version-copy-link"),
                           QStringLiteral("version-check-again")};
        QTest::newRow("unavailable") << VersionStatus::unavailable
                                     << QStringLiteral("Unable to check supported version")
                                     << QStringList{QStringLiteral("version-icon"), QStringLiteral("version-reconnect"),
                                                    QStringLiteral("version-check-again")};
    }

    void versionScreen()
    {
        QFETCH(VersionStatus, status);
        QFETCH(QString, heading);
        QFETCH(QStringList, shown);
        ScreenFixture fx;
        // The fixture starts in Chinese, while the rows hold English texts.
        fx.state->setZh(false);
        // Keeps the unfinished check of the checking row alive until it is awaited at the end; it
        // stays empty for the other rows.
        std::optional<QCoro::Task<bool>> pending;
        switch (status) {
        case VersionStatus::checking:
            // From unavailable a check passes through checking; the answer is held back meanwhile.
            fx.service().faults().addStatus(statusFault("GET", "/api/auth/uploader-version", 503));
            QVERIFY(!await(fx.state->checkVersion(true)));
            fx.service().faults().addDelay({{"GET", "/api/auth/uploader-version"}, std::chrono::milliseconds(500), 1});
            // The task runs up to its first suspension inside this call and is kept instead of
            // awaited, so the status is already checking when the page is built.
            pending.emplace(fx.state->checkVersion(true));
            break;
        case VersionStatus::upgradeRequired:
            // The running version is 1.5.4, below 1.6.0, so the check completes but refuses this
            // version.
            fx.service().setMinimumVersion("1.6.0");
            QVERIFY(!await(fx.state->checkVersion(true)));
            break;
        default:
            fx.service().faults().addStatus(statusFault("GET", "/api/auth/uploader-version", 503));
            QVERIFY(!await(fx.state->checkVersion(true)));
            break;
        }
        QCOMPARE(fx.state->versionStatus(), status);

        VersionRequiredPage page(fx.services);
        QCOMPARE(page.shownStatus(), status);
        QCOMPARE(page.headingText(), heading);
        if (status == VersionStatus::upgradeRequired) {
            QCOMPARE(page.bodyText(),
                     QStringLiteral("Current version: 1.5.4. Minimum supported: 1.6.0. Update before continuing."));
            QCOMPARE(child<QLabel>(page, "version-download-address")->text(),
                     fx.base + QStringLiteral("/collect/software?app=uploader"));
        } else {
            // Checking and unavailable share one body text; only the heading and the visible
            // controls tell them apart.
            QCOMPARE(page.bodyText(), QStringLiteral("Connect to the service and complete the version check to "
                                                     "continue. Your session and upload queue are retained."));
        }
        // Goes through all seven names for every status, so a control that should have been hidden
        // fails the row just as a missing one does. They are looked up as QWidget because their
        // types differ.
        for (const char *name : {"version-spinner", "version-icon", "version-open-download", "version-download-address",
                                 "version-copy-link", "version-reconnect", "version-check-again"}) {
            QCOMPARE(child<QWidget>(page, name)->isVisibleTo(&page), shown.contains(QString::fromLatin1(name)));
        }
        if (pending) {
            // Lets the delayed answer arrive. The same page object must then report the new
            // status, so it has to follow the state and not only read it when built.
            QVERIFY(await(std::move(*pending)));
            QCOMPARE(page.shownStatus(), VersionStatus::allowed);
        }
    }

    void upgradeTextInChinese()
    {
        ScreenFixture fx;
        fx.service().setMinimumVersion("1.6.0");
        QVERIFY(!await(fx.state->checkVersion(true)));
        VersionRequiredPage page(fx.services);
        QCOMPARE(page.bodyText(), QStringLiteral("当前版本 1.5.4，服务端最低支持 1.6.0。升级后才能继续使用。"));
    }

    // The browser may not start; the link can still be copied.
    void openAndCopyDownloadLink()
    {
        ScreenFixture fx;
        // Any minimum above 1.5.4 would do; it brings up the form with the download controls.
        fx.service().setMinimumVersion("2.0.0");
        QVERIFY(!await(fx.state->checkVersion(true)));
        VersionRequiredPage page(fx.services);
        QSignalSpy notices(&fx.notices, &Notices::shown);
        const QString link = fx.base + QStringLiteral("/collect/software?app=uploader");

        button(page, "version-open-download")->click();
        QTRY_COMPARE(fx.urls.opened, QStringList{link});
        // A browser that starts needs no message. This also fixes the starting point for the next
        // step, where the count must reach 1.
        QCOMPARE(notices.count(), 0);

        // Makes later attempts to open an address report failure, which has to surface as a
        // notice.
        fx.urls.succeeds = false;
        button(page, "version-open-download")->click();
        QTRY_COMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("无法打开浏览器，请复制下载地址"));

        // The clipboard outlives the page and may hold an older text, so it is emptied to make
        // sure the link comes from this click.
        QGuiApplication::clipboard()->clear();
        button(page, "version-copy-link")->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), link);
    }

    // Both ways out of "unavailable" ask the service again and lead on once it answers.
    void reconnectAndCheckAgain_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("reconnect") << QStringLiteral("version-reconnect");
        QTest::newRow("check again") << QStringLiteral("version-check-again");
    }

    void reconnectAndCheckAgain()
    {
        QFETCH(QString, action);
        ScreenFixture fx;
        fx.service().faults().addStatus(statusFault("GET", "/api/auth/uploader-version", 503));
        QVERIFY(!await(fx.state->checkVersion(true)));
        VersionRequiredPage page(fx.services);
        // Taken after the failed check and after the page is built, so the difference of one
        // further down belongs to the click alone.
        const std::size_t checksBefore = countOf(fx, "GET", "/api/auth/uploader-version");

        // The temporary from toLatin1 lives until the end of the full expression, which covers the
        // lookup. Storing the pointer in a variable first would leave it dangling.
        button(page, action.toLatin1().constData())->click();
        QTRY_COMPARE(fx.state->versionStatus(), VersionStatus::allowed);
        QCOMPARE(countOf(fx, "GET", "/api/auth/uploader-version"), checksBefore + 1);
        // Reconnecting goes to the same address and does not reset or replace it.
        QCOMPARE(fx.state->server(), fx.base);
    }
};

// Written out in place of a QTEST_MAIN macro so that the application's style and theme are set
// before a test builds its first widget. The return value of qExec becomes the exit code and is
// not 0 if a test fails.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrel::ondrelStyle());
    ondrel::applyTheme(app, ondrel::ondrelTheme(false));
    LoginVersionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_login_version.moc"
