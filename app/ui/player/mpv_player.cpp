/*
 * Runs one libmpv engine per player and turns its asynchronous replies and events into futures and
 * change reports. A call goes out with a new reply id and leaves a handler in `replies`; the
 * engine's wakeup posts drainEvents() to the player's thread, and handleEvent() then settles
 * replies, the pending load or the waiting seeks. That state belongs to the player's thread;
 * wakeup() alone runs on engine threads and touches just `drainPosted`. Disposal goes through
 * detach(), which releases the render context and fails all waiters, and then startTermination(),
 * which ends the engine on a pool thread.
 */
#include "ui/player/mpv_player.h"

#include "ui/player/mpv_video_surface.h"

#include <QCoroFuture>
#include <QMetaObject>
#include <QThreadPool>
#include <QUrl>

#include <mpv/client.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace ondrel {

namespace {

const char *const disposedText = "The player was disposed";

// Strings handed to the engine, kept alive for the call.
class NodeList final
{
public:
    // The nodes point into this object's own copy of the texts, and `node` points at `list`, which
    // is why the object cannot be copied or moved and must outlive the engine call. The engine
    // reads each text up to its first zero byte.
    explicit NodeList(const QList<QByteArray> &items) : texts(items)
    {
        nodes.reserve(static_cast<std::size_t>(texts.size()));
        for (QByteArray &text : texts) {
            mpv_node item{};
            item.format = MPV_FORMAT_STRING;
            item.u.string = text.data();
            nodes.push_back(item);
        }
        // The array's address is taken only when all nodes are in, since growing the vector could
        // move them.
        list.num = static_cast<int>(nodes.size());
        list.values = nodes.data();
        list.keys = nullptr;
        node.format = MPV_FORMAT_NODE_ARRAY;
        node.u.list = &list;
    }
    Q_DISABLE_COPY_MOVE(NodeList)

    mpv_node *get() { return &node; }

private:
    QList<QByteArray> texts;
    std::vector<mpv_node> nodes;
    mpv_node_list list{};
    mpv_node node{};
};

QList<QByteArray> utf8(const QStringList &texts)
{
    QList<QByteArray> bytes;
    bytes.reserve(texts.size());
    for (const QString &text : texts)
        bytes.append(text.toUtf8());
    return bytes;
}

QString errorText(int error)
{
    // failAllWaiters() passes this code to handlers whose reply will never come, so they report a
    // disposed player instead of the engine's own wording.
    if (error == MPV_ERROR_UNINITIALIZED) return QString::fromLatin1(disposedText);
    return QString::fromUtf8(mpv_error_string(error));
}

// Storing the exception alone does not end the wait; finish() does. The promise must have been
// started and not yet finished.
void fail(QPromise<void> &promise, const QString &text)
{
    promise.setException(std::make_exception_ptr(PlayerError(text)));
    promise.finish();
}

// QPromise cannot be copied, so it is shared: the reply handler, and for a load or a seek the
// player's own record too, hold the same one.
std::shared_ptr<QPromise<void>> startedPromise()
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    return promise;
}

std::chrono::milliseconds fromSeconds(double seconds)
{
    // Infinite, undefined and negative times become 0, and the rest is rounded to whole
    // milliseconds: 12.3456 s gives 12346.
    if (!std::isfinite(seconds) || seconds < 0) return std::chrono::milliseconds{0};
    return std::chrono::milliseconds{std::llround(seconds * 1000.0)};
}

// Returns a pointer into the map, or null when the node is not a map or lacks the key. For a map
// that came with an event the pointer ends with that event.
const mpv_node *mapValue(const mpv_node &map, const char *key)
{
    if (map.format != MPV_FORMAT_NODE_MAP || !map.u.list) return nullptr;
    for (int i = 0; i < map.u.list->num; ++i) {
        if (std::strcmp(map.u.list->keys[i], key) == 0) return &map.u.list->values[i];
    }
    return nullptr;
}

std::optional<std::int64_t> mapInteger(const mpv_node &map, const char *key)
{
    const mpv_node *value = mapValue(map, key);
    if (!value) return std::nullopt;
    // Whole numbers pass as they are and doubles are rounded, so 1919.6 becomes 1920. A missing
    // key or another format gives no value.
    if (value->format == MPV_FORMAT_INT64) return value->u.int64;
    if (value->format == MPV_FORMAT_DOUBLE) return std::llround(value->u.double_);
    return std::nullopt;
}

// What "auto-safe" hardware decoding says while it looks for devices a machine may not have (no CUDA library, no
// VA-API driver): the engine then decodes in software, and none of it is a playback failure. Failures of a decoder
// that was found come from the decoder itself ("ffmpeg/video", "vd") and still count.
bool isHardwareProbeNoise(const char *prefix, const QString &text)
{
    static constexpr const char *devicePrefixes[] = {"vaapi",  "vdpau", "cuda",  "nvdec",       "drm",
                                                     "vulkan", "d3d11", "dxva2", "videotoolbox"};
    for (const char *device : devicePrefixes) {
        if (std::strcmp(prefix, device) == 0) return true;
    }
    // The prefix has to be exactly "ffmpeg", so messages from "ffmpeg/video" are not caught here.
    return std::strcmp(prefix, "ffmpeg") == 0 && text.startsWith(QLatin1String("AVHWDeviceContext:"));
}

} // namespace

MpvPlayer::MpvPlayer(const PlayerOptions &options) : allowedProtocols(options.allowedProtocols)
{
    handle = mpv_create();
    // A non-C LC_NUMERIC is the usual reason; the backend sets it before the first player.
    if (!handle) throw PlayerError(QStringLiteral("The video engine could not be created"));
    // A constructor that throws gets no destructor call, so the engine has to be ended in the
    // catch block or it would leak.
    try {
        // Pictures go only to the surface's render context.
        setOption("vo", QStringLiteral("libmpv"));
        setOption("hwdec", QStringLiteral("auto-safe"));
        // An idle engine waits for files; the end of a file leaves its last picture and is reported, not unloaded.
        setOption("idle", QStringLiteral("yes"));
        setOption("keep-open", QStringLiteral("yes"));
        setOption("pause", QStringLiteral("yes"));
        setOption("demuxer-max-bytes", QString::number(options.demuxerMaxBytes));
        setOption("msg-level", QStringLiteral("all=") + options.logLevel);
        // No user interface, key bindings, scripts or helpers of the engine's own; nothing read beside the file.
        for (const char *off :
             {"osc", "input-default-bindings", "input-vo-keyboard", "load-scripts", "ytdl", "load-stats-overlay",
              "load-osd-console", "load-auto-profiles", "sub-auto", "audio-file-auto", "cover-art-auto",
              "autoload-files", "access-references", "ordered-chapters", "load-unsafe-playlists", "audio-display"}) {
            // A refused option throws, so the engine in use must know every name in this list.
            setOption(off, QStringLiteral("no"));
        }
        // Sound stays possible (the caller sets the volume); a machine without an audio device still plays.
        setOption("audio-fallback-to-null", QStringLiteral("yes"));
        // The engine's own streams are checked in open(); these stop the library it reads network sources and nested
        // files with. An empty list restricts nothing.
        if (!allowedProtocols.isEmpty()) {
            setLavfWhitelist("stream-lavf-o", allowedProtocols);
            setLavfWhitelist("demuxer-lavf-o", allowedProtocols);
        }
        // Comes after the options, some of which are read only while the engine starts, and before
        // the observers, which need a running engine.
        if (const int error = mpv_initialize(handle); error < 0) {
            throw PlayerError(QStringLiteral("The video engine could not start: ") + errorText(error));
        }
        if (const int error = mpv_request_log_messages(handle, options.logLevel.toUtf8().constData()); error < 0) {
            throw PlayerError(QStringLiteral("Unknown log level ") + options.logLevel);
        }
        // Each observed property is reported once at the start and again on changes, as an event
        // that handlePropertyChange() tells apart by name. The id 0 is therefore never looked at.
        mpv_observe_property(handle, 0, "time-pos", MPV_FORMAT_DOUBLE);
        mpv_observe_property(handle, 0, "duration", MPV_FORMAT_DOUBLE);
        mpv_observe_property(handle, 0, "eof-reached", MPV_FORMAT_FLAG);
        mpv_observe_property(handle, 0, "paused-for-cache", MPV_FORMAT_FLAG);
        mpv_observe_property(handle, 0, "video-params", MPV_FORMAT_NODE);
    } catch (...) {
        mpv_terminate_destroy(std::exchange(handle, nullptr));
        throw;
    }
    // The engine keeps a plain pointer to this player, so detach() has to clear the callback
    // before the player goes. It is set after the try block, when construction can no longer fail.
    mpv_set_wakeup_callback(handle, &MpvPlayer::wakeup, this);
    // Whatever the engine queued while it started.
    wakeup(this);
}

// Covers a player that is dropped without dispose(). The pool task keeps the handle and the
// promise but not the player, so the engine may end after this object is gone.
MpvPlayer::~MpvPlayer()
{
    if (!disposed()) startTermination(detach());
}

void MpvPlayer::setOption(const char *name, const QString &value)
{
    if (const int error = mpv_set_option_string(handle, name, value.toUtf8().constData()); error < 0) {
        throw PlayerError(QStringLiteral("The video engine refused the option %1=%2: %3")
                              .arg(QString::fromLatin1(name), value, errorText(error)));
    }
}

// The option is a list of key and value pairs whose text form is split at commas, and the protocol
// list itself contains commas. A map node with one key passes it unsplit: "file" and "HTTPS"
// arrive as "file,https". All pointers lead to locals that live through the call.
void MpvPlayer::setLavfWhitelist(const char *name, const QStringList &protocols)
{
    QByteArray key("protocol_whitelist");
    QByteArray value = protocols.join(QLatin1Char(',')).toLower().toUtf8();
    char *keys[] = {key.data()};
    mpv_node item{};
    item.format = MPV_FORMAT_STRING;
    item.u.string = value.data();
    mpv_node_list list{1, &item, keys};
    mpv_node node{};
    node.format = MPV_FORMAT_NODE_MAP;
    node.u.list = &list;
    if (const int error = mpv_set_option(handle, name, MPV_FORMAT_NODE, &node); error < 0) {
        throw PlayerError(QStringLiteral("The video engine refused the option %1: %2")
                              .arg(QString::fromLatin1(name), errorText(error)));
    }
}

// Unlike setPropertyAsync() this waits for the engine to take the value, so a refusal is thrown
// from the call itself.
void MpvPlayer::setEngineProperty(const QString &name, const QString &value)
{
    if (!handle) throw PlayerError(QString::fromLatin1(disposedText));
    const QByteArray key = name.toUtf8();
    if (const int error = mpv_set_property_string(handle, key.constData(), value.toUtf8().constData()); error < 0) {
        throw PlayerError(QStringLiteral("The video engine refused %1=%2: %3").arg(name, value, errorText(error)));
    }
}

QString MpvPlayer::engineProperty(const QString &name) const
{
    if (!handle) throw PlayerError(QString::fromLatin1(disposedText));
    char *value = mpv_get_property_string(handle, name.toUtf8().constData());
    if (!value) throw PlayerError(QStringLiteral("The video engine has no value for ") + name);
    QString text = QString::fromUtf8(value);
    // The engine allocated the text, so it is given back once copied.
    mpv_free(value);
    return text;
}

// An empty list allows everything. For "C:/clips/a.mp4" the scheme is "c", a single letter, so it
// counts as "file"; a path without any scheme does too. The list must then contain "file" for it
// to open.
void MpvPlayer::checkProtocol(const QString &url) const
{
    if (allowedProtocols.isEmpty()) return;
    QString scheme = QUrl(url).scheme().toLower();
    // A bare path (or a drive letter) is a local file.
    if (scheme.size() <= 1) scheme = QStringLiteral("file");
    if (!allowedProtocols.contains(scheme, Qt::CaseInsensitive)) {
        throw PlayerError(QStringLiteral("The protocol %1 is not allowed for this player").arg(scheme));
    }
}

// Replaces the whole list, so an empty one also removes the headers of the file before. The
// headers go over as an array of strings, which keeps a comma inside a value from splitting it.
void MpvPlayer::setHeaders(const HttpHeaders &headers)
{
    QList<QByteArray> lines;
    for (const auto &[name, value] : headers) {
        // One header per line: a line break would smuggle in another.
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n')) {
            throw PlayerError(QStringLiteral("A request header contains a line break"));
        }
        lines.append(name + ": " + value);
    }
    NodeList list(lines);
    if (const int error = mpv_set_property(handle, "http-header-fields", MPV_FORMAT_NODE, list.get()); error < 0) {
        throw PlayerError(QStringLiteral("The video engine refused the request headers: ") + errorText(error));
    }
}

// Needs a live engine, which callers check first. When the engine refuses the command at once this
// throws and `onReply` is never called; later errors reach the handler through its first argument.
void MpvPlayer::command(const QStringList &arguments, ReplyHandler onReply)
{
    const std::uint64_t id = newReplyId();
    NodeList list(utf8(arguments));
    if (const int error = mpv_command_node_async(handle, id, list.get()); error < 0) {
        throw PlayerError(QStringLiteral("The video engine refused %1: %2").arg(arguments.value(0), errorText(error)));
    }
    // Storing the handler after sending loses no reply: replies are read in drainEvents() on this
    // same thread, which cannot run before this method returns.
    replies.emplace(id, std::move(onReply));
}

QFuture<void> MpvPlayer::setPropertyAsync(const char *name, const QString &value)
{
    if (!handle) throw PlayerError(QString::fromLatin1(disposedText));
    const std::uint64_t id = newReplyId();
    QByteArray bytes = value.toUtf8();
    char *text = bytes.data();
    // For a string the engine expects the address of the pointer, not the pointer.
    if (const int error = mpv_set_property_async(handle, id, name, MPV_FORMAT_STRING, &text); error < 0) {
        throw PlayerError(QStringLiteral("The video engine refused %1=%2: %3")
                              .arg(QString::fromLatin1(name), value, errorText(error)));
    }
    auto done = startedPromise();
    // The handler holds the promise and copies of the texts rather than the player, so it can
    // still report when it runs during disposal.
    replies.emplace(id, [done, property = QString::fromLatin1(name), value](int error, const mpv_node *) {
        if (error < 0) {
            fail(*done, QStringLiteral("The video engine refused %1=%2: %3").arg(property, value, errorText(error)));
        } else {
            done->finish();
        }
    });
    return done->future();
}

// Finishes when the engine has loaded the file, not when it accepts the command. The reply to
// loadfile only tells which playlist entry to wait for; handleEvent() finishes the load on the
// matching file, and handleEndFile() fails it.
QCoro::Task<> MpvPlayer::open(QString url, HttpHeaders headers)
{
    // The strong reference stays in the coroutine's frame, so the player outlives the wait even if
    // the caller lets go of it. The other coroutines here do the same.
    const auto keep = weak_from_this().lock();
    if (!handle) throw PlayerError(QString::fromLatin1(disposedText));
    // Protocol and headers come before anything is reset: a refused address throws while an
    // earlier load that is still pending goes on.
    checkProtocol(url);
    setHeaders(headers);
    // Every file starts paused, whatever the one before was doing.
    setEngineProperty(QStringLiteral("pause"), QStringLiteral("yes"));
    failLoad(QStringLiteral("Another file was opened"));
    // Clears position, length and size of the old file before the new one can report its own.
    resetReports();
    auto done = startedPromise();
    // The entry is not known until the reply comes; until then an empty entry matches whichever
    // file the engine reports.
    load = PendingLoad{done, std::nullopt};
    try {
        command({QStringLiteral("loadfile"), url, QStringLiteral("replace")},
                [this, done](int error, const mpv_node *result) {
                    // The reply may belong to an open() that another has replaced since. Comparing
                    // the promises tells them apart.
                    if (!load || load->done != done) return;
                    if (error < 0) {
                        failLoad(QStringLiteral("The video engine could not open the file: ") + errorText(error));
                        return;
                    }
                    load->entry = result ? mapInteger(*result, "playlist_entry_id") : std::nullopt;
                });
    } catch (...) {
        // The caller gets the exception itself, so the load is dropped without failing a future
        // that nobody waits for.
        load.reset();
        throw;
    }
    const QFuture<void> loaded = done->future();
    co_await loaded;
}

// Done when the engine has taken the new pause state; pictures may follow later. On a disposed
// player the error reaches the caller at its co_await.
QCoro::Task<> MpvPlayer::play()
{
    const auto keep = weak_from_this().lock();
    const QFuture<void> done = setPropertyAsync("pause", QStringLiteral("no"));
    co_await done;
}

QCoro::Task<> MpvPlayer::pause()
{
    const auto keep = weak_from_this().lock();
    const QFuture<void> done = setPropertyAsync("pause", QStringLiteral("yes"));
    co_await done;
}

// Passes through two waits: the reply to the command moves the promise into `seeks`, and
// finishSeeks() ends it after playback has restarted and the new position was asked for. A target
// of 1500 ms is sent as "1.500".
QCoro::Task<> MpvPlayer::seek(std::chrono::milliseconds position)
{
    const auto keep = weak_from_this().lock();
    if (!handle) throw PlayerError(QString::fromLatin1(disposedText));
    auto done = startedPromise();
    // Exact seeks land every channel on the same frame, not on each file's nearest keyframe.
    const QString seconds = QString::number(static_cast<double>(position.count()) / 1000.0, 'f', 3);
    command({QStringLiteral("seek"), seconds, QStringLiteral("absolute+exact")},
            [this, done](int error, const mpv_node *) {
                if (error < 0) {
                    fail(*done, QStringLiteral("The video engine could not seek: ") + errorText(error));
                    return;
                }
                // The seek itself is over when playback restarts.
                seeks.push_back(done);
            });
    const QFuture<void> sought = done->future();
    co_await sought;
}

QCoro::Task<> MpvPlayer::setRate(double rate)
{
    const auto keep = weak_from_this().lock();
    // Seventeen digits are enough for a double to read back unchanged, and QString::number()
    // writes a point in every locale, as the engine expects.
    const QFuture<void> done = setPropertyAsync("speed", QString::number(rate, 'g', 17));
    co_await done;
}

QCoro::Task<> MpvPlayer::setVolume(double volume)
{
    const auto keep = weak_from_this().lock();
    // Held between 0 and 100, so 150 becomes 100.
    const QFuture<void> done = setPropertyAsync("volume", QString::number(std::clamp(volume, 0.0, 100.0), 'g', 17));
    co_await done;
}

// May be called again: later calls skip the ending and wait for the same future. It finishes once
// the engine is really gone, not just detached.
QCoro::Task<> MpvPlayer::dispose()
{
    const auto keep = weak_from_this().lock();
    if (!disposed()) {
        mpv_handle *engineToEnd = detach();
        // The event being handled lives in the engine: it is destroyed only once the drain is over.
        if (draining) {
            deferredTermination = engineToEnd;
        } else {
            startTermination(engineToEnd);
        }
    }
    const QFuture<void> gone = *termination;
    co_await gone;
}

// Cuts the player off from its engine and returns the handle, which the caller must end through
// startTermination(), or `terminated` never finishes. Runs once per player.
mpv_handle *MpvPlayer::detach()
{
    // Made before the waiters are failed, so code that reacts to a failure by calling dispose()
    // already finds a future to wait for.
    terminated = startedPromise();
    termination = terminated->future();
    // The render context has to go before the engine does, with its GL context current: the surface does that.
    if (surface) surface->releaseRenderContext();
    surface = nullptr;
    // Cleared before the waiters are failed: whatever their handlers do next finds no engine, and
    // the loop in drainEvents() stops. Clearing the callback keeps engine threads from reaching a
    // player that is going away.
    mpv_handle *engineToEnd = std::exchange(handle, nullptr);
    if (engineToEnd) mpv_set_wakeup_callback(engineToEnd, nullptr, nullptr);
    failAllWaiters(QString::fromLatin1(disposedText));
    return engineToEnd;
}

// The promise is copied into the task, so it is finished even if the player has been destroyed.
// The future becomes ready on the pool thread.
void MpvPlayer::startTermination(mpv_handle *engineToEnd)
{
    // Ending the engine waits for its threads, a network read among them; the UI thread does not wait with it.
    QThreadPool::globalInstance()->start([engineToEnd, done = terminated] {
        if (engineToEnd) mpv_terminate_destroy(engineToEnd);
        done->finish();
    });
}

// One surface at a time: the old one gives up its render context before the new one takes its
// place, also when null is passed to detach it. A surface that joins a disposed player has to let
// go at once.
void MpvPlayer::attachSurface(MpvVideoSurface *newSurface)
{
    if (surface && surface != newSurface) surface->releaseRenderContext();
    surface = newSurface;
    if (disposed() && surface) surface->releaseRenderContext();
}

void MpvPlayer::wakeup(void *player)
{
    // Called on an engine thread: only post to the UI thread, once until the posted drain has started.
    auto *self = static_cast<MpvPlayer *>(player);
    // exchange() returns the old value: true means a drain is already queued and will read this
    // event too, so many wakeups cost one post.
    if (self->drainPosted.exchange(true)) return;
    // The player is the context of the queued call, so Qt drops it if the player is destroyed
    // first.
    QMetaObject::invokeMethod(
        self, [self] { self->drainEvents(); }, Qt::QueuedConnection);
}

void MpvPlayer::drainEvents()
{
    // Cleared before the events are read. An event that arrives during the loop then posts another
    // drain; clearing it afterwards could lose that wakeup and leave the event unread.
    drainPosted = false;
    // A slot may let go of the last reference to this player.
    const auto keep = weak_from_this().lock();
    // A slot that runs its own event loop can bring a second drain in here. Reading the next event
    // would invalidate the one being handled, so the inner call leaves the rest to the outer loop.
    if (draining) return;
    draining = true;
    // Checked again for each event because a handler may dispose the player. The timeout of 0
    // returns at once when the queue is empty.
    while (handle) {
        const mpv_event *event = mpv_wait_event(handle, 0);
        if (event->event_id == MPV_EVENT_NONE) break;
        handleEvent(*event);
    }
    draining = false;
    // A dispose() made during the loop left its engine here; no event is in use any more, so it
    // can end now.
    if (deferredTermination) startTermination(std::exchange(deferredTermination, nullptr));
}

void MpvPlayer::handleEvent(const mpv_event &event)
{
    switch (event.event_id) {
    case MPV_EVENT_COMMAND_REPLY:
    case MPV_EVENT_SET_PROPERTY_REPLY:
    case MPV_EVENT_GET_PROPERTY_REPLY: {
        const auto found = replies.find(event.reply_userdata);
        // Some requests have no handler, such as the stop sent by handleEndFile(), and their
        // replies are dropped.
        if (found == replies.end()) return;
        // Taken out of the map before the call, because the handler may send new requests or
        // dispose the player, and both change the map.
        ReplyHandler onReply = std::move(found->second);
        replies.erase(found);
        // Points into the event's memory, so a handler must copy what it needs before it returns.
        const mpv_node *result = nullptr;
        if (event.event_id == MPV_EVENT_COMMAND_REPLY && event.data) {
            result = &static_cast<const mpv_event_command *>(event.data)->result;
        } else if (event.event_id == MPV_EVENT_GET_PROPERTY_REPLY && event.data) {
            const auto *property = static_cast<const mpv_event_property *>(event.data);
            if (property->format == MPV_FORMAT_NODE) result = static_cast<const mpv_node *>(property->data);
        }
        onReply(event.error, result);
        return;
    }
    case MPV_EVENT_START_FILE:
        currentEntry = static_cast<const mpv_event_start_file *>(event.data)->playlist_entry_id;
        return;
    case MPV_EVENT_FILE_LOADED:
        // Once the reply has named entry 5, a late report for entry 4 does not finish the load.
        if (load && (!load->entry || load->entry == currentEntry)) {
            const auto done = load->done;
            // Cleared before the promise is finished, so code that reacts to the loaded file finds
            // no load pending and can open another.
            load.reset();
            done->finish();
        }
        return;
    case MPV_EVENT_END_FILE:
        handleEndFile(event);
        return;
    case MPV_EVENT_PLAYBACK_RESTART:
        finishSeeks();
        return;
    case MPV_EVENT_PROPERTY_CHANGE:
        handlePropertyChange(event);
        return;
    case MPV_EVENT_LOG_MESSAGE: {
        const auto *message = static_cast<const mpv_event_log_message *>(event.data);
        const QString text = QString::fromUtf8(message->text).trimmed();
        // Everything else at the requested log level goes out as errorMessage, so that level
        // decides how much listeners see.
        if (isHardwareProbeNoise(message->prefix, text)) return;
        const QString line = QStringLiteral("[%1] %2").arg(QString::fromUtf8(message->prefix), text);
        if (!disposed()) Q_EMIT errorMessage(line);
        return;
    }
    case MPV_EVENT_SHUTDOWN:
        // The handle stays until dispose() or the destructor; only the waiters are released, as no
        // reply will come any more.
        failAllWaiters(QStringLiteral("The video engine shut down"));
        return;
    default:
        return;
    }
}

// Called when a file leaves the engine. Reaching the end in normal playback does not come here,
// since keep-open holds the file and eof-reached reports it.
void MpvPlayer::handleEndFile(const mpv_event &event)
{
    const auto *end = static_cast<const mpv_event_end_file *>(event.data);
    const int reason = end->reason;
    const int error = end->error;
    const std::int64_t entry = end->playlist_entry_id;
    // A file that was replaced ends too, and with the entry known its end does not touch the load
    // of the new one.
    if (load && (!load->entry || *load->entry == entry)) {
        if (reason == MPV_END_FILE_REASON_ERROR) {
            failLoad(QStringLiteral("The video engine could not open the file: ") + errorText(error));
        } else if (reason == MPV_END_FILE_REASON_REDIRECT) {
            failLoad(QStringLiteral("The file is a playlist, not a video"));
            // Its entries are not played either.
            const char *stop[] = {"stop", nullptr};
            if (handle) mpv_command_async(handle, 0, stop);
        } else {
            failLoad(QStringLiteral("The file was closed before it loaded"));
        }
    }
    // The list is emptied before the promises fail, so a seek made in response is not caught in
    // this loop.
    for (const auto &waiter : std::exchange(seeks, {}))
        fail(*waiter, QStringLiteral("The file was closed"));
    // A failed load is thus reported twice: to whoever waits for open(), and here to the
    // listeners.
    if (reason == MPV_END_FILE_REASON_ERROR && !disposed()) {
        Q_EMIT errorMessage(QStringLiteral("Playback failed: ") + errorText(error));
    }
}

// A property without a value arrives in another format. Position and duration then keep their last
// value, while the two flags count as false.
void MpvPlayer::handlePropertyChange(const mpv_event &event)
{
    const auto *property = static_cast<const mpv_event_property *>(event.data);
    const char *name = property->name;
    if (std::strcmp(name, "time-pos") == 0) {
        if (property->format == MPV_FORMAT_DOUBLE)
            report(at, &VideoPlayer::positionChanged, fromSeconds(*static_cast<double *>(property->data)));
    } else if (std::strcmp(name, "duration") == 0) {
        if (property->format == MPV_FORMAT_DOUBLE)
            report(length, &VideoPlayer::durationChanged, fromSeconds(*static_cast<double *>(property->data)));
    } else if (std::strcmp(name, "eof-reached") == 0) {
        report(ended, &VideoPlayer::completedChanged,
               property->format == MPV_FORMAT_FLAG && *static_cast<int *>(property->data) != 0);
    } else if (std::strcmp(name, "paused-for-cache") == 0) {
        report(stalled, &VideoPlayer::bufferingChanged,
               property->format == MPV_FORMAT_FLAG && *static_cast<int *>(property->data) != 0);
    } else if (std::strcmp(name, "video-params") == 0) {
        // Gone while the decoder is rebuilt (a switch to software decoding): the size stays what it was.
        if (property->format != MPV_FORMAT_NODE) return;
        const auto &params = *static_cast<const mpv_node *>(property->data);
        // The display size, with the pixel aspect applied.
        const auto width = mapInteger(params, "dw").value_or(mapInteger(params, "w").value_or(0));
        // The stored size is used where no display size is given. A picture stored as 1440x1080
        // with a display width of 1920 is reported as 1920x1080; a size with a zero or missing
        // side is ignored.
        const auto height = mapInteger(params, "dh").value_or(mapInteger(params, "h").value_or(0));
        if (width > 0 && height > 0)
            report(picture, &VideoPlayer::videoSizeChanged, QSize(static_cast<int>(width), static_cast<int>(height)));
    }
}

void MpvPlayer::resetReports()
{
    report(at, &VideoPlayer::positionChanged, std::chrono::milliseconds{0});
    report(length, &VideoPlayer::durationChanged, std::chrono::milliseconds{0});
    report(ended, &VideoPlayer::completedChanged, false);
    report(stalled, &VideoPlayer::bufferingChanged, false);
    // An empty QSize is not valid, which sets "no picture yet" apart from every size
    // handlePropertyChange() reports.
    report(picture, &VideoPlayer::videoSizeChanged, QSize());
}

void MpvPlayer::failLoad(const QString &text)
{
    // Does nothing without a pending load, so callers need not check, and a load cannot fail
    // twice.
    if (!load) return;
    const auto done = load->done;
    load.reset();
    fail(*done, text);
}

// Covers each stage a request can be in: replies still open, a load whose command was answered,
// and seeks waiting for the restart. The handlers run first, and the one from open() fails its own
// load, so failLoad() then finds nothing. Each container is emptied before its entries are called.
void MpvPlayer::failAllWaiters(const QString &text)
{
    // Each pending reply fails the way the engine would have failed it.
    for (auto &[id, onReply] : std::exchange(replies, {}))
        onReply(MPV_ERROR_UNINITIALIZED, nullptr);
    failLoad(text);
    for (const auto &waiter : std::exchange(seeks, {}))
        fail(*waiter, text);
}

void MpvPlayer::finishSeeks()
{
    // Playback also restarts when a file begins, with no seek waiting.
    if (seeks.empty() || !handle) return;
    // The new position may be reported after the restart: it is asked for, so that a finished seek has it.
    const std::uint64_t id = newReplyId();
    if (mpv_get_property_async(handle, id, "time-pos", MPV_FORMAT_NODE) < 0) {
        // The position cannot be asked for, but the seek itself is over, so it still counts as
        // done.
        for (const auto &waiter : std::exchange(seeks, {}))
            waiter->finish();
        return;
    }
    // The waiters move into the handler, so a seek that joins the list later waits for a restart
    // of its own.
    replies.emplace(id, [this, waiters = std::exchange(seeks, {})](int error, const mpv_node *result) {
        if (error == MPV_ERROR_UNINITIALIZED) {
            for (const auto &waiter : waiters)
                fail(*waiter, QString::fromLatin1(disposedText));
            return;
        }
        // The position goes out before the waiters finish, so whoever waited for the seek sees the
        // new one. Another error only skips this report; the seek still succeeds.
        if (error >= 0 && result && result->format == MPV_FORMAT_DOUBLE)
            report(at, &VideoPlayer::positionChanged, fromSeconds(result->u.double_));
        for (const auto &waiter : waiters)
            waiter->finish();
    });
}

} // namespace ondrel
