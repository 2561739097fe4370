#pragma once

#include "core/secret_bytes.h"
#include "preview/block_source.h"

#include <QFuture>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace ondrel {

// The one text an opener sees when the worker cannot start; the cause stays inside the worker.
inline constexpr char previewStartFailure[] = "无法打开加密预览，请检查视频、密钥及目录权限";

// The worker's first answer: either `failure` (the start-failure text), or the address it serves, the header value a
// client must send and the segments (number → channel → file id), sorted by number.
struct PreviewStartReply
{
    QString failure;
    QString baseUrl;       // "http://127.0.0.1:PORT"; the URL of file id X is baseUrl + "/" + X
    QString authorization; // "Bearer " + token
    QList<std::pair<qint64, QMap<int, QString>>> segments;
};

// Where the worker reports read failures: (file id, code), called on the worker's thread.
using PreviewEventSink = std::function<void(const QString &fileId, const QString &code)>;

// Handle of a preview worker: one thread with one asynchronous event loop that serves decrypted video over loopback
// HTTP, prefetches segments and shuts down on request. Every member may be called from any one thread.
class PreviewWorker final
{
public:
    // Starts the worker on an encrypted session folder with its 16-byte content key (taken over and wiped).
    static std::unique_ptr<PreviewWorker> start(QString folder, SecretBytes contentKey, PreviewEventSink events);
    // Starts the same server over any block source, one segment per file with the file on channel 0 (the
    // benchmarks serve plain files through it).
    static std::unique_ptr<PreviewWorker> serve(std::unique_ptr<BlockSource> source, PreviewEventSink events);

    // Terminates the worker (see terminate()) and waits a bounded time for its thread.
    ~PreviewWorker();
    PreviewWorker(const PreviewWorker &) = delete;
    PreviewWorker &operator=(const PreviewWorker &) = delete;

    // The first answer; a worker that ended without one leaves it cancelled.
    QFuture<PreviewStartReply> startReply() const;
    // Prefetches the first blocks of the segment at `segmentIndex` (position in the sorted segments); true when every
    // block is ready, false on any failure. Control requests are handled one at a time, in order.
    QFuture<bool> prefetch(int segmentIndex);
    // Shuts the worker down: requests refused, connections cut, running handlers awaited, channels closed, key wiped;
    // then true.
    QFuture<bool> close();
    // Stops the event loop and the channel threads at once, without the orderly shutdown; returns without waiting.
    void terminate() noexcept;
    // Finished when the worker's thread has returned.
    QFuture<void> ended() const;
    // Joins the thread if it has ended, else lets it finish on its own (it owns everything it touches).
    void release() noexcept;

    class Shared;
    // Only the factories make workers.
    struct Passkey
    {
    private:
        Passkey() = default;
        friend class PreviewWorker;
    };
    PreviewWorker(Passkey, std::shared_ptr<Shared> shared);

private:
    std::shared_ptr<Shared> shared;
    std::thread thread;
};

} // namespace ondrel
