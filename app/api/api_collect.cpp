#include "api/api_json.h"
#include "api/json_text.h"
#include "api/ondrel_api.h"
#include "api/response_text.h"

#include "core/errors.h"

namespace ondrel {
namespace {

QString uploadPath(qint64 uploadId)
{
    return QStringLiteral("/api/collect/uploads/%1").arg(uploadId);
}

QString filePath(qint64 uploadId, qint64 fileId)
{
    return uploadPath(uploadId) + QStringLiteral("/files/%1").arg(fileId);
}

QString partPath(qint64 uploadId, qint64 fileId, int partNumber)
{
    return filePath(uploadId, fileId) + QStringLiteral("/parts/%1").arg(partNumber);
}

// The presigned address comes from the service; only HTTP(S) may be written to, never a local file. Parsed as
// received: object stores sign addresses with "|", "[" or "{" left unencoded.
QUrl presignedUri(const QString &url)
{
    const QUrl uri(url, QUrl::TolerantMode);
    const QString scheme = uri.scheme().toLower();
    if (!uri.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        uri.host().isEmpty()) {
        throw FormatError(QStringLiteral("invalid presigned URL"));
    }
    return uri;
}

std::shared_ptr<PartTransport> orOwnTransport(std::shared_ptr<PartTransport> transport)
{
    return transport ? std::move(transport) : std::make_shared<PartTransport>();
}

} // namespace

qint64 partSizeOf(const Json &initFileReply)
{
    const auto found = initFileReply.find("part_size");
    if (found == initFileReply.end() || found->is_null()) return OndrelApi::defaultPartSize;
    return requireInteger(initFileReply, "part_size", "file start");
}

QCoro::Task<Json> OndrelApi::createUpload(Json body) const
{
    const auto keepAlive = shared_from_this();
    const Json reply =
        (co_await request(QByteArrayLiteral("POST"), QStringLiteral("/api/collect/uploads"), withJson(std::move(body))))
            .object("upload session");
    requireInteger(reply, "id", "upload session");
    requireArray(reply, "files", "upload session");
    co_return reply;
}

QCoro::Task<Json> OndrelApi::session(qint64 uploadId) const
{
    const auto keepAlive = shared_from_this();
    co_return (co_await request(QByteArrayLiteral("GET"), uploadPath(uploadId) + QStringLiteral("/detail")))
        .object("upload session detail");
}

QCoro::Task<Json> OndrelApi::initFile(qint64 uploadId, qint64 fileId) const
{
    const auto keepAlive = shared_from_this();
    co_return (co_await request(QByteArrayLiteral("POST"), filePath(uploadId, fileId) + QStringLiteral("/init")))
        .object("file start");
}

QCoro::Task<Json> OndrelApi::partUrl(qint64 uploadId, qint64 fileId, int partNumber) const
{
    const auto keepAlive = shared_from_this();
    co_return (co_await request(QByteArrayLiteral("GET"), partPath(uploadId, fileId, partNumber)))
        .object("part target");
}

QCoro::Task<Json> OndrelApi::putPart(qint64 uploadId, qint64 fileId, int partNumber, QByteArray bytes,
                                     CancelCheck cancelled, std::shared_ptr<PartTransport> transport) const
{
    const auto keepAlive = shared_from_this();
    HttpHeaders headers = _auth();
    setHeader(headers, QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream"));
    const ApiResponse response = co_await _send(QByteArrayLiteral("PUT"), _uri(partPath(uploadId, fileId, partNumber)),
                                                std::move(headers), std::nullopt, std::move(bytes),
                                                std::move(cancelled), true, orOwnTransport(std::move(transport)));
    co_return _decodeStored(response).object("part upload");
}

QCoro::Task<QString> OndrelApi::putPresigned(QString url, QByteArray bytes, Json headers, CancelCheck cancelled,
                                             std::shared_ptr<PartTransport> transport) const
{
    const auto keepAlive = shared_from_this();
    if (!headers.is_null() && !headers.is_object()) {
        throw TypeError(QStringLiteral("presigned headers: expected an object, got ") + describeShape(headers));
    }
    // The presigned address carries its own authorization, so no bearer token is added.
    HttpHeaders sent;
    if (headers.is_object()) {
        for (const auto &[name, value] : headers.items())
            sent.append({QByteArray::fromStdString(name), jsonText(value).toUtf8()});
    }
    const QUrl uri = presignedUri(url);
    const ApiResponse response =
        co_await _send(QByteArrayLiteral("PUT"), uri, std::move(sent), std::nullopt, std::move(bytes),
                       std::move(cancelled), true, orOwnTransport(std::move(transport)));
    // A redirect that was not followed stored nothing either.
    if (response.statusCode >= 300) {
        const QString text = responseText(response);
        throw ApiException(response.statusCode, text.isEmpty() ? QStringLiteral("presign PUT failed") : text);
    }
    QString etag = QString::fromLatin1(response.header(QByteArrayLiteral("etag")).value_or(QByteArray()));
    etag.remove(u'"');
    co_return etag;
}

QCoro::Task<> OndrelApi::ackPart(qint64 uploadId, qint64 fileId, int partNumber, QString etag) const
{
    const auto keepAlive = shared_from_this();
    Json body = Json::object();
    body["etag"] = toStd(etag);
    co_await request(QByteArrayLiteral("POST"), partPath(uploadId, fileId, partNumber) + QStringLiteral("/ack"),
                     withJson(std::move(body)));
}

QCoro::Task<> OndrelApi::completeFile(qint64 uploadId, qint64 fileId, std::optional<QString> sha256) const
{
    const auto keepAlive = shared_from_this();
    Json body = Json::object();
    if (sha256 && !sha256->isEmpty()) body["sha256"] = toStd(*sha256);
    co_await request(QByteArrayLiteral("POST"), filePath(uploadId, fileId) + QStringLiteral("/complete"),
                     withJson(std::move(body)));
}

QCoro::Task<Json> OndrelApi::commit(qint64 uploadId, bool validate) const
{
    const auto keepAlive = shared_from_this();
    Json body = Json::object();
    body["validate_data"] = validate;
    co_return (co_await request(QByteArrayLiteral("POST"), uploadPath(uploadId) + QStringLiteral("/commit"),
                                withJson(std::move(body))))
        .object("commit");
}

QCoro::Task<Json> OndrelApi::labels() const
{
    const auto keepAlive = shared_from_this();
    co_return (co_await request(QByteArrayLiteral("GET"), QStringLiteral("/api/collect/labels"))).array("labels");
}

QCoro::Task<Json> OndrelApi::lookupDevice(QString serial) const
{
    const auto keepAlive = shared_from_this();
    QUrl uri = _uri(QStringLiteral("/api/collect/devices/lookup"));
    // Encoded in full so that a serial cannot add query parameters of its own.
    uri.setQuery(QStringLiteral("serial=") + QString::fromLatin1(QUrl::toPercentEncoding(serial)), QUrl::StrictMode);
    const ApiResponse response =
        co_await _send(QByteArrayLiteral("GET"), uri, _auth(), std::nullopt, std::nullopt, {}, true);
    if (response.statusCode == 404) co_return co_await _lookupFromList(serial);
    co_return _decode(response).object("device");
}

QCoro::Task<Json> OndrelApi::_lookupFromList(QString serial) const
{
    const auto keepAlive = shared_from_this();
    const QString wanted = serial.trimmed();
    const Json devices =
        (co_await request(QByteArrayLiteral("GET"), QStringLiteral("/api/collect/devices"))).array("device list");
    for (const Json &device : devices) {
        if (!device.is_object())
            throw TypeError(QStringLiteral("device list: expected objects, got ") + describeShape(device));
        const auto number = device.find("serial_number");
        if (number == device.end() || !number->is_string()) continue;
        if (toQString(number->get_ref<const std::string &>()).trimmed() != wanted) continue;
        const auto collector = device.find("collector_id");
        if (collector != device.end() && !collector->is_null()) co_return device;
        throw ApiException(400, QStringLiteral("设备未绑定采集员"));
    }
    throw ApiException(400, QStringLiteral("设备未登记"));
}

} // namespace ondrel
