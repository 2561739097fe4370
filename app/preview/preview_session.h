#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace ondrel {

// One segment of a preview: its number as the user sees it and up to four camera channels (0 to 3), each a file
// reference that url() turns into something the video player opens.
struct PreviewSegment
{
    qint64 number = 0;
    QMap<int, QString> channels;

    bool operator==(const PreviewSegment &) const = default;
};

// A file the preview server could not serve: its reference and "authentication_failed", "source_unavailable" or
// "source_changed".
struct PreviewReadFailure
{
    QString file;
    QString code;

    bool operator==(const PreviewReadFailure &) const = default;
};

// What the preview player plays. Used on the UI thread only; closed by whoever holds it last.
class VideoPreviewSession : public QObject
{
    Q_OBJECT

public:
    ~VideoPreviewSession() override = default;
    Q_DISABLE_COPY_MOVE(VideoPreviewSession)

    // Sorted by number, ascending; never changes.
    virtual const QList<PreviewSegment> &segments() const = 0;
    // The URL the player opens for a file reference of segments().
    virtual QString url(const QString &fileReference) const = 0;
    // Readies segment `index` (its position in segments()) ahead of playback.
    virtual QCoro::Task<> prepare(int index) = 0;
    // Ends the session; every call returns the same completion.
    virtual QFuture<void> close() = 0;
    virtual bool isClosed() const = 0;

protected:
    VideoPreviewSession() = default;
};

} // namespace ondrel

Q_DECLARE_METATYPE(ondrel::PreviewReadFailure)
