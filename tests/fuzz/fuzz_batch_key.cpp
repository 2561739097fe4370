// Key-file reader: any bytes give a Batch that keeps every rule of the format, or a FormatError with one of the
// reader's messages. Anything else escapes and is reported as a crash.

#include "core/errors.h"
#include "decrypt/batch_key.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {

using ondrel::Batch;

// Prints the broken rule and then aborts. It does not throw, so the handler in
// LLVMFuzzerTestOneInput cannot take a broken rule for a rejection.
void require(bool condition, const char *what)
{
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The whole text must match, so a message reworded in the reader has to be reworded here too, or
// its next rejection aborts the run.
bool isKnownRejection(const QString &message)
{
    static const QSet<QString> known{
        QStringLiteral("batch.key 过大"),
        QStringLiteral("不支持的 batch.key 格式，仅支持 V309BKEY v1"),
        QStringLiteral("batch.key 被截断"),
        QStringLiteral("batch.key 文件记录无效"),
        QStringLiteral("batch.key 文件名、重复记录或 IV 无效"),
        QStringLiteral("batch.key 没有文件记录"),
        QStringLiteral("Invalid UTF-8 byte in a batch.key file name"),
    };
    return known.contains(message);
}

// Only A to Z in text are folded. lowerAscii is compared as it stands and so must already be in
// lower case.
bool asciiEqualsIgnoringCase(QStringView text, QLatin1String lowerAscii)
{
    if (text.size() != lowerAscii.size()) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t c = text[i].unicode();
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != lowerAscii[i].unicode()) return false;
    }
    return true;
}

// The segment a previewable name must yield, worked out by hand: "[…_]ch<0-3>_video_part<digits>.enc" at the end
// of the name, letters in any case. Nothing when the name does not have that shape; a number too large for 64 bits
// is not previewable either.
std::optional<ondrel::VideoSegment> expectedSegment(QStringView name)
{
    // The size test comes first because last(4) needs at least four characters.
    if (name.size() < 4 || !asciiEqualsIgnoringCase(name.last(4), QLatin1String(".enc"))) return std::nullopt;
    QStringView rest = name.chopped(4);
    qsizetype digits = 0;
    while (digits < rest.size() && rest[rest.size() - 1 - digits] >= u'0' && rest[rest.size() - 1 - digits] <= u'9')
        ++digits;
    if (digits == 0) return std::nullopt;
    const QStringView number = rest.last(digits);
    rest.chop(digits);
    const QLatin1String marker("_video_part");
    // The 3 extra characters are "ch" and the channel digit, which the lines below read without
    // another size test. For "a_ch2_video_part007.enc", rest is "a_ch2_video_part" here.
    if (rest.size() < marker.size() + 3 || !asciiEqualsIgnoringCase(rest.last(marker.size()), marker))
        return std::nullopt;
    rest.chop(marker.size());
    const char16_t channel = rest.last().unicode();
    if (channel < u'0' || channel > u'3' || !asciiEqualsIgnoringCase(rest.chopped(1).last(2), QLatin1String("ch")))
        return std::nullopt;
    rest.chop(3);
    // "ch" must open the name or follow an underscore: "ch2_video_part1.enc" and
    // "a_ch2_video_part1.enc" pass, "xch2_video_part1.enc" does not.
    if (!rest.isEmpty() && rest.last() != u'_') return std::nullopt;

    qsizetype first = 0;
    // Stops before the last digit, so "000" keeps one zero and gives segment 0.
    while (first < number.size() - 1 && number[first] == u'0')
        ++first;
    const QStringView significant = number.sliced(first);
    // Leading zeros do not count towards the limit. Nineteen digits reach at most
    // 9999999999999999999, which an unsigned 64-bit value holds, so the loop below cannot wrap and
    // the signed limit can be tested afterwards.
    if (significant.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const QChar c : significant)
        value = value * 10 + (c.unicode() - u'0');
    if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
    return ondrel::VideoSegment{channel - u'0', static_cast<qint64>(value)};
}

// Expects the same bytes that batch was parsed from, since the stored values are compared with
// them position by position.
void checkAccepted(const Batch &batch, QByteArrayView bytes)
{
    const auto &records = batch.ivs();
    require(!records.empty() && records.size() <= static_cast<std::size_t>(ondrel::batchKeyMaxRecords),
            "1 to 10000 records");
    require(batch.wrappedKey == bytes.sliced(16, ondrel::wrappedKeyBytes), "wrapped key is bytes 16 to 271");
    const QString envelope = batch.envelopeBase64();
    // 256 key bytes make 86 groups of three, the last one padded, and 86 * 4 = 344 characters.
    require(envelope.size() == 344, "envelope is 344 characters");
    // Without the abort flag Qt skips characters outside the Base64 alphabet, and a damaged
    // envelope could still decode to the right key.
    require(QByteArray::fromBase64(envelope.toLatin1(), QByteArray::AbortOnBase64DecodingErrors) == batch.wrappedKey,
            "envelope decodes to the wrapped key");

    // Walk the records again: each stored name must be exactly its bytes in the file, and the records must end
    // exactly at the end of the file.
    QSet<QString> lowerNames;
    QSet<QByteArray> ivPrefixes;
    qsizetype position = ondrel::batchKeyHeaderBytes;
    // Relies on ivs() giving the records in file order, because position advances through the file
    // in step with them.
    for (const auto &[name, iv] : records) {
        require(bytes.size() - position >= 2, "record length inside the file");
        const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
        // Big-endian, and a count of UTF-8 bytes rather than characters: 0x01 0x02 would be 258,
        // over the limit. Reading through uint8_t keeps bytes from 0x80 up from turning negative.
        const qsizetype nameBytes = (data[position] << 8) | data[position + 1];
        position += 2;
        require(nameBytes >= 1 && nameBytes <= ondrel::batchKeyMaxNameBytes, "name length 1 to 200");
        require(bytes.size() - position >= nameBytes + 12, "record inside the file");
        require(name.toUtf8() == bytes.sliced(position, nameBytes), "name is exactly the stored bytes");
        position += nameBytes;
        require(QByteArrayView(reinterpret_cast<const char *>(iv.data()), 12) == bytes.sliced(position, 12),
                "IV is the stored bytes");
        position += 12;

        require(name.size() > 4, "name longer than 4 characters");
        require(asciiEqualsIgnoringCase(QStringView(name).last(4), QLatin1String(".enc")), "name ends in .enc");
        for (const QChar c : name)
            require(c.unicode() > 0x1f && c.unicode() != 0x7f && c != u'/' && c != u'\\' && c != u':',
                    "no forbidden character");
        // Names that differ only in case, such as "A.enc" and "a.enc", count as duplicates.
        require(!lowerNames.contains(name.toLower()), "names unique in lower case");
        lowerNames.insert(name.toLower());
        // Only the first 8 IV bytes enter a block's nonce; the block index fills the rest. The
        // records share one wrapped key, so equal prefixes would repeat nonces under it.
        const QByteArray prefix(reinterpret_cast<const char *>(iv.data()), 8);
        require(!ivPrefixes.contains(prefix), "IV prefixes unique");
        ivPrefixes.insert(prefix);

        require(batch.contains(name) && batch.ivOf(name) == iv, "lookup by the stored name");

        const auto segment = ondrel::videoSegmentOf(name);
        const auto expected = expectedSegment(name);
        // Checked in both directions, which also makes expected safe to dereference whenever
        // segment is set.
        require(segment.has_value() == expected.has_value(), "previewable exactly when the name has the shape");
        if (segment)
            require(segment->channel == expected->channel && segment->segment == expected->segment,
                    "channel and segment of a previewable name");
    }
    // Bytes left over after the last record must have led to a rejection.
    require(position == bytes.size(), "records end at the end of the file");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const Batch batch = ondrel::parseBatch(bytes);
        checkAccepted(batch, bytes);
    } catch (const ondrel::FormatError &e) {
        require(isKnownRejection(e.message()), "rejected with one of the reader's messages");
    }
    return 0;
}
