#include "upload/uploader.h"

#include "api/part_transport.h"

#include "api/api_json.h"
#include "api/ondrel_api.h"
#include "capture/completeness.h"
#include "capture/folder_listing.h"
#include "capture/format_template.h"
#include "capture/scan_async.h"
#include "core/diagnostic_log.h"
#include "core/errors.h"
#include "core/native_path.h"
#include "core/text.h"
#include "core/workers.h"

#include <QFile>
#include <QHash>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <stop_token>
#include <system_error>
#include <vector>

namespace ondrel {
namespace {

using Clock = std::chrono::steady_clock;

// Progress while hashing is announced at most this often per file.
constexpr std::chrono::milliseconds checkingInterval{200};
constexpr qint64 hashChunkBytes = 1 << 20;

bool stopWanted(const UploadJob &job)
{
    return job.pauseRequested || job.status == JobStatusUi::paused || job.status == JobStatusUi::failed;
}

void updateProgress(UploadJob &job)
{
    const qint64 total = job.bytesTotal();
    job.progress =
        total > 0 ? std::clamp(static_cast<double>(job.bytesDone) / static_cast<double>(total), 0.0, 1.0) : 0.0;
}

bool mentionsTls(const QString &text)
{
    return text.contains(QLatin1String("CERTIFICATE_VERIFY_FAILED")) ||
           text.contains(QLatin1String("HandshakeException"));
}

bool isTlsFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError &error) {
        return error.isTlsFailure() || mentionsTls(error.message());
    } catch (const OndrelError &error) {
        return mentionsTls(error.message());
    } catch (const std::exception &error) {
        return mentionsTls(QString::fromUtf8(error.what()));
    } catch (...) {
        return false;
    }
}

// A local file open for reading, closed when the object goes, whichever way that is.
class SourceFile final
{
public:
    explicit SourceFile(QString filePath) : path(std::move(filePath))
    {
#ifdef _WIN32
        handle = _wfopen(toWin32Path(path).c_str(), L"rb");
#else
        handle = std::fopen(QFile::encodeName(path).constData(), "rb");
#endif
        if (!handle) fail();
        // Reads are large; the stream's own buffer would only add a copy.
        std::setvbuf(handle, nullptr, _IONBF, 0);
    }
    ~SourceFile()
    {
        std::fclose(handle);
    }
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // Up to `size` bytes from the current position; fewer only at the end of the file.
    qint64 read(char *into, qint64 size)
    {
        qint64 done = 0;
        while (done < size) {
            const std::size_t n = std::fread(into + done, 1, static_cast<std::size_t>(size - done), handle);
            if (n == 0) {
                if (std::ferror(handle)) fail();
                break;
            }
            done += static_cast<qint64>(n);
        }
        return done;
    }

private:
    [[noreturn]] void fail() const
    {
        const std::error_code reason(errno, std::generic_category());
        throw FolderReadError(QStringLiteral("无法读取文件 ") + path + QStringLiteral(": ") +
                              QString::fromLocal8Bit(reason.message()));
    }

    QString path;
    std::FILE *handle = nullptr;
};

class Sha256 final
{
public:
    Sha256() : context(EVP_MD_CTX_new())
    {
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
            throw StateError(QStringLiteral("SHA-256 is not available"));
    }

    void update(const char *data, qint64 size)
    {
        if (EVP_DigestUpdate(context.get(), data, static_cast<std::size_t>(size)) != 1)
            throw StateError(QStringLiteral("SHA-256 failed"));
    }

    QString finishHex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw StateError(QStringLiteral("SHA-256 failed"));
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), length).toHex());
    }

private:
    struct Free
    {
        void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context;
};

struct FileDigest
{
    QString hex;
    qint64 bytes = 0;
};

// Pool thread. Streams the file through SHA-256 chunk by chunk; a stop is looked at before each chunk is hashed.
FileDigest hashFile(const QString &path, WorkerControl &control)
{
    SourceFile file(path);
    Sha256 digest;
    std::vector<char> chunk(static_cast<std::size_t>(hashChunkBytes));
    qint64 bytes = 0;
    for (;;) {
        const qint64 n = file.read(chunk.data(), hashChunkBytes);
        if (n == 0) break;
        if (control.stopRequested()) return {};
        digest.update(chunk.data(), n);
        bytes += n;
        control.reportProgress(bytes, 0);
    }
    return {digest.finishHex(), bytes};
}

// The file whose parts are being read. Shared with the read in flight, so that a run leaving early (a stop, a
// failure) while the next part is still being read closes the file only once that read has returned.
class PartSource final
{
public:
    explicit PartSource(QString filePath) : path(std::move(filePath)) {}

    // Pool thread, one read at a time: the file is opened by the first read.
    qint64 readNext(char *into, qint64 size)
    {
        if (!file) file = std::make_unique<SourceFile>(path);
        return file->read(into, size);
    }

private:
    const QString path;
    std::unique_ptr<SourceFile> file;
};

// The run's source of part bytes: the file being uploaded and two blocks that hold a part each, kept across parts
// and files, so that the next part is read while the current one is sent. Reads run on the disk-read pool, each
// started only after the previous one was awaited, so the file is only ever used by one thread at a time.
class PartReader final
{
public:
    // The run's thread, between reads: the next reads come from `path`.
    void open(QString path) { source = std::make_shared<PartSource>(std::move(path)); }
    // The run's thread: the reader lets go of the file; a read still in flight keeps it until it returns.
    void close() noexcept { source.reset(); }
    std::shared_ptr<PartSource> currentSource() const { return source; }

    // The run's thread: `size` writable bytes in the block not handed out last. A block that a finished send still
    // shares is replaced, never copied.
    char *reserve(qint64 size)
    {
        next = 1 - next;
        QByteArray &block = blocks[next];
        if (!block.isDetached()) block = QByteArray();
        block.resize(size);
        return block.data();
    }
    // The run's thread: the bytes read into the block reserved last, sharing it (drop them to reuse the block).
    QByteArray take(qint64 length)
    {
        QByteArray &block = blocks[next];
        block.resize(length);
        return block;
    }

private:
    std::shared_ptr<PartSource> source;
    QByteArray blocks[2];
    int next = 1;
};

// Closes the reader's file on every way out of a file's part loop.
struct OpenPartFile
{
    std::shared_ptr<PartReader> reader;
    ~OpenPartFile() { reader->close(); }
};

// The next part of the reader's file: `size` bytes, fewer for the last part, none after it. Started at once; a run
// may drop the task unawaited when it leaves, and the read then finishes on its own, keeping the reader and the
// file alive until it does.
QCoro::Task<QByteArray> readPart(std::shared_ptr<PartReader> reader, std::shared_ptr<WorkerPools> workers, qint64 size)
{
    char *into = reader->reserve(size);
    QCoro::Task<qint64> reading =
        runWorker(workers->diskReads(), {}, {}, [source = reader->currentSource(), into, size](WorkerControl &) {
            return source->readNext(into, size);
        });
    const qint64 length = co_await std::move(reading);
    co_return reader->take(length);
}

QCoro::Task<QByteArray> emptyPart()
{
    co_return QByteArray();
}

// How the parts of one run travel: over the run's own libcurl transport.
class RunPartSender final
{
public:
    // One transfer thread and connection pool per run, shared by its parts (presigned and direct alike).
    explicit RunPartSender(std::shared_ptr<const OndrelApi> client)
        : api(std::move(client)), transport(std::make_shared<PartTransport>())
    {
    }

    QCoro::Task<QString> presigned(QString url, QByteArray bytes, Json headers, CancelCheck cancelled) const
    {
        return api->putPresigned(std::move(url), std::move(bytes), std::move(headers), std::move(cancelled), transport);
    }
    QCoro::Task<Json> direct(qint64 uploadId, qint64 fileId, int part, QByteArray bytes, CancelCheck cancelled) const
    {
        return api->putPart(uploadId, fileId, part, std::move(bytes), std::move(cancelled), transport);
    }

private:
    std::shared_ptr<const OndrelApi> api;
    std::shared_ptr<PartTransport> transport;
};

// Part number to stored size, from a file start answer ("parts" absent means none).
std::map<qint64, qint64> heldParts(const Json &started)
{
    std::map<qint64, qint64> held;
    const auto parts = started.find("parts");
    if (parts == started.end() || parts->is_null()) return held;
    if (!parts->is_array()) throw TypeError(QStringLiteral("file start: member \"parts\" must be an array"));
    for (const Json &part : *parts)
        held[requireInteger(part, "part", "file start part")] = requireInteger(part, "size", "file start part");
    return held;
}

QString partUrlOf(const Json &target)
{
    const auto url = target.find("url");
    return url != target.end() && url->is_string() ? toQString(url->get_ref<const std::string &>()) : QString();
}

Json partHeadersOf(const Json &target)
{
    const auto headers = target.find("headers");
    return headers == target.end() ? Json() : *headers;
}

std::optional<QString> digestOf(const QHash<QString, QString> &digests, const QString &filename)
{
    const auto found = digests.constFind(filename);
    if (found == digests.constEnd()) return std::nullopt;
    return *found;
}

} // namespace

void _throwIfPaused(const UploadJob &job)
{
    if (stopWanted(job)) throw PauseRequested();
}

void _noteBytes(UploadJob &job, LocalAsset &file, qint64 bytes, const std::function<void()> &onProgress)
{
    file.bytesSent += bytes;
    job.bytesDone += bytes;
    updateProgress(job);
    job.markTransferred(bytes);
    if (onProgress) onProgress();
}

const Json *_matchFile(const Json &remoteFiles, const QString &filename)
{
    if (!remoteFiles.is_array()) return nullptr;
    const std::string wanted = toStd(filename);
    for (const Json &entry : remoteFiles) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("filename");
        if (name == entry.end() || !name->is_string() || name->get_ref<const std::string &>() != wanted) continue;
        const auto kind = entry.find("kind");
        if (kind != entry.end() && kind->is_string() && kind->get_ref<const std::string &>() == "derived") continue;
        return &entry;
    }
    return nullptr;
}

QCoro::Task<void> _refreshRemote(std::shared_ptr<const OndrelApi> api, std::shared_ptr<UploadJob> job)
{
    if (!job->uploadId) co_return;
    const Json detail = co_await api->session(*job->uploadId);
    const auto files = detail.find("files");
    if (files == detail.end() || files->is_null()) co_return;
    if (!files->is_array()) throw TypeError(QStringLiteral("upload session detail: member \"files\" must be an array"));
    for (LocalAsset &file : job->files) {
        const Json *entry = _matchFile(*files, file.filename);
        if (!entry) continue;
        file.remoteId = requireInteger(*entry, "id", "upload session file");
        file.complete = isTrueMember(*entry, "complete");
    }
}

QCoro::Task<void> runUpload(std::shared_ptr<const OndrelApi> api, std::shared_ptr<UploadJob> job,
                            std::function<void()> onProgress, std::shared_ptr<WorkerPools> workers)
{
    if (!onProgress) onProgress = [] {};
    const std::optional<Json> format =
        job->dataFormat && !job->dataFormat->is_null() ? job->dataFormat : std::optional<Json>();

    // File list and completeness. One scan serves both: it is the scan the file list would take (with the job's
    // template, or none), and its duration is the folder's metadata hint used when the session is created.
    const FolderScan scan = co_await scanSessionFolderAsync(job->folder, format);
    if (job->files.empty() && !job->folder.isEmpty()) job->files = localAssetsOf(scan.files);
    if (job->files.empty()) throw ApiException(400, QStringLiteral("no files"));
    const QStringList problems =
        format ? templateProblems(scan.files, *format)
               : missingFor(scan, job->requiredRoles.isEmpty() ? std::nullopt : std::optional(job->requiredRoles));
    if (!problems.isEmpty())
        throw ApiException(400, QStringLiteral("文件不齐套，缺少: ") + problems.join(QStringLiteral(", ")));

    if (job->uploadId) co_await _refreshRemote(api, job);

    QHash<QString, QString> digests;
    if (job->validateAfterUpload) {
        job->phase = QStringLiteral("checking");
        job->checkedBytes = 0;
        job->checkTotalBytes = 0;
        for (const LocalAsset &file : job->files)
            if (!file.complete) job->checkTotalBytes += file.sizeBytes;
        onProgress();
        for (std::size_t i = 0; i < job->files.size(); ++i) {
            if (job->files[i].complete) continue;
            _throwIfPaused(*job);
            const QString path = job->files[i].path;
            const QString name = job->files[i].filename;
            job->checkingFile = name;
            const qint64 before = job->checkedBytes;
            // The hashing thread cannot read the job; the stop reaches it through this source, set from here.
            std::stop_source stop;
            ProgressSink sink = [job, onProgress, stop, before, last = Clock::now()](qint64 done, qint64) mutable {
                job->checkedBytes = before + done;
                if (Clock::now() - last >= checkingInterval) {
                    last = Clock::now();
                    onProgress();
                }
                if (stopWanted(*job)) stop.request_stop();
            };
            QCoro::Task<FileDigest> hashing =
                runWorker(workers->hashing(), WorkerStop{stop.get_token(), std::make_exception_ptr(PauseRequested())},
                          std::move(sink), [path](WorkerControl &control) { return hashFile(path, control); });
            const FileDigest digest = co_await std::move(hashing);
            job->checkedBytes = before + digest.bytes;
            digests.insert(name, digest.hex);
            onProgress();
        }
    }

    job->phase = QStringLiteral("uploading");
    onProgress();

    if (!job->uploadId) {
        if (!job->labelId)
            throw ApiException(400, QStringLiteral("请选择二级或三级标签后重新加入队列；已创建的上传可继续断点续传"));
        Json body = Json::object();
        body["session_id"] = toStd(job->sessionId);
        body["label_id"] = *job->labelId;
        if (format && format->is_object()) {
            const auto templateId = format->find("template_id");
            if (templateId != format->end() && !templateId->is_null()) body["format_template_id"] = *templateId;
        }
        body["title"] = toStd(job->sessionId);
        body["serial_number"] = toStd(job->serial);
        body["duration_sec"] = scan.durationSec.value_or(0);
        Json files = Json::array();
        for (const LocalAsset &file : job->files) {
            Json entry = Json::object();
            entry["role"] = toStd(file.role);
            entry["filename"] = toStd(file.filename);
            entry["size_bytes"] = file.sizeBytes;
            entry["sha256"] = toStd(digests.value(file.filename));
            entry["mime"] = toStd(file.mime);
            files.push_back(std::move(entry));
        }
        body["files"] = std::move(files);
        const Json created = co_await api->createUpload(std::move(body));
        job->uploadId = requireInteger(created, "id", "upload session");
        qCInfo(logUpload, "job %s: upload %lld created on the service, %lld files, %lld bytes", qUtf8Printable(job->id),
               static_cast<long long>(*job->uploadId), static_cast<long long>(job->files.size()),
               static_cast<long long>(job->bytesTotal()));
        for (LocalAsset &file : job->files) {
            const Json *entry = _matchFile(created["files"], file.filename);
            file.remoteId = entry ? std::optional(requireInteger(*entry, "id", "upload session file")) : std::nullopt;
            file.complete = entry && isTrueMember(*entry, "complete");
        }
        onProgress();
    }

    job->bytesDone = 0;
    for (const LocalAsset &file : job->files)
        if (file.complete) job->bytesDone += file.sizeBytes;
    updateProgress(*job);
    job->resetSpeed();
    onProgress();

    const qint64 uploadId = *job->uploadId;
    const RunPartSender sender(api);
    const auto reader = std::make_shared<PartReader>();
    const CancelCheck cancelled = [job] { return job->pauseRequested; };
    // Once a presigned address fails its TLS handshake, the rest of this run goes through the service.
    bool direct = false;

    for (std::size_t i = 0; i < job->files.size(); ++i) {
        LocalAsset &file = job->files[i];
        if (file.complete) {
            file.bytesSent = file.sizeBytes;
            continue;
        }
        if (!file.remoteId) throw ApiException(400, QStringLiteral("missing remote file id for ") + file.filename);
        _throwIfPaused(*job);
        file.bytesSent = 0;
        onProgress();
        job->phase = QStringLiteral("uploading");

        const qint64 fileId = *file.remoteId;
        const std::optional<QString> digest = digestOf(digests, file.filename);
        const Json started = co_await api->initFile(uploadId, fileId);
        if (isTrueMember(started, "complete") || isTrueMember(started, "finalizing")) {
            job->phase = QStringLiteral("verifying");
            onProgress();
            co_await api->completeFile(uploadId, fileId, digest);
            file.complete = true;
            _noteBytes(*job, file, file.sizeBytes, onProgress);
            continue;
        }
        const std::map<qint64, qint64> held = heldParts(started);
        const qint64 partSize = partSizeOf(started);
        if (partSize <= 0) throw TypeError(QStringLiteral("file start: member \"part_size\" must be positive"));

        {
            reader->open(file.path);
            const OpenPartFile openFile{reader};
            QCoro::Task<QByteArray> reading = readPart(reader, workers, partSize);
            for (int part = 1;; ++part) {
                _throwIfPaused(*job);
                const QByteArray bytes = co_await std::move(reading);
                if (bytes.isEmpty()) break;
                const qint64 length = bytes.size();
                // The next part is read while this one travels; a short part was the last.
                reading = length == partSize ? readPart(reader, workers, partSize) : emptyPart();
                if (const auto stored = held.find(part); stored != held.end() && stored->second == length) {
                    file.bytesSent += length;
                    job->bytesDone += length;
                    updateProgress(*job);
                    onProgress();
                    continue;
                }

                const Json target = co_await api->partUrl(uploadId, fileId, part);
                const QString url = partUrlOf(target);
                bool sendDirect = direct || url.isEmpty();
                if (!sendDirect) {
                    std::exception_ptr failure;
                    try {
                        const QString etag = co_await sender.presigned(url, bytes, partHeadersOf(target), cancelled);
                        co_await api->ackPart(uploadId, fileId, part, etag);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    if (failure) {
                        if (stopWanted(*job)) throw PauseRequested();
                        if (!isTlsFailure(failure)) std::rethrow_exception(failure);
                        qCWarning(logUpload,
                                  "job %s: the storage address failed its TLS handshake (%s); the rest of this run "
                                  "goes through the service",
                                  qUtf8Printable(job->id), qUtf8Printable(describe(failure)));
                        direct = true;
                        sendDirect = true;
                    } else {
                        _noteBytes(*job, file, length, onProgress);
                    }
                }
                if (sendDirect) {
                    std::exception_ptr failure;
                    try {
                        co_await sender.direct(uploadId, fileId, part, bytes, cancelled);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    if (failure) {
                        _throwIfPaused(*job);
                        std::rethrow_exception(failure);
                    }
                    _noteBytes(*job, file, length, onProgress);
                }
            }
        }

        job->phase = QStringLiteral("verifying");
        onProgress();
        co_await api->completeFile(uploadId, fileId, digest);
        file.complete = true;
        file.bytesSent = file.sizeBytes;
        onProgress();
    }

    co_await api->commit(uploadId, job->validateAfterUpload);
    job->phase = QStringLiteral("done");
    job->status = JobStatusUi::submitted;
    job->progress = 1.0;
    job->error.reset();
    onProgress();
}

} // namespace ondrel
