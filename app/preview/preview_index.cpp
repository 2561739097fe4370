/*
 * Turns the records of batch.key into PreviewFile entries plus a map from segment and channel to
 * positions among them. Records whose name is no video segment are skipped, while a bad video ends
 * the whole indexing with an exception.
 */
#include "preview/preview_index.h"

#include "core/errors.h"
#include "decrypt/batch_key.h"

#include <QDir>
#include <QFileInfo>

namespace ondrel {

namespace {

bool isRegularFile(const QFileInfo &info)
{
    return !info.isSymLink() && info.isFile();
}

} // namespace

PreviewIndex indexPreviewFolder(const QString &folder)
{
    // Links in the folder's own path are resolved here; the link check applies to the files
    // inside.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) throw FileSystemError(folder + QStringLiteral(": not found"));
    const QDir dir(root);
    const QFileInfo keyFile(dir.filePath(QStringLiteral("batch.key")));
    if (!isRegularFile(keyFile)) throw FormatError(QStringLiteral("缺少有效的 batch.key"));
    const Batch batch = _readBatch(keyFile.filePath());

    PreviewIndex index;
    for (const auto &[name, iv] : batch.ivs()) {
        const auto segment = videoSegmentOf(name);
        if (!segment) continue;
        const QFileInfo video(dir.filePath(name));
        if (!isRegularFile(video)) throw FormatError(QStringLiteral("缺少有效的视频分段：") + name);
        auto &channels = index.segments[segment->segment];
        if (channels.contains(segment->channel)) throw FormatError(QStringLiteral("同一分段存在重复通道"));
        // The id is taken before the push below, so it equals the position the new entry gets.
        channels.insert(segment->channel, static_cast<int>(index.files.size()));
        index.files.push_back({PreviewFile(video.filePath(), iv), segment->channel});
    }
    if (index.files.empty()) throw FormatError(QStringLiteral("没有可预览的加密视频分段"));
    return index;
}

} // namespace ondrel
