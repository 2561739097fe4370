#pragma once

#include "preview/preview_file.h"

#include <QMap>
#include <QString>

#include <vector>

namespace ondrel {

// The encrypted segment videos of a session folder, indexed for the preview server: file ids are positions in
// `files` (record order of batch.key), and every segment number maps its channels (0 to 3) to file ids.
struct PreviewIndex
{
    struct Entry
    {
        PreviewFile file;
        int channel = 0;
    };
    std::vector<Entry> files;
    QMap<qint64, QMap<int, int>> segments;
};

// FormatError "缺少有效的 batch.key" when batch.key is missing or not a regular file, "缺少有效的视频分段：" + name
// for a listed segment that is missing or not a regular file, "同一分段存在重复通道" for two files on one channel of
// one segment, "加密视频长度无效" for a length the format does not allow, "没有可预览的加密视频分段" when batch.key
// lists none; batch.key's own errors pass through. Links are never followed.
PreviewIndex indexPreviewFolder(const QString &folder);

} // namespace ondrel
