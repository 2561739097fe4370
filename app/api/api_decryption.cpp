#include "api/api_json.h"
#include "api/json_text.h"
#include "api/ondrel_api.h"

#include <QStringDecoder>

namespace ondrel {

QCoro::Task<Json> OndrelApi::appDecryptionPermission(QString sn) const
{
    const auto keepAlive = shared_from_this();
    Json body = Json::object();
    body["sn"] = toStd(sn);
    co_return (co_await request(QByteArrayLiteral("POST"), QStringLiteral("/api/customer-decryption/app-permission"),
                                withJson(std::move(body))))
        .object("decryption permission");
}

QCoro::Task<QByteArray> OndrelApi::appDecryptionPrivateKey(QString sn) const
{
    const auto keepAlive = shared_from_this();
    Json body = Json::object();
    body["sn"] = toStd(sn);
    // The body is the PEM text itself, so it bypasses JSON decoding.
    const ApiResponse response =
        co_await _send(QByteArrayLiteral("POST"), _uri(QStringLiteral("/api/customer-decryption/app-private-key")),
                       _auth(), std::move(body), std::nullopt, {}, false);
    if (response.statusCode >= 400) _decode(response);
    const auto invalid = [&] { return ApiException(response.statusCode, QStringLiteral("设备私钥响应无效")); };
    if (response.statusCode != 200 || response.body.size() > privateKeyMaxBytes) throw invalid();
    QStringDecoder utf8(QStringConverter::Utf8);
    // Decoded only to check it; the bytes go back so that the caller can wipe them.
    QString check = utf8.decode(response.body);
    check.fill(QChar(0));
    if (utf8.hasError()) throw invalid();
    co_return response.body;
}

QCoro::Task<QString> OndrelApi::appPreviewTaskKey(QString sn, QString envelopeBase64) const
{
    const auto keepAlive = shared_from_this();
    Json body = Json::object();
    body["sn"] = toStd(sn);
    body["envelope_base64"] = toStd(envelopeBase64);
    const Json reply =
        (co_await request(QByteArrayLiteral("POST"), QStringLiteral("/api/customer-decryption/app-preview-key"),
                          withJson(std::move(body))))
            .object("preview key");
    const auto algorithm = reply.find("algorithm");
    const auto key = reply.find("key_base64");
    if (algorithm == reply.end() || *algorithm != "AES-128-GCM" || key == reply.end() || !key->is_string()) {
        throw ApiException(502, QStringLiteral("预览密钥响应无效"));
    }
    co_return toQString(key->get_ref<const std::string &>());
}

} // namespace ondrel
