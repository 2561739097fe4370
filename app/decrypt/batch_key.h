#pragma once

#include "decrypt/encrypted_layout.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace ondrel {

inline constexpr qint64 batchKeyMaxBytes = 4194304;
inline constexpr qsizetype batchKeyHeaderBytes = 272;
inline constexpr qsizetype wrappedKeyBytes = 256;
inline constexpr int batchKeyMaxRecords = 10000;
inline constexpr int batchKeyMaxNameBytes = 200;

// The key file of an encrypted session: the content key wrapped with the device's RSA key, and every encrypted
// file of the batch with its IV.
class Batch final
{
public:
    QByteArray wrappedKey; // 256 bytes

    // Name exactly as stored → IV, in record order; lookups are exact (case-sensitive).
    const std::vector<std::pair<QString, FileIv>> &ivs() const { return records; }
    std::optional<FileIv> ivOf(const QString &name) const;
    bool contains(const QString &name) const { return index.contains(name); }

    // What the preview path sends the service: the wrapped key in standard Base64 with padding (344 characters).
    QString envelopeBase64() const;

    void add(QString name, const FileIv &iv);

private:
    std::vector<std::pair<QString, FileIv>> records;
    QHash<QString, qsizetype> index;
};

// Validates a whole key file held in memory; FormatError with the system's message on any rule broken, malformed
// UTF-8 in a name included.
Batch parseBatch(QByteArrayView bytes);

// Reads and validates the key file at `path`. A file that cannot be read fails with FileSystemError carrying the
// system's own reason.
Batch _readBatch(const QString &path);

// The channel (0 to 3) and segment number of a previewable video, from a record name such as
// "ch1_video_part3.enc"; nothing for other names.
struct VideoSegment
{
    int channel = 0;
    qint64 segment = 0;
};
std::optional<VideoSegment> videoSegmentOf(const QString &name);

} // namespace ondrel
