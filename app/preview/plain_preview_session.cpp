#include "preview/plain_preview_session.h"

#include "core/diagnostic_log.h"
#include "core/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <utility>

namespace ondrel {

namespace {

// Video files directly in the folder, links taken as what they point to, hidden ones included, by full path.
QStringList listVideos(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable())
        throw FileSystemError(QStringLiteral("Cannot list the folder %1").arg(QDir::toNativeSeparators(folder)));
    QStringList videos;
    const auto entries = QDir(info.absoluteFilePath()).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (PlainPreviewSession::isVideo(path)) videos << path;
    }
    // Code-unit order, not QDir's locale-aware name order.
    std::sort(videos.begin(), videos.end());
    return videos;
}

// The folder's videos as segments, by the channel and part numbers in their names; the others one by one after them.
QList<PreviewSegment> segmentsIn(const QString &folder)
{
    static const QRegularExpression channelPattern(QStringLiteral(R"((?:^|_)ch([0-3])_video(?:_part(\d+))?\.)"),
                                                   QRegularExpression::CaseInsensitiveOption);
    QMap<qint64, QMap<int, QString>> channelsBySegment;
    QStringList setAside;
    for (const QString &path : listVideos(folder)) {
        const auto match = channelPattern.match(QFileInfo(path).fileName());
        bool numbered = match.hasMatch();
        qint64 number = 1;
        // A part number beyond 64 bits names no segment the player could show; the file stands alone instead.
        if (numbered && match.hasCaptured(2)) number = match.captured(2).toLongLong(&numbered);
        if (!numbered) {
            setAside << path;
            continue;
        }
        auto &channels = channelsBySegment[number];
        const int channel = match.captured(1).toInt();
        if (channels.contains(channel)) throw FormatError(QStringLiteral("同一分段存在重复通道"));
        channels.insert(channel, path);
    }

    const qint64 largest = channelsBySegment.isEmpty() ? 0 : channelsBySegment.lastKey();
    if (setAside.size() > std::numeric_limits<qint64>::max() - largest)
        throw FormatError(QStringLiteral("分段编号过大"));
    for (qsizetype i = 0; i < setAside.size(); ++i)
        channelsBySegment.insert(largest + 1 + i, QMap<int, QString>{{0, setAside[i]}});
    if (channelsBySegment.isEmpty()) throw FormatError(QStringLiteral("目录中没有可预览的视频"));

    QList<PreviewSegment> segments;
    segments.reserve(channelsBySegment.size());
    for (auto it = channelsBySegment.cbegin(); it != channelsBySegment.cend(); ++it)
        segments.append(PreviewSegment{it.key(), it.value()});
    return segments;
}

} // namespace

PlainPreviewSession::PlainPreviewSession(Passkey, QList<PreviewSegment> segments) : indexed(std::move(segments)) {}

bool PlainPreviewSession::isVideo(const QString &path)
{
    // \z rather than $: PCRE's $ also matches before a final line feed, and such a name is not a video.
    static const QRegularExpression videoPattern(QStringLiteral(R"(\.(mp4|mov|mkv|avi|webm|m4v)\z)"),
                                                 QRegularExpression::CaseInsensitiveOption);
    return videoPattern.match(path).hasMatch();
}

QCoro::Task<std::shared_ptr<PlainPreviewSession>> PlainPreviewSession::open(QString folder)
{
    try {
        QList<PreviewSegment> segments = segmentsIn(folder);
        qCInfo(logPreview, "preview opened: %lld segments", static_cast<long long>(segments.size()));
        co_return std::make_shared<PlainPreviewSession>(Passkey{}, std::move(segments));
    } catch (const OndrelError &e) {
        qCWarning(logPreview, "preview not opened: %s", qUtf8Printable(e.message()));
        throw;
    }
}

QString PlainPreviewSession::url(const QString &fileReference) const
{
    if (closed) throw StateError("Preview closed");
    for (const PreviewSegment &segment : indexed)
        for (const QString &path : segment.channels)
            if (path == fileReference) return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    throw ArgumentError("Unknown video");
}

QCoro::Task<> PlainPreviewSession::prepare(int index)
{
    if (closed) throw StateError("Preview closed");
    if (index < 0 || index >= indexed.size())
        throw RangeError(QStringLiteral("Segment index out of range: %1").arg(index));
    co_return;
}

QFuture<void> PlainPreviewSession::close()
{
    closed = true;
    QPromise<void> done;
    done.start();
    done.finish();
    return done.future();
}

} // namespace ondrel
