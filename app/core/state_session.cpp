/*
 * Signs users in and out, and keeps the session fields, the API client and the active job queue in
 * step with the account. Each way of signing in validates its input, wraps its request in a
 * callable and hands it to _finishLogin, while a kept token goes through _restoreSession. Both
 * check the returned user, activate its queue, fill the session through _applyUser and then
 * replace the client. The state or the account may change during a wait, so answers are applied
 * only after the QPointer and the session generation are checked again. Methods returning an
 * optional string give nullopt on success.
 */
#include "core/state.h"

#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "core/account_session.h"
#include "core/bilingual.h"
#include "core/diagnostic_log.h"
#include "core/errors.h"
#include "core/phone.h"
#include "core/queue_controller.h"
#include "core/text.h"

#include <QPointer>
#include <QScopeGuard>

#include <array>

namespace ondrel {
namespace {

// These limits are compared with QString::size(), which counts UTF-16 code units, so a character
// outside the basic plane, such as most emoji, counts as two.
constexpr qsizetype displayNameMax = 64;
constexpr qsizetype passwordMin = 6;
constexpr qsizetype passwordMax = 72;
constexpr qsizetype organizationNameMax = 80;

QString versionRefused(bool zh)
{
    return tr2(zh, "请完成版本检查并升级客户端", "Check the supported version and update the app");
}

QString serviceChanged(bool zh)
{
    return tr2(zh, "服务已切换，请重新登录", "Service changed. Sign in again.");
}

// Checked before anything of the user is taken, so that a bad object changes nothing.
void checkUserObject(const Json &user)
{
    if (!user.is_object()) throw TypeError(QStringLiteral("user: expected an object, got ") + describeShape(user));
    // A missing or null organization_id passes, but a string such as "5" is refused rather than
    // converted.
    const auto organization = user.find("organization_id");
    if (organization != user.end() && !organization->is_null() && !organization->is_number_integer()) {
        throw TypeError(QStringLiteral("user: \"organization_id\" must be an integer, got ") +
                        describeShape(*organization));
    }
}

// The service answers registration conflicts in Chinese only.
QString translateRegistration(bool zh, const QString &message)
{
    if (zh) return message;
    struct Translation
    {
        const char *service;
        const char *english;
    };
    static constexpr std::array<Translation, 3> translations{{
        {"所属组织不存在", "This organization no longer exists. Refresh the list."},
        {"组织名称已存在，请从列表选择", "This organization already exists. Select it from the list."},
        {"手机号或组织名称已存在，请刷新后重试", "The phone or organization name already exists. Refresh and retry."},
    }};
    // Only an exact match is translated. Any other text, including a message _finishLogin already
    // produced in English, comes back unchanged.
    for (const Translation &each : translations) {
        if (message == QString::fromUtf8(each.service)) return QString::fromUtf8(each.english);
    }
    return message;
}

// Who signed in stays out of the log; the role tells what the account may do.
QString roleForLog(const QString &role)
{
    return role.isEmpty() ? QStringLiteral("none") : role;
}

} // namespace

bool AppState::isCollector() const
{
    // The comparison is exact and case-sensitive. _applyUser stores a missing role as an empty
    // string, which matches none of these.
    static const std::array<QLatin1String, 4> collectingRoles{QLatin1String("system_admin"), QLatin1String("admin"),
                                                              QLatin1String("org_admin"), QLatin1String("collector")};
    return std::find(collectingRoles.begin(), collectingRoles.end(), session->role) != collectingRoles.end();
}

QString AppState::accountDisplay() const
{
    const QString name = session->username.trimmed();
    return name.isEmpty() ? maskPhone(session->phone) : maskPhoneLike(name);
}

QString AppState::phoneDisplay() const
{
    return session->phone.isEmpty() ? QString() : maskPhone(session->phone);
}

QString AppState::signedInLabel() const
{
    const QString shownName = maskPhoneLike(session->displayName.trimmed());
    const QString account = accountDisplay();
    // Both parts have gone through the same masking, so a user without a display name, whose
    // displayName was filled from the username, is shown once instead of twice around the dot.
    if (!shownName.isEmpty() && !account.isEmpty() && shownName != account)
        return shownName + QStringLiteral(" · ") + account;
    return account.isEmpty() ? shownName : account;
}

QCoro::Task<std::optional<QString>> AppState::login(QString account, QString password)
{
    const QString name = account.trimmed();
    // Only the account is trimmed. The password is tested and sent as typed, because spaces may be
    // part of it.
    if (name.isEmpty() || password.isEmpty()) co_return tr2(zhFlag, "请填写账号和密码", "Enter account and password");
    const ApiSettings settings = apiSettings();
    // Named first: GCC 12 destroys the captures of a temporary inside a co_await twice.
    std::function<QCoro::Task<SignInResult>()> call = [address = serverAddress, name, password, settings] {
        return OndrelApi::login(address, name, password, settings);
    };
    QCoro::Task<std::optional<QString>> finishing = _finishLogin(std::move(call), name);
    co_return co_await std::move(finishing);
}

QCoro::Task<std::optional<QString>> AppState::loginPhone(QString phone, QString code)
{
    const QString number = phone.trimmed();
    const QString oneTimeCode = code.trimmed();
    if (number.isEmpty() || oneTimeCode.isEmpty())
        co_return tr2(zhFlag, "请填写手机号和验证码", "Enter phone and code");
    const ApiSettings settings = apiSettings();
    // Named first: GCC 12 destroys the captures of a temporary inside a co_await twice.
    std::function<QCoro::Task<SignInResult>()> call = [address = serverAddress, number, oneTimeCode, settings] {
        return OndrelApi::loginPhone(address, number, oneTimeCode, settings);
    };
    QCoro::Task<std::optional<QString>> finishing = _finishLogin(std::move(call), number);
    co_return co_await std::move(finishing);
}

QCoro::Task<std::optional<QString>> AppState::registerAccount(QString phone, QString code, QString displayName,
                                                              QString password, std::optional<qint64> organizationId,
                                                              std::optional<QString> newOrganizationName)
{
    const QString number = phone.trimmed();
    const QString oneTimeCode = code.trimmed();
    const QString name = displayName.trimmed();
    if (number.isEmpty() || oneTimeCode.isEmpty() || name.isEmpty() || password.isEmpty()) {
        co_return tr2(zhFlag, "请填写显示名、手机号、验证码和密码", "Enter display name, phone, code, and password");
    }
    if (name.size() > displayNameMax) {
        co_return tr2(zhFlag, "显示名最多 64 个字符", "Display name must be at most 64 characters");
    }
    if (password.size() < passwordMin || password.size() > passwordMax) {
        co_return tr2(zhFlag, "密码须为 6–72 位", "Password must be 6–72 characters");
    }
    // A blank new name becomes an optional holding an empty string, not nullopt, so the check
    // below refuses it instead of taking it as absent.
    const std::optional<QString> organizationName =
        newOrganizationName ? std::optional<QString>(newOrganizationName->trimmed()) : std::nullopt;
    // Equal has_value() results mean that both or neither were given, so exactly one must be
    // present. Id 5 alone passes; id 5 together with a name fails, as does id 0. A name of 80
    // units passes and one of 81 fails.
    if (organizationId.has_value() == organizationName.has_value() || (organizationId && *organizationId < 1) ||
        (organizationName && (organizationName->isEmpty() || organizationName->size() > organizationNameMax))) {
        co_return tr2(zhFlag, "请选择所在组织，或填写新组织名称（1～80字符）",
                      "Select your organization or enter a new name (1–80 characters)");
    }
    const ApiSettings settings = apiSettings();
    const QPointer<AppState> self(this);
    const bool zhAtStart = zhFlag;
    // Named first: GCC 12 destroys the captures of a temporary inside a co_await twice.
    std::function<QCoro::Task<SignInResult>()> call = [address = serverAddress, number, oneTimeCode, name, password,
                                                       organizationId, organizationName, settings] {
        return OndrelApi::registerAccount(address, number, oneTimeCode, name, password, organizationId,
                                          organizationName, settings);
    };
    QCoro::Task<std::optional<QString>> finishing = _finishLogin(std::move(call), number);
    const std::optional<QString> message = co_await std::move(finishing);
    if (!message) co_return std::nullopt;
    // The language may have been changed during the wait, so the current flag is preferred; the
    // copy serves when the state is gone and its members can no longer be read.
    co_return translateRegistration(self ? zhFlag : zhAtStart, *message);
}

QCoro::Task<std::optional<QString>> AppState::resetPassword(QString phone, QString code, QString newPassword)
{
    const QString number = phone.trimmed();
    const QString oneTimeCode = code.trimmed();
    if (number.isEmpty() || oneTimeCode.isEmpty() || newPassword.isEmpty()) {
        co_return tr2(zhFlag, "请填写手机号、验证码和新密码", "Enter phone, code, and new password");
    }
    if (newPassword.size() < passwordMin) {
        co_return tr2(zhFlag, "密码至少 6 位", "Password must be at least 6 characters");
    }
    const ApiSettings settings = apiSettings();
    // Named first: GCC 12 destroys the captures of a temporary inside a co_await twice.
    std::function<QCoro::Task<SignInResult>()> call = [address = serverAddress, number, oneTimeCode, newPassword,
                                                       settings] {
        return OndrelApi::resetPassword(address, number, oneTimeCode, newPassword, settings);
    };
    QCoro::Task<std::optional<QString>> finishing = _finishLogin(std::move(call), number);
    co_return co_await std::move(finishing);
}

// Carries out a sign-in once its input has been validated. The callable is taken by value and so
// lives in the coroutine frame, which keeps its captured strings alive until the request has
// finished. The fallback name is what the user typed, used when the service returns neither a
// username nor a phone.
QCoro::Task<std::optional<QString>> AppState::_finishLogin(std::function<QCoro::Task<SignInResult>()> call,
                                                           QString fallbackName)
{
    const QPointer<AppState> self(this);
    // Only for a state gone meanwhile, when its language can no longer be asked.
    const bool zhAtStart = zhFlag;
    // Advancing first makes every sign-in, session check or profile save still waiting see a
    // different generation and drop its answer. The number read next identifies this attempt, so a
    // later sign-in or sign-out outdates it in the same way.
    session->advanceGeneration();
    const int generation = session->generation();
    const QString address = serverAddress;
    // Reads members of this state, so it may be called only after self has been found alive.
    const auto stale = [&] { return session->generation() != generation || serverAddress != address; };
    try {
        const bool allowed = co_await checkVersion(true);
        if (!self) co_return serviceChanged(zhAtStart);
        if (!allowed) {
            qCWarning(logSession, "sign-in not attempted: the version check did not pass");
            co_return versionRefused(zhFlag);
        }
        // The version check is a wait too. Testing here keeps credentials from being sent for an
        // attempt that was already replaced.
        if (stale()) co_return serviceChanged(zhFlag);

        QCoro::Task<SignInResult> signingIn = call();
        const SignInResult signIn = co_await std::move(signingIn);
        if (!self) co_return serviceChanged(zhAtStart);
        if (stale()) co_return serviceChanged(zhFlag);

        // _applyUser makes the same check, but by then the queue would have been switched and the
        // token replaced. Throwing here leaves the previous queue and session fields as they were.
        checkUserObject(signIn.user);
        queue->_activateUserQueue(serverAddress, signIn.user, fallbackName);
        session->notice.reset();
        session->token = signIn.token;
        _applyUser(signIn.user, fallbackName);
        // The client is built from session->token, so the new token has to be stored before this
        // point.
        session->replaceClient(
            OndrelApi::create(serverAddress, session->token, OndrelApi::sessionTimeout, apiSettings()));
        session->signedIn = true;
        qCInfo(logSession, "signed in (role %s)", qUtf8Printable(roleForLog(session->role)));

        Q_EMIT changed();
        co_await _persistPrefs();
        // The sign-in has already taken effect, so losing the state during the save is still
        // reported as success. Only the queue start is skipped, as it needs the live state.
        if (!self) co_return std::nullopt;
        if (options.startQueueByItself) kickQueue();
        co_return std::nullopt;
    } catch (const ApiException &e) {
        qCWarning(logSession, "sign-in failed (HTTP %d): %s", e.statusCode, qUtf8Printable(e.message()));
        // Control may arrive here after the state is gone, so this handler and the next use only
        // the exception and touch no member.
        co_return e.message();
    } catch (...) {
        const QString message = describe(std::current_exception());
        qCWarning(logSession, "sign-in failed: %s", qUtf8Printable(message));
        co_return message;
    }
}

void AppState::_applyUser(const Json &user, const QString &fallbackName)
{
    // Needed here for updateProfile, which passes the service's answer on without checking it
    // first.
    checkUserObject(user);
    session->phone = stringMember(user, "phone").value_or(QString());
    session->role = stringMember(user, "role").value_or(QString());
    session->organizationName = stringMember(user, "organization_name").value_or(QString());
    QString name = stringMember(user, "username").value_or(QString());
    // An account with only a phone takes the phone as its username, and below also as its display
    // name if none was sent. The fallback name is reached only when both username and phone are
    // empty.
    if (name.isEmpty()) name = session->phone;
    if (name.isEmpty()) name = fallbackName;
    QString shownName = stringMember(user, "display_name").value_or(QString());
    if (shownName.isEmpty()) shownName = name;
    if (shownName.isEmpty()) shownName = fallbackName;
    // Written last because updateProfile passes session->username itself as fallbackName, by
    // reference. An earlier assignment would change the fallback while it is still being read.
    session->username = name;
    session->displayName = shownName;
}

// Tests the kept token with a short-lived client and signs in if the service accepts it. The
// generation is read but not advanced, so a sign-in or sign-out begun meanwhile takes precedence
// and this answer is dropped. When the version check refuses, the token and notice stay untouched.
QCoro::Task<void> AppState::_restoreSession()
{
    const QPointer<AppState> self(this);
    const int generation = session->generation();
    const QString address = serverAddress;
    const QString storedToken = session->token;

    const bool allowed = co_await checkVersion();
    if (!self || !allowed) co_return;

    std::shared_ptr<OndrelApi> probe;
    // Closes the probe on every way out, including the early returns and exceptions below. The
    // guard is declared after the probe, so it runs before the pointer is released.
    const auto closeProbe = qScopeGuard([&probe] {
        if (probe) probe->close();
    });
    try {
        probe = OndrelApi::create(address, storedToken, OndrelApi::probeTimeout, apiSettings());
        QCoro::Task<Json> asking = probe->me();
        const Json user = co_await std::move(asking);
        if (!self || session->generation() != generation || serverAddress != address) co_return;
        checkUserObject(user);
        // A copy is required, since _applyUser overwrites session->username.
        const QString fallbackName = session->username;
        queue->_activateUserQueue(serverAddress, user, fallbackName);
        _applyUser(user, fallbackName);
        session->replaceClient(
            OndrelApi::create(serverAddress, session->token, OndrelApi::sessionTimeout, apiSettings()));
        session->signedIn = true;
        session->notice.reset();
        qCInfo(logSession, "saved session restored (role %s)", qUtf8Printable(roleForLog(session->role)));
    } catch (const ApiException &e) {
        if (!self || session->generation() != generation) co_return;
        // Only these two answers count as a rejected token and clear it. Any other status, such as
        // 500, says nothing about the token, so it is kept and retrySession can try it again.
        if (e.statusCode == 401 || e.statusCode == 403) {
            qCWarning(logSession, "saved session expired (HTTP %d): %s; sign-in needed", e.statusCode,
                      qUtf8Printable(e.message()));
            session->token.clear();
            session->notice = tr2(zhFlag, "登录已失效，请重新登录", "Your session has expired. Sign in again.");
        } else {
            qCWarning(logSession, "saved session not checked, service unavailable (HTTP %d): %s; session kept",
                      e.statusCode, qUtf8Printable(e.message()));
            session->notice = tr2(zhFlag, "服务暂不可达，登录信息已保留，可重试连接",
                                  "Service unavailable. Your saved session is retained; retry the connection.");
        }
    } catch (...) {
        // Also reached when checkUserObject throws TypeError for a malformed user. Nothing has
        // been applied by then, and the token is kept.
        if (!self || session->generation() != generation) co_return;
        qCWarning(logSession, "saved session not checked, service unavailable: %s; session kept",
                  qUtf8Printable(describe(std::current_exception())));
        session->notice = tr2(zhFlag, "服务暂不可达，登录信息已保留，可重试连接",
                              "Service unavailable. Your saved session is retained; retry the connection.");
    }
}

QCoro::Task<void> AppState::retrySession()
{
    // Without a token there is nothing to check. With transfers running the call does nothing,
    // because a successful check activates the user's queue and replaces the client.
    if (session->token.isEmpty() || hasActiveTransfers()) co_return;
    const QPointer<AppState> self(this);
    co_await _restoreSession();
    if (!self) co_return;
    Q_EMIT changed();
    try {
        co_await _persistPrefs();
    } catch (...) {
        // Nobody is told of a failed save here; the next save writes the same state.
    }
    // The save is a wait as well, whether it succeeded or threw, so the state is tested again
    // before its members are read.
    if (!self) co_return;
    if (session->signedIn && options.startQueueByItself) kickQueue();
}

QCoro::Task<void> AppState::logout()
{
    // Sign-out is refused without a message while transfers run; the session stays as it is.
    if (hasActiveTransfers()) co_return;
    // Outdates any request still waiting, so that a late answer cannot sign the account back in
    // after it has been dropped.
    session->advanceGeneration();
    session->notice.reset();
    session->dropAccount();
    qCInfo(logSession, "signed out");
    Q_EMIT changed();
    try {
        co_await _persistPrefs();
    } catch (...) {
        // As above: the next save writes the signed-out state.
    }
}

QCoro::Task<std::optional<QString>> AppState::updateProfile(QString displayName)
{
    const QString name = displayName.trimmed();
    if (name.isEmpty() || name.size() > displayNameMax) {
        co_return tr2(zhFlag, "姓名须为 1～64 字符", "Name must be 1–64 characters");
    }
    // Holding a shared pointer keeps this client alive through the request even if the session
    // replaces its own, and gives replaced() something to compare with.
    const std::shared_ptr<OndrelApi> client = session->client();
    if (!session->signedIn || !client) co_return tr2(zhFlag, "请先登录", "Sign in first");

    const QPointer<AppState> self(this);
    const bool zhAtStart = zhFlag;
    const int generation = session->generation();
    // The language is passed in because this message is also needed when the state is gone and
    // zhFlag can no longer be read.
    const auto accountChanged = [&](bool zh) {
        return tr2(zh, "账号已切换，请重新打开编辑页面", "Account changed. Reopen the editor.");
    };
    // The generation catches a new sign-in or a sign-out. Comparing clients also catches
    // _restoreSession, which replaces the client without advancing the generation.
    const auto replaced = [&] { return session->generation() != generation || session->client() != client; };
    try {
        QCoro::Task<Json> saving = client->updateProfile(name);
        const Json user = co_await std::move(saving);
        if (!self) co_return accountChanged(zhAtStart);
        if (replaced()) co_return accountChanged(zhFlag);
        // The current username serves as fallback, so an answer with neither username nor phone
        // does not blank the account name.
        _applyUser(user, session->username);
        Q_EMIT changed();
        co_await _persistPrefs();
        co_return std::nullopt;
    } catch (const ApiException &e) {
        if (!self) co_return accountChanged(zhAtStart);
        // A sign-out closes the client, which ends the call: that is the account changing, not a failure.
        if (replaced()) co_return accountChanged(zhFlag);
        // A 404 is taken to mean that the service has no profile editing, so it gets its own text
        // instead of the service's message.
        if (e.statusCode == 404) {
            co_return tr2(zhFlag, "当前服务暂不支持资料编辑，请升级服务",
                          "This service needs an update before profiles can be edited.");
        }
        co_return e.message();
    } catch (...) {
        if (!self) co_return accountChanged(zhAtStart);
        if (replaced()) co_return accountChanged(zhFlag);
        co_return tr2(zhFlag, "保存失败，请检查网络后重试", "Unable to save. Check your connection and retry.");
    }
}

} // namespace ondrel
