#pragma once

#include "api/api_clock.h"
#include "api/api_errors.h"
#include "api/api_types.h"
#include "api/part_transport.h"
#include "core/servers.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace ondrel {

// Where a client may connect and how it waits between retries.
struct ApiSettings
{
    // The address accepted besides loopback hosts: the built-in one, or the run's --service address.
    QString defaultServer = builtInDefaultServer();
    std::shared_ptr<ApiClock> clock = ApiClock::system();
};

// Part size of a file start reply: "part_size", or 32 MiB when it is absent or null.
qint64 partSizeOf(const Json &initFileReply);

// The client of the data-collection service. Create it with create(); it stays alive while any of its
// calls runs, and close() aborts what is still in flight. Calls never change its address, token or time
// limit, so they are const: a screen holds a shared_ptr<const OndrelApi> and only the owner may close it.
class OndrelApi final : public std::enable_shared_from_this<OndrelApi>
{
    struct Passkey
    {
        explicit Passkey() = default;
    };

public:
    static constexpr std::chrono::milliseconds sessionTimeout{300'000};
    static constexpr std::chrono::milliseconds probeTimeout{8'000};
    static constexpr std::chrono::milliseconds versionTimeout{8'000};
    static constexpr std::chrono::milliseconds accountTimeout{20'000};
    static constexpr int maxAttempts = 4;
    static constexpr qint64 privateKeyMaxBytes = 16'384;
    static constexpr qint64 defaultPartSize = 33'554'432;

    // Throws FormatError("invalid_server" or "kelvane_only") for an address clientServer rejects.
    static std::shared_ptr<OndrelApi> create(const QString &address, const QString &token,
                                             std::chrono::milliseconds timeout, const ApiSettings &settings = {});
    OndrelApi(Passkey, QString baseUrl, QString token, std::chrono::milliseconds timeout, ApiSettings settings);
    ~OndrelApi();
    Q_DISABLE_COPY_MOVE(OndrelApi)

    const QString &baseUrl() const noexcept { return base; }
    const QString &token() const noexcept { return bearer; }
    std::chrono::milliseconds timeout() const noexcept { return attemptLimit; }
    bool isClosed() const noexcept { return closed; }

    // JSON in, decoded JSON (or text, or nothing for 204) out; ApiException for status 400 and above.
    QCoro::Task<ApiResult> request(QByteArray method, QString path, RequestOptions options = {}) const;

    // Aborts every request still running; later calls fail with StateError.
    void close();

    // Account and version calls without a session, each on a client of its own that is closed afterwards.
    static QCoro::Task<SignInResult> login(QString address, QString username, QString password,
                                           ApiSettings settings = {});
    static QCoro::Task<SignInResult> loginPhone(QString address, QString phone, QString code,
                                                ApiSettings settings = {});
    static QCoro::Task<std::optional<QString>> requestOtp(QString address, QString phone, QString purpose,
                                                          ApiSettings settings = {});
    static QCoro::Task<SignInResult> registerAccount(QString address, QString phone, QString code, QString displayName,
                                                     QString password, std::optional<qint64> organizationId,
                                                     std::optional<QString> newOrganizationName,
                                                     ApiSettings settings = {});
    static QCoro::Task<SignInResult> resetPassword(QString address, QString phone, QString code, QString password,
                                                   ApiSettings settings = {});
    static QCoro::Task<std::vector<OrganizationEntry>> registrationOrganizations(QString address,
                                                                                 ApiSettings settings = {});
    // The service's minimum client version, already checked to read as major.minor.patch.
    static QCoro::Task<QString> uploaderVersion(QString address, ApiSettings settings = {});

    // Account calls on a client with a token.
    QCoro::Task<Json> me() const;
    QCoro::Task<Json> updateProfile(QString displayName) const;

    // Upload sessions, labels and device lookup.
    QCoro::Task<Json> createUpload(Json body) const;
    QCoro::Task<Json> session(qint64 uploadId) const;
    QCoro::Task<Json> initFile(qint64 uploadId, qint64 fileId) const;
    QCoro::Task<Json> partUrl(qint64 uploadId, qint64 fileId, int partNumber) const;
    // Part bodies go out over transport (libcurl, one per upload run), or over one made for the call when it is null.
    // The bytes are shared, never copied, and no reference to them is kept once the call ended.
    QCoro::Task<Json> putPart(qint64 uploadId, qint64 fileId, int partNumber, QByteArray bytes,
                              CancelCheck cancelled = {}, std::shared_ptr<PartTransport> transport = {}) const;
    // Returns the stored part's entity tag without quotes, or "" when the store sent none.
    QCoro::Task<QString> putPresigned(QString url, QByteArray bytes, Json headers, CancelCheck cancelled = {},
                                      std::shared_ptr<PartTransport> transport = {}) const;
    QCoro::Task<> ackPart(qint64 uploadId, qint64 fileId, int partNumber, QString etag) const;
    QCoro::Task<> completeFile(qint64 uploadId, qint64 fileId, std::optional<QString> sha256) const;
    QCoro::Task<Json> commit(qint64 uploadId, bool validate) const;
    QCoro::Task<Json> labels() const;
    QCoro::Task<Json> lookupDevice(QString serial) const;

    // Device registry.
    QCoro::Task<Json> myDevices() const;
    QCoro::Task<std::vector<Json>> deviceNames() const;
    QCoro::Task<Json> createDevice(Json body) const;

    // Client decryption.
    QCoro::Task<Json> appDecryptionPermission(QString sn) const;
    // The PEM text of the device's private key, as UTF-8 bytes so that the caller can wipe them.
    QCoro::Task<QByteArray> appDecryptionPrivateKey(QString sn) const;
    QCoro::Task<QString> appPreviewTaskKey(QString sn, QString envelopeBase64) const;

private:
    struct Attempt;

    QUrl _uri(const QString &path) const;
    HttpHeaders _auth() const;
    // With a part transport and a body, the body goes out over libcurl; the retry rules are the same either way.
    QCoro::Task<ApiResponse> _send(QByteArray method, QUrl uri, HttpHeaders headers, std::optional<Json> jsonBody,
                                   std::optional<QByteArray> bytes, CancelCheck cancelled, bool retry = false,
                                   std::shared_ptr<PartTransport> partTransport = {}) const;
    // By value: the arguments live in the frame across the wait (the body's bytes are shared, not copied).
    QCoro::Task<Attempt> attemptOnce(QByteArray method, QUrl uri, HttpHeaders headers, std::optional<QByteArray> body,
                                     CancelCheck cancelled) const;
    QCoro::Task<Attempt> attemptPart(PartRequest request, std::shared_ptr<PartTransport> transport,
                                     CancelCheck cancelled) const;
    // As _decode, and a 3xx is an ApiException too: for calls whose success stores something.
    static ApiResult _decodeStored(const ApiResponse &response);
    // Throws the ApiException of an error response.
    [[noreturn]] static void _fail(const ApiResponse &response, const std::optional<Json> &json,
                                   const ApiResult &result, const QString &bodyText);
    static ApiResult _decode(const ApiResponse &response);
    static QString _detail(const ApiResult &result, const QString &bodyText);
    QCoro::Task<Json> _lookupFromList(QString serial) const;
    void ensureOpen() const;

    QString base;
    QString bearer;
    std::chrono::milliseconds attemptLimit;
    ApiSettings settings;
    // Transport plumbing, not the client's state: a const call still sends through it and tracks its reply.
    mutable std::unique_ptr<QNetworkAccessManager> manager;
    mutable QSet<QNetworkReply *> inFlight;
    // Stop functions of the part transfers under way, so that close() ends them too.
    mutable std::map<quint64, std::function<void()>> partsInFlight;
    mutable quint64 partsStarted = 0;
    bool closed = false;
};

} // namespace ondrel
