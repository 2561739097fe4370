#pragma once

#include "preview/preview_session.h"

#include <memory>

namespace ondrel {

// A folder of ordinary video files: its videos indexed into segments and handed out as file URLs.
class PlainPreviewSession final : public VideoPreviewSession
{
    Q_OBJECT

public:
    // FormatError "同一分段存在重复通道" for two files on one channel of one segment, "目录中没有可预览的视频" when the
    // folder has no video; FileSystemError when it cannot be listed.
    static QCoro::Task<std::shared_ptr<PlainPreviewSession>> open(QString folder);
    // Whether the path's name ends like a video file.
    static bool isVideo(const QString &path);

    const QList<PreviewSegment> &segments() const override { return indexed; }
    // The file URL of a path of segments(); StateError "Preview closed" after close, ArgumentError "Unknown video" for
    // a path of no segment.
    QString url(const QString &fileReference) const override;
    // Nothing to ready; StateError "Preview closed" after close, RangeError for an index outside segments().
    QCoro::Task<> prepare(int index) override;
    QFuture<void> close() override;
    bool isClosed() const override { return closed; }

    // Only open() makes sessions.
    struct Passkey
    {
    private:
        Passkey() = default;
        friend class PlainPreviewSession;
    };
    PlainPreviewSession(Passkey, QList<PreviewSegment> segments);

private:
    const QList<PreviewSegment> indexed;
    bool closed = false;
};

} // namespace ondrel
