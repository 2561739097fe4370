/*
 * Turns the bytes of a batch.key file into a Batch, refusing the whole file at the first broken
 * rule. _readBatch loads the file under a size cap and passes it to parseBatch, which checks the
 * fixed header, then walks the variable-length records and adds each to the Batch. Name lookups go
 * through a hash that points into the ordered record list. videoSegmentOf stands apart and reads
 * only a name.
 */
#include "decrypt/batch_key.h"

#include "core/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>

namespace ondrel {

namespace {

// All 16 bytes must match, the zeros included, so the check uses memcmp and not a string compare
// that would stop early.
constexpr std::array<char, 16> signature{'V', '3', '0', '9', 'B', 'K', 'E', 'Y', 0, 1, 0, 1, 0, 0, 1, 0};

const QString &tooLarge()
{
    static const QString text = QStringLiteral("batch.key 过大");
    return text;
}

[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromUtf8(message));
}

// The name needs at least one character before the suffix: "a.enc" passes, ".enc" does not.
// Separators, colons and control characters are refused, so a name cannot carry a path.
bool isAcceptableName(const QString &name)
{
    static const QRegularExpression forbidden(QStringLiteral("[/\\\\:\\x00-\\x1f\\x7f]"));
    return name.size() > 4 && name.endsWith(QLatin1String(".enc"), Qt::CaseInsensitive) &&
           !forbidden.match(name).hasMatch();
}

} // namespace

std::optional<FileIv> Batch::ivOf(const QString &name) const
{
    const auto found = index.constFind(name);
    if (found == index.constEnd()) return std::nullopt;
    return records[static_cast<std::size_t>(*found)].second;
}

QString Batch::envelopeBase64() const
{
    return QString::fromLatin1(wrappedKey.toBase64());
}

// The index is filled first, while name is still intact and records.size() is the new entry's
// position. Duplicates are not checked here; parseBatch refuses them beforehand.
void Batch::add(QString name, const FileIv &iv)
{
    index.insert(name, static_cast<qsizetype>(records.size()));
    records.emplace_back(std::move(name), iv);
}

Batch parseBatch(QByteArrayView bytes)
{
    if (bytes.size() > batchKeyMaxBytes) throw FormatError(tooLarge());
    // The length test comes first so that memcmp never reads past a short input.
    if (bytes.size() < batchKeyHeaderBytes || std::memcmp(bytes.data(), signature.data(), signature.size()) != 0)
        fail("不支持的 batch.key 格式，仅支持 V309BKEY v1");

    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const qsizetype end = bytes.size();
    Batch batch;
    QSet<QString> lowerNames;
    QSet<quint64> ivPrefixes;
    int records = 0;
    for (qsizetype position = batchKeyHeaderBytes; position < end;) {
        if (end - position < 2) fail("batch.key 被截断");
        // The length is big-endian: bytes 0x00 0x12 give 18.
        const int nameBytes = (data[position] << 8) | data[position + 1];
        position += 2;
        if (nameBytes < 1 || nameBytes > batchKeyMaxNameBytes) fail("batch.key 文件记录无效");
        // Name and IV must both fit in what is left, so the reads below need no further bounds
        // checks.
        if (end - position < nameBytes + static_cast<qsizetype>(ivBytes) || records == batchKeyMaxRecords)
            fail("batch.key 文件记录无效");

        // A leading byte-order mark is part of the stored name, not a marker to drop.
        QStringDecoder utf8(QStringConverter::Utf8,
                            QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        const QString name = utf8.decode(bytes.sliced(position, nameBytes));
        if (utf8.hasError()) throw FormatError("Invalid UTF-8 byte in a batch.key file name");
        position += nameBytes;
        FileIv iv{};
        std::copy_n(data + position, ivBytes, iv.begin());
        quint64 prefix = 0;
        // Packs the first eight IV bytes into one number; two records that agree in these are
        // refused even if later bytes differ.
        for (std::size_t i = 0; i < 8; ++i)
            prefix = (prefix << 8) | iv[i];

        const QString lower = name.toLower();
        // Names are compared in lower case, so "A.enc" and "a.enc" count as duplicates although
        // Batch lookups are case-sensitive.
        if (!isAcceptableName(name) || lowerNames.contains(lower) || ivPrefixes.contains(prefix))
            fail("batch.key 文件名、重复记录或 IV 无效");
        lowerNames.insert(lower);
        ivPrefixes.insert(prefix);
        batch.add(name, iv);
        ++records;
        position += static_cast<qsizetype>(ivBytes);
    }
    // A file that is only a header skips the loop and ends here.
    if (records == 0) fail("batch.key 没有文件记录");
    // The wrapped key fills header bytes 16 to 271; toByteArray copies it, so the Batch does not
    // depend on the input buffer.
    batch.wrappedKey = bytes.sliced(16, wrappedKeyBytes).toByteArray();
    return batch;
}

Batch _readBatch(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(file.errorString());
    if (file.size() > batchKeyMaxBytes) throw FormatError(tooLarge());
    // Read one byte past the cap so that a file that grew after the size check is still refused.
    const QByteArray bytes = file.read(batchKeyMaxBytes + 1);
    if (file.error() != QFileDevice::NoError) throw FileSystemError(file.errorString());
    return parseBatch(bytes);
}

std::optional<VideoSegment> videoSegmentOf(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral(R"((?:^|_)ch([0-3])_video_part(\d+)\.enc$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // "x_CH2_video_part07.enc" gives channel 2, segment 7; "xch2_video_part7.enc" fails because
    // "ch" must start the name or follow an underscore.
    const auto match = pattern.match(name);
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 segment = match.captured(2).toLongLong(&ok);
    // A digit run too large for 64 bits counts as no match.
    if (!ok) return std::nullopt;
    return VideoSegment{match.captured(1).toInt(), segment};
}

} // namespace ondrel
