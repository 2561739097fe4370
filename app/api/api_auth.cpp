#include "api/api_json.h"
#include "api/json_text.h"
#include "api/ondrel_api.h"
#include "api/short_lived_client.h"

#include "core/errors.h"

#include <QRegularExpression>

namespace ondrel {
namespace {

SignInResult signInResult(const ApiResult &result)
{
    const Json reply = result.object("sign-in");
    SignInResult signIn;
    signIn.token = requireString(reply, "access_token", "sign-in");
    signIn.user = requireObject(reply, "user", "sign-in");
    const auto organization = signIn.user.find("organization_id");
    if (organization != signIn.user.end() && !organization->is_null()) {
        requireInteger(signIn.user, "organization_id", "sign-in user");
    }
    return signIn;
}

} // namespace

QCoro::Task<SignInResult> OndrelApi::login(QString address, QString username, QString password, ApiSettings settings)
{
    const ShortLivedClient api(address, accountTimeout, settings);
    Json body = Json::object();
    body["username"] = toStd(username);
    body["password"] = toStd(password);
    co_return signInResult(
        co_await api->request(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/login/password"), withJson(body)));
}

QCoro::Task<SignInResult> OndrelApi::loginPhone(QString address, QString phone, QString code, ApiSettings settings)
{
    const ShortLivedClient api(address, accountTimeout, settings);
    Json body = Json::object();
    body["phone"] = toStd(phone);
    body["code"] = toStd(code);
    co_return signInResult(
        co_await api->request(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/login"), withJson(body)));
}

QCoro::Task<std::optional<QString>> OndrelApi::requestOtp(QString address, QString phone, QString purpose,
                                                          ApiSettings settings)
{
    const ShortLivedClient api(address, accountTimeout, settings);
    Json body = Json::object();
    body["phone"] = toStd(phone);
    body["purpose"] = toStd(purpose);
    const Json reply =
        (co_await api->request(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/otp"), withJson(body)))
            .object("code request");
    const auto devCode = reply.find("dev_code");
    if (devCode == reply.end() || !devCode->is_string() || devCode->get_ref<const std::string &>().empty()) {
        co_return std::nullopt;
    }
    co_return toQString(devCode->get_ref<const std::string &>());
}

QCoro::Task<SignInResult> OndrelApi::registerAccount(QString address, QString phone, QString code, QString displayName,
                                                     QString password, std::optional<qint64> organizationId,
                                                     std::optional<QString> newOrganizationName, ApiSettings settings)
{
    const ShortLivedClient api(address, accountTimeout, settings);
    Json body = Json::object();
    body["phone"] = toStd(phone);
    body["code"] = toStd(code);
    body["display_name"] = toStd(displayName);
    body["password"] = toStd(password);
    if (organizationId) body["organization_id"] = *organizationId;
    if (newOrganizationName) body["organization_name"] = toStd(*newOrganizationName);
    co_return signInResult(
        co_await api->request(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/register"), withJson(body)));
}

QCoro::Task<SignInResult> OndrelApi::resetPassword(QString address, QString phone, QString code, QString password,
                                                   ApiSettings settings)
{
    const ShortLivedClient api(address, accountTimeout, settings);
    Json body = Json::object();
    body["phone"] = toStd(phone);
    body["code"] = toStd(code);
    body["password"] = toStd(password);
    co_return signInResult(
        co_await api->request(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/password/reset"), withJson(body)));
}

QCoro::Task<std::vector<OrganizationEntry>> OndrelApi::registrationOrganizations(QString address, ApiSettings settings)
{
    const ShortLivedClient api(address, accountTimeout, settings);
    const Json list = (co_await api->request(QByteArrayLiteral("GET"), QStringLiteral("/api/auth/organizations")))
                          .array("organization list");
    std::vector<OrganizationEntry> organizations;
    organizations.reserve(list.size());
    for (const Json &entry : list) {
        if (!entry.is_object())
            throw TypeError(QStringLiteral("organization list: expected objects, got ") + describeShape(entry));
        organizations.push_back(
            {requireInteger(entry, "id", "organization"), requireString(entry, "name", "organization")});
    }
    co_return organizations;
}

QCoro::Task<QString> OndrelApi::uploaderVersion(QString address, ApiSettings settings)
{
    // Same rule as the version comparison: three components without leading zeros, optional "+build".
    static const QRegularExpression versionPattern(
        QStringLiteral(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:\+\d+)?$)"));
    const ShortLivedClient api(address, versionTimeout, settings);
    const HttpHeaders headers{{QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")}};
    const ApiResponse response =
        co_await api->_send(QByteArrayLiteral("GET"), api->_uri(QStringLiteral("/api/auth/uploader-version")), headers,
                            std::nullopt, std::nullopt, {}, false);
    const ApiResult result = _decode(response);
    if (!result.isJson() || !result.json().is_object() || !result.json().contains("minimum_version") ||
        !result.json()["minimum_version"].is_string()) {
        throw FormatError(QStringLiteral("Invalid uploader version policy"));
    }
    const QString minimum = toQString(result.json()["minimum_version"].get_ref<const std::string &>());
    if (!versionPattern.match(minimum).hasMatch()) throw FormatError(QStringLiteral("Invalid uploader version"));
    co_return minimum;
}

QCoro::Task<Json> OndrelApi::me() const
{
    const auto keepAlive = shared_from_this();
    const ApiResponse response = co_await _send(QByteArrayLiteral("GET"), _uri(QStringLiteral("/api/auth/me")), _auth(),
                                                std::nullopt, std::nullopt, {}, false);
    co_return _decode(response).object("user");
}

QCoro::Task<Json> OndrelApi::updateProfile(QString displayName) const
{
    const auto keepAlive = shared_from_this();
    Json body = Json::object();
    body["display_name"] = toStd(displayName);
    co_return (co_await request(QByteArrayLiteral("PATCH"), QStringLiteral("/api/auth/profile"), withJson(body)))
        .object("user");
}

} // namespace ondrel
