/*
 * Opens a folder of encrypted videos by starting a PreviewWorker with the content key, then wraps
 * the worker's reply in a session. openWithTaskKey() decodes and checks the key, and _open() waits
 * for the worker's first answer before it builds the session. Read failures travel from the worker
 * through the EventRelay to relayFailure() on the session's thread. closeWorker() shuts down in
 * steps with bounded waits, and after each wait it checks that the session still exists.
 */
#include "preview/encrypted_preview_session.h"

#include "core/diagnostic_log.h"
#include "core/errors.h"
#include "core/future_wait.h"
#include "decrypt/batch_key.h"
#include "decrypt/encrypted_layout.h"
#include "preview/preview_worker.h"

#include <QByteArray>
#include <QDir>
#include <QPointer>

namespace ondrel {

namespace {

// How long a close waits for the worker's thread to return before leaving it to end on its own.
constexpr std::chrono::milliseconds threadEndLimit{2000};

} // namespace

// Carries the worker's read failures to the session on its thread, until the session lets go.
class EncryptedPreviewSession::EventRelay final
{
public:
    void deliver(const QString &fileId, const QString &code)
    {
        // The lock is held while the call is posted, so disconnect(), and with it the session's
        // destructor, waits until `target` is no longer in use.
        std::lock_guard lock(mutex);
        if (!target) return;
        // Queued to the session's thread; dropped by Qt if the session is gone by then.
        QMetaObject::invokeMethod(
            target, [session = target, fileId, code] { session->relayFailure(fileId, code); }, Qt::QueuedConnection);
    }
    void connect(EncryptedPreviewSession *session)
    {
        std::lock_guard lock(mutex);
        target = session;
    }
    void disconnect()
    {
        std::lock_guard lock(mutex);
        target = nullptr;
    }

private:
    std::mutex mutex;
    EncryptedPreviewSession *target = nullptr;
};

QCoro::Task<std::shared_ptr<EncryptedPreviewSession>> EncryptedPreviewSession::openWithTaskKey(QString folder,
                                                                                               QString keyBase64)
{
    QByteArray text = keyBase64.toLatin1();
    // The strict option refuses stray characters instead of skipping them. Twenty-four Base64
    // characters ending in "==" decode to 24 / 4 * 3 - 2 = 16 bytes, the length accepted below.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    SecretBytes key({reinterpret_cast<const std::uint8_t *>(decoded.decoded.constData()),
                     static_cast<std::size_t>(decoded.decoded.size())});
    // Both buffers are wiped before the check, so the throw below cannot skip it.
    wipeMemory(decoded.decoded.data(), static_cast<std::size_t>(decoded.decoded.size()));
    wipeMemory(text.data(), static_cast<std::size_t>(text.size()));
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || key.size() != contentKeyBytes) {
        qCWarning(logPreview, "encrypted preview not opened: the task's content key does not decode to 16 bytes");
        throw FormatError(QStringLiteral("预览密钥长度无效"));
    }
    // _open takes the key over; it is wiped there whatever happens.
    QCoro::Task<std::shared_ptr<EncryptedPreviewSession>> opening = _open(std::move(folder), std::move(key));
    co_return co_await std::move(opening);
}

QCoro::Task<std::shared_ptr<EncryptedPreviewSession>> EncryptedPreviewSession::_open(QString folder,
                                                                                     SecretBytes contentKey)
{
    // The relay exists before the session because the worker needs its callback at the start.
    // Until connect() sets a target, deliver() drops failures.
    auto relay = std::make_shared<EventRelay>();
    std::unique_ptr<PreviewWorker> worker =
        PreviewWorker::start(std::move(folder), std::move(contentKey),
                             [relay](const QString &fileId, const QString &code) { relay->deliver(fileId, code); });
    const std::optional<PreviewStartReply> reply = co_await awaitFutureFor(worker->startReply(), startLimit);
    // On every failure the worker is terminated as the handle goes.
    if (!reply) {
        // A finished future without a reply is taken as a failed start, an unfinished one as a
        // time-out.
        if (worker->startReply().isFinished()) {
            qCWarning(logPreview, "encrypted preview not opened: %s", previewStartFailure);
            throw FormatError(QString::fromUtf8(previewStartFailure));
        }
        qCWarning(logPreview, "encrypted preview not opened: no answer from its worker in %lld ms",
                  static_cast<long long>(startLimit.count()));
        throw TimeoutError(QStringLiteral("The preview did not start in time"));
    }
    if (!reply->failure.isEmpty()) {
        qCWarning(logPreview, "encrypted preview not opened: %s", qUtf8Printable(reply->failure));
        throw FormatError(reply->failure);
    }

    auto session = std::make_shared<EncryptedPreviewSession>(Passkey{}, std::move(worker), relay);
    session->base = reply->baseUrl;
    session->bearer = reply->authorization;
    for (const auto &[number, channels] : reply->segments)
        session->indexed.append(PreviewSegment{number, channels});
    // Connected last, so a relayed failure finds the session's fields filled in.
    relay->connect(session.get());
    qCInfo(logPreview, "encrypted preview opened: %lld segments", static_cast<long long>(session->indexed.size()));
    co_return session;
}

EncryptedPreviewSession::EncryptedPreviewSession(Passkey, std::unique_ptr<PreviewWorker> previewWorker,
                                                 std::shared_ptr<EventRelay> eventRelay)
    : worker(std::move(previewWorker)), relay(std::move(eventRelay))
{
}

EncryptedPreviewSession::~EncryptedPreviewSession()
{
    relay->disconnect();
    // The worker's handle terminates it and waits a bounded time for its thread.
}

QString EncryptedPreviewSession::envelopeBase64(const QString &folder)
{
    return _readBatch(QDir(folder).filePath(QStringLiteral("batch.key"))).envelopeBase64();
}

QString EncryptedPreviewSession::url(const QString &fileReference) const
{
    return base + QLatin1Char('/') + fileReference;
}

QCoro::Task<> EncryptedPreviewSession::prepare(int index)
{
    if (closed) throw StateError(QStringLiteral("Preview closed"));
    // An empty optional means no answer came and false means the worker refused; both end in the
    // same exception. After the wait only `index` and `ready` are used, no member of the session.
    const std::optional<bool> ready = co_await awaitFutureFor(worker->prefetch(index), prepareLimit);
    if (!ready || !*ready) {
        qCWarning(logPreview, "encrypted preview: segment %d could not be readied (%s)", index,
                  ready ? "authentication failed" : "no answer in time");
        throw FormatError(QStringLiteral("下一段认证失败"));
    }
}

QFuture<void> EncryptedPreviewSession::close()
{
    return closing.run([this] { return closeWorker(); });
}

QCoro::Task<> EncryptedPreviewSession::closeWorker()
{
    if (closed) co_return;
    // Set before the first wait, so prepare() and relayFailure() turn calls away during the
    // shutdown and a second run returns without another close request.
    closed = true;
    relay->disconnect();
    ++closeRequests;
    const QPointer<EncryptedPreviewSession> alive(this);
    // A worker that does not answer in time is terminated all the same.
    co_await awaitFutureFor(worker->close(), closeLimit);
    // The session may have been destroyed during the wait, and `worker` with it.
    if (!alive) co_return;
    worker->terminate();
    // Together with closeLimit, the two limits add up to 3000 + 2000 = 5000 ms.
    co_await awaitFutureFor(worker->ended(), threadEndLimit);
    if (!alive) co_return;
    worker->release();
}

void EncryptedPreviewSession::relayFailure(const QString &fileId, const QString &code)
{
    // A failure queued before disconnect() can still arrive after the close began.
    if (closed) return;
    // The player asks again after a failure; one line per file and kind is enough.
    const QString seen = code + u' ' + fileId;
    if (!loggedFailures.contains(seen)) {
        loggedFailures.insert(seen);
        qCWarning(logPreview, "encrypted preview: read failure %s on file %s", qUtf8Printable(code),
                  qUtf8Printable(fileId));
    }
    Q_EMIT failures(PreviewReadFailure{fileId, code});
}

} // namespace ondrel
