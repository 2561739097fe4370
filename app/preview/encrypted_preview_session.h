#pragma once

#include "core/memoised_close.h"
#include "core/secret_bytes.h"
#include "preview/preview_session.h"

#include <QSet>

#include <chrono>
#include <memory>

namespace ondrel {

class PreviewWorker;

// A folder of encrypted videos played through the loopback preview server: the server's URLs, the header it
// demands, and its read failures as a signal.
class EncryptedPreviewSession final : public VideoPreviewSession
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds startLimit{30000};
    static constexpr std::chrono::milliseconds prepareLimit{30000};
    static constexpr std::chrono::milliseconds closeLimit{3000};

    // A session with the task's content key in Base64. FormatError "预览密钥长度无效" unless it decodes to 16 bytes
    // (no worker is started then), FormatError with the worker's start-failure text, TimeoutError when the worker
    // does not answer in time. The decoded key is wiped whatever happens.
    static QCoro::Task<std::shared_ptr<EncryptedPreviewSession>> openWithTaskKey(QString folder, QString keyBase64);
    // The wrapped content key of the folder's batch.key in standard Base64 (what the service unwraps).
    static QString envelopeBase64(const QString &folder);

    class EventRelay;
    struct Passkey
    {
    private:
        Passkey() = default;
        friend class EncryptedPreviewSession;
    };
    EncryptedPreviewSession(Passkey, std::unique_ptr<PreviewWorker> worker, std::shared_ptr<EventRelay> relay);
    ~EncryptedPreviewSession() override;

    const QList<PreviewSegment> &segments() const override { return indexed; }
    // baseUrl + "/" + id; the id is not checked (the server answers 404).
    QString url(const QString &fileReference) const override;
    // StateError "Preview closed" after close; FormatError "下一段认证失败" when the worker could not ready it.
    QCoro::Task<> prepare(int index) override;
    QFuture<void> close() override;
    bool isClosed() const override { return closed; }

    // "Bearer " + the worker's token: the "Authorization" header of every request.
    const QString &authorization() const { return bearer; }
    const QString &baseUrl() const { return base; }
    // How many close requests went to the worker (one at most, however often close() is called).
    int closeRequestsSent() const { return closeRequests; }

Q_SIGNALS:
    void failures(const ondrel::PreviewReadFailure &failure);

private:
    static QCoro::Task<std::shared_ptr<EncryptedPreviewSession>> _open(QString folder, SecretBytes contentKey);
    QCoro::Task<> closeWorker();
    void relayFailure(const QString &fileId, const QString &code);

    std::unique_ptr<PreviewWorker> worker;
    std::shared_ptr<EventRelay> relay;
    QString base;
    QString bearer;
    QList<PreviewSegment> indexed;
    bool closed = false;
    int closeRequests = 0;
    QSet<QString> loggedFailures;
    MemoisedClose closing;
};

} // namespace ondrel
