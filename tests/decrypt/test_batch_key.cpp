/*
 * Builds batch.key files in memory, good ones and ones with a single defect, and checks what
 * parseBatch and _readBatch make of them, then the lookups on the resulting Batch and the video
 * file names that videoSegmentOf recognises. outcomeOf reduces a parse to one string, the
 * FormatError's message or `accepted`, so the same comparison covers refusal and acceptance. The
 * rows come from slots ending in _data, and the slot of the same name without that ending runs
 * once per row. Tests that need a real file write it into their own temporary directory.
 */
#include "core/errors.h"
#include "decrypt/batch_key.h"
#include "support/encrypted_capture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;
using ondrel::testing::batchKeyBytes;
using ondrel::testing::BatchRecord;
using ondrel::testing::fillerBytes;

namespace {

// Compared word for word with the messages of the FormatError, so rewording one in the parser
// means changing it here too. Where a file has several defects, the message also shows which check
// came first.
const QString unsupported = QStringLiteral("不支持的 batch.key 格式，仅支持 V309BKEY v1");
const QString tooLarge = QStringLiteral("batch.key 过大");
const QString truncated = QStringLiteral("batch.key 被截断");
const QString badRecord = QStringLiteral("batch.key 文件记录无效");
const QString badName = QStringLiteral("batch.key 文件名、重复记录或 IV 无效");
const QString noRecords = QStringLiteral("batch.key 没有文件记录");
// Stands for "no exception" and must differ from every message above.
const QString accepted = QStringLiteral("(accepted)");

// Called once to build a file and again to compare the result, so it relies on the same arguments
// giving the same 256 bytes each time.
QByteArray wrappedKey()
{
    return fillerBytes(256, 0x5eed);
}

// Distinct IVs: the index sits in bytes 4 to 7, so that every index has its own 8-byte prefix.
QByteArray ivFor(int index)
{
    // The length is given because the literal contains zero bytes; without it the array would end
    // after the first four. Index 258 becomes 00 00 01 02 in bytes 4 to 7.
    QByteArray iv("\x10\x20\x30\x40\x00\x00\x00\x00\xc0\xc1\xc2\xc3", 12);
    for (int i = 0; i < 4; ++i)
        iv[4 + i] = static_cast<char>((static_cast<quint32>(index) >> (24 - 8 * i)) & 0xff);
    return iv;
}

// The record at position i gets ivFor(i), which the tests use to work out the expected IV of a
// name. An empty list gives the bare 272-byte header.
QByteArray keyFileOf(const QByteArrayList &names)
{
    QList<BatchRecord> records;
    for (qsizetype i = 0; i < names.size(); ++i)
        records.append({names[i], ivFor(static_cast<int>(i))});
    return batchKeyBytes(wrappedKey(), records);
}

// Names of exactly 200 bytes, unique by their number.
QByteArrayList longNames(int count)
{
    QByteArrayList names;
    names.reserve(count);
    // 196 digits plus the 4 characters of ".enc" make 200 bytes, the longest name the format
    // allows.
    for (int i = 0; i < count; ++i)
        names.append(QByteArray::number(i).rightJustified(196, '0') + ".enc");
    return names;
}

QByteArrayList shortNames(int count)
{
    QByteArrayList names;
    names.reserve(count);
    for (int i = 0; i < count; ++i)
        names.append("f" + QByteArray::number(i) + ".enc");
    return names;
}

QByteArray bytesOf(const FileIv &iv)
{
    // The size is passed because an IV may contain zero bytes, at which a plain C string would
    // end.
    return QByteArray(reinterpret_cast<const char *>(iv.data()), iv.size());
}

// The message of the FormatError that `parse` throws, or `accepted`; other exceptions go to the test runner.
template <typename Parse> QString outcomeOf(Parse &&parse)
{
    try {
        parse();
    } catch (const FormatError &error) {
        return error.message();
    }
    return accepted;
}

// QVERIFY and QCOMPARE return from the function they stand in, here only this helper: the test is
// then marked as failed, but its remaining lines still run.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

// Has no members besides its slots, so no test depends on another having run before it.
class TestBatchKey : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refuses_data();
    void refuses();
    void refusesMalformedUtf8_data();
    void refusesMalformedUtf8();
    void sizeCap_data();
    void sizeCap();
    void accepts_data();
    void accepts();
    void lookupsAreExact();
    void envelopeIsStandardBase64OfWrappedKey();
    void readsKeyFile();
    void missingFileIsFileSystemError();
    void videoSegments_data();
    void videoSegments();
};

void TestBatchKey::refuses_data()
{
    // QFETCH finds the columns by these names and types, and the values of each row have to follow
    // in the same order.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const QByteArray header = keyFileOf({});
    // 272 bytes of header, then one record: 2 bytes of name length, 5 of name and 12 of IV, 291
    // bytes in all.
    const QByteArray good = keyFileOf({"a.enc"});
    QTest::newRow("empty") << QByteArray() << unsupported;
    QTest::newRow("271 bytes") << header.left(271) << unsupported;
    QTest::newRow("272 bytes, no records") << header << noRecords;

    // Changes one byte in a copy of a file that is otherwise accepted, so that byte alone explains
    // the refusal.
    const auto withHeaderByte = [&good](int offset, char value) {
        QByteArray bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    QTest::newRow("signature in lower case") << withHeaderByte(0, 'v') << unsupported;
    QTest::newRow("signature's last letter") << withHeaderByte(7, 'Z') << unsupported;
    QTest::newRow("version 2") << withHeaderByte(9, '\x02') << unsupported;
    QTest::newRow("version byte 8 set") << withHeaderByte(8, '\x01') << unsupported;
    QTest::newRow("byte 11 not 1") << withHeaderByte(11, '\x00') << unsupported;
    // The wrapped key is 256 bytes long. Byte 14 counts in steps of 256 and byte 15 in ones, so
    // these two rows claim 512 and 257.
    QTest::newRow("key length 512") << withHeaderByte(14, '\x02') << unsupported;
    QTest::newRow("key length byte 15") << withHeaderByte(15, '\x01') << unsupported;
    // Has two defects, a wrong signature and no records; the expected message shows that the
    // signature is checked first.
    QTest::newRow("signature, no records, 272 bytes") << withHeaderByte(3, '8').left(272) << unsupported;

    // A single byte cannot hold the 2-byte name length and counts as truncation. With 2 to 14
    // bytes the length can be read but the record is incomplete, because even a 1-byte name needs
    // 2 + 1 + 12 = 15 bytes.
    QTest::newRow("one stray byte") << good + '\x00' << truncated;
    QTest::newRow("one stray byte after 3 records") << keyFileOf(shortNames(3)) + '\x05' << truncated;
    // Stray bytes that start like a record with a 1-byte name, whose name and IV then run past the end.
    for (int stray = 2; stray <= 14; ++stray)
        QTest::addRow("%d stray bytes", stray)
            << good + QByteArray("\x00\x01", 2) + QByteArray(stray - 2, 'b') << badRecord;
    QTest::newRow("two zero stray bytes") << good + QByteArray(2, '\x00') << badRecord;

    const QByteArray iv = ivFor(7);
    // Two IVs follow so that there are bytes enough for any reading of the record; only the zero
    // length is wrong.
    QTest::newRow("name length 0") << header + QByteArray("\x00\x00", 2) + iv + iv << badRecord;
    QTest::newRow("name length 201") << batchKeyBytes(wrappedKey(), {{QByteArray(197, 'n') + ".enc", iv}}) << badRecord;
    // 70000 bytes are more than the claimed 65535 plus an IV, so the refusal comes from the limit
    // of 200 and not from a lack of data.
    QTest::newRow("name length 0xFFFF") << header + QByteArray("\xff\xff", 2) + QByteArray(70000, 'n') << badRecord;
    // 66 characters but 202 bytes: the length counts bytes.
    QTest::newRow("202 bytes of Chinese")
        << keyFileOf({QStringLiteral("视").repeated(66).toUtf8() + ".enc"}) << badRecord;
    QTest::newRow("IV one byte short") << batchKeyBytes(wrappedKey(), {{"a.enc", iv.left(11)}}) << badRecord;
    // Claims 16 bytes of name where only 5 follow.
    QTest::newRow("name past the end") << header + QByteArray("\x00\x10", 2) + "a.enc" << badRecord;
    // One more than the limit; the names and IVs are all valid, and accepts_data has the matching
    // row with 10000.
    QTest::newRow("10001 records") << keyFileOf(shortNames(10001)) << badRecord;

    const auto name = [](const QByteArray &bytes) { return keyFileOf({bytes}); };
    // The suffix needs at least one character before it, whatever its case.
    QTest::newRow(".enc alone") << name(".enc") << badName;
    QTest::newRow(".ENC alone") << name(".ENC") << badName;
    QTest::newRow("folder part /") << name("sub/a.enc") << badName;
    QTest::newRow("folder part \\") << name("a\\b.enc") << badName;
    QTest::newRow("drive colon") << name("c:a.enc") << badName;
    // The explicit length keeps the zero byte and what follows it; as a C string this would be
    // just "a".
    QTest::newRow("NUL") << name(QByteArray("a\x00.enc", 6)) << badName;
    QTest::newRow("control U+0001") << name("a\x01.enc") << badName;
    QTest::newRow("control U+001F") << name("a\x1f.enc") << badName;
    QTest::newRow("tab") << name("a\t.enc") << badName;
    // In a regular expression, $ also matches before a final line feed, so a name rule written
    // that way would let this one through.
    QTest::newRow("line feed at the end") << name("a.enc\n") << badName;
    QTest::newRow("DEL") << name("a\x7f.enc") << badName;
    QTest::newRow("other suffix") << name("a.enc.txt") << badName;
    QTest::newRow("no dot") << name("aenc") << badName;
    QTest::newRow("mp4") << name("a.mp4") << badName;
    QTest::newRow("trailing space") << name("a.enc ") << badName;
    // One bad record refuses the whole file; it is not skipped in favour of the good ones.
    QTest::newRow("bad name after good ones") << keyFileOf({"a.enc", "b.enc", "c/d.enc"}) << badName;
    QTest::newRow("same name twice") << keyFileOf({"a.enc", "a.enc"}) << badName;
    // Names that differ only in case count as duplicates, since they would be one file on a
    // case-insensitive file system. The Cyrillic row shows that this goes beyond ASCII letters.
    QTest::newRow("names differing in case") << keyFileOf({"Ch0_video_part1.enc", "ch0_video_part1.enc"}) << badName;
    QTest::newRow("suffixes differing in case") << keyFileOf({"b.enc", "a.enc", "A.ENC"}) << badName;
    QTest::newRow("Cyrillic names differing in case")
        << keyFileOf({QStringLiteral("Камера.enc").toUtf8(), QStringLiteral("камера.enc").toUtf8()}) << badName;

    // Differs from ivFor(1) in bytes 8 and 11 only. Block nonces take just bytes 0 to 7 of the IV
    // plus the block index, so two such files under one key would use the same nonces.
    QByteArray sameStart = ivFor(1);
    sameStart[8] = '\x00';
    sameStart[11] = '\x7f';
    QTest::newRow("IVs equal in bytes 0 to 7")
        << batchKeyBytes(wrappedKey(), {{"a.enc", ivFor(1)}, {"b.enc", sameStart}}) << badName;
    QTest::newRow("same IV twice") << batchKeyBytes(wrappedKey(), {{"a.enc", iv}, {"b.enc", iv}}) << badName;
}

void TestBatchKey::refuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QCOMPARE(outcomeOf([&] { parseBatch(bytes); }), message);
}

void TestBatchKey::refusesMalformedUtf8_data()
{
    QTest::addColumn<QByteArray>("name");
    // Each would be an acceptable name if a lenient decoder put U+FFFD in place of the bad bytes.
    QTest::newRow("overlong slash") << QByteArray("a\xc0\xaf.enc");
    QTest::newRow("overlong three bytes") << QByteArray("a\xe0\x80\xaf.enc");
    // ED A0 80 would be U+D800, half of a surrogate pair, which UTF-8 does not allow.
    QTest::newRow("encoded surrogate") << QByteArray("a\xed\xa0\x80.enc");
    // E4 announces three bytes, but the dot follows after two.
    QTest::newRow("truncated sequence") << QByteArray("a\xe4\xb8.enc");
    QTest::newRow("lone continuation byte") << QByteArray("a\x80.enc");
    // F4 90 80 80 would be U+110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("a\xf4\x90\x80\x80.enc");
    QTest::newRow("byte FF") << QByteArray("a\xff.enc");
    QTest::newRow("Latin-1 e acute") << QByteArray("caf\xe9.enc");
}

void TestBatchKey::refusesMalformedUtf8()
{
    QFETCH(QByteArray, name);
    // The good first record shows that the names after it are decoded just as strictly. The exact
    // message is left open; it only must not be one of those listed below.
    const QString outcome = outcomeOf([&] { parseBatch(keyFileOf({"good.enc", name})); });
    // The decoder's own error, not acceptance and not a rule on names applied to what a lenient decoder made of it.
    for (const QString &notThis : {accepted, badName, badRecord, truncated})
        QVERIFY2(outcome != notThis, qPrintable(outcome));
}

void TestBatchKey::sizeCap_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    // Records cannot fill 4 MiB (10000 of 214 bytes at most), so the largest file the cap lets through is read and
    // then refused for its 10001st record; one more byte is refused for its size before anything else.
    const qsizetype cap = 4194304;
    // 272 + 10001 * 214 = 2140486 bytes, filled up to the cap with 'x'. The filler is never
    // reached as records, because the record limit stops the parser before it.
    QByteArray atCap = keyFileOf(longNames(10001));
    atCap.append(QByteArray(cap - atCap.size(), 'x'));
    QTest::newRow("4194304 bytes are read") << atCap << badRecord;
    QTest::newRow("4194305 bytes") << atCap + 'x' << tooLarge;
    // Wrong in both size and signature: the size has to be reported, so it is checked first.
    QTest::newRow("4194305 bytes, bad signature") << QByteArray(cap + 1, 'x') << tooLarge;
    QTest::newRow("10000 records of 200-byte names") << keyFileOf(longNames(10000)) << accepted;
}

void TestBatchKey::sizeCap()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    // The same bytes have to give the same outcome from memory and, below, from a file.
    QCOMPARE(outcomeOf([&] { parseBatch(bytes); }), message);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("batch.key"));
    writeFile(path, bytes);
    QCOMPARE(outcomeOf([&] { _readBatch(path); }), message);
}

void TestBatchKey::accepts_data()
{
    QTest::addColumn<QByteArrayList>("names");
    QTest::addColumn<QByteArrayList>("ivs");

    // Gives each name the IV belonging to its position, as keyFileOf does, so that accepts can
    // check that names and IVs stay paired.
    const auto row = [](const char *title, const QByteArrayList &names) {
        QByteArrayList ivs;
        for (qsizetype i = 0; i < names.size(); ++i)
            ivs.append(ivFor(static_cast<int>(i)));
        QTest::newRow(title) << names << ivs;
    };
    row("one name", {"a.enc"});
    row("upper-case suffix", {"a.ENC"});
    row("mixed case kept", {"Ch0_Video_Part1.Enc", "ch1_video_part1.enc"});
    row("record order kept", {"c.enc", "a.enc", "b.enc", "B2.enc"});
    row("Chinese names", {QStringLiteral("通道一_视频.enc").toUtf8(), QStringLiteral("摄像头Ａ.ENC").toUtf8()});
    // 65 characters of 3 bytes and the 5 bytes of "a.enc" make exactly 200.
    row("200 bytes of Chinese", {QStringLiteral("视").repeated(65).toUtf8() + "a.enc"});
    row("one-character stem", {"x.enc", "y.Enc"});
    // If the decoder dropped the mark, both names would be "a.enc" and the file would be refused
    // as having duplicates. The literal is split because the hex escape would otherwise take in
    // the "a" that follows.
    row("a leading byte-order mark is part of the name", {"\xEF\xBB\xBF"
                                                          "a.enc",
                                                          "a.enc"});
    row("name length 200", longNames(1));
    row("names with spaces and dots", {"a b.c.enc", "..x.enc"});
    row("10000 records", shortNames(10000));

    // Counterpart to the refused IVs with equal first 8 bytes: a difference in the last of these
    // bytes, here 5 against 4, has to be enough.
    QByteArray last7 = ivFor(5);
    last7[7] = static_cast<char>(last7[7] ^ 0x01);
    QTest::newRow("IVs differing only in byte 7")
        << QByteArrayList{"a.enc", "b.enc"} << QByteArrayList{ivFor(5), last7};
}

void TestBatchKey::accepts()
{
    QFETCH(QByteArrayList, names);
    QFETCH(QByteArrayList, ivs);
    QList<BatchRecord> records;
    for (qsizetype i = 0; i < names.size(); ++i)
        records.append({names[i], ivs[i]});

    const Batch batch = parseBatch(batchKeyBytes(wrappedKey(), records));
    QCOMPARE(batch.wrappedKey, wrappedKey());
    // Checked before the loop, which indexes ivs() by the position of the name and so also proves
    // that the record order is kept.
    QCOMPARE(batch.ivs().size(), static_cast<std::size_t>(names.size()));
    for (qsizetype i = 0; i < names.size(); ++i) {
        const auto &[name, iv] = batch.ivs()[static_cast<std::size_t>(i)];
        QCOMPARE(name.toUtf8(), names[i]);
        QCOMPARE(bytesOf(iv), ivs[i]);
        // Looks the record up by its decoded name, which has to lead to the same IV as its
        // position does.
        const std::optional<FileIv> found = batch.ivOf(name);
        QVERIFY(found.has_value());
        QCOMPARE(bytesOf(*found), ivs[i]);
    }
}

// Lookups distinguish case although the parser treats names differing in case as duplicates.
// Suffix case, a trailing space and a folder part all count as differences too.
void TestBatchKey::lookupsAreExact()
{
    const Batch batch = parseBatch(keyFileOf({"Ch0_video_part1.ENC", "b.enc"}));
    QVERIFY(batch.contains(QStringLiteral("Ch0_video_part1.ENC")));
    QCOMPARE(bytesOf(*batch.ivOf(QStringLiteral("Ch0_video_part1.ENC"))), ivFor(0));
    QCOMPARE(bytesOf(*batch.ivOf(QStringLiteral("b.enc"))), ivFor(1));
    for (const QString &other : {QStringLiteral("ch0_video_part1.enc"), QStringLiteral("Ch0_video_part1.enc"),
                                 QStringLiteral("B.enc"), QStringLiteral("b.enc "), QStringLiteral("sub/b.enc")}) {
        QVERIFY2(!batch.contains(other), qPrintable(other));
        QVERIFY2(!batch.ivOf(other).has_value(), qPrintable(other));
    }
}

void TestBatchKey::envelopeIsStandardBase64OfWrappedKey()
{
    // These first bytes encode to "++++////": the standard alphabet, not the URL-safe one.
    QByteArray wrapped = wrappedKey();
    // Replaces 6 bytes by 6, so the key keeps its 256 bytes. Six bytes are 48 bits, which is
    // exactly the 8 characters tested below.
    wrapped.replace(0, 6, QByteArray("\xfb\xef\xbe\xff\xff\xff", 6));
    const Batch batch = parseBatch(batchKeyBytes(wrapped, {{"a.enc", ivFor(0)}}));
    QCOMPARE(batch.wrappedKey, wrapped);

    const QString envelope = batch.envelopeBase64();
    // 256 bytes are 85 groups of three and one byte left over, so 86 groups of four characters:
    // 344, the last one padded. A line break in the output would change the length.
    QCOMPARE(envelope.size(), 344);
    QVERIFY(envelope.startsWith(QLatin1String("++++////")));
    QVERIFY(envelope.endsWith(QLatin1String("=")));
    // The option makes the decoder fail on a foreign character; by default it would skip it and
    // hide the mistake.
    QCOMPARE(QByteArray::fromBase64(envelope.toLatin1(), QByteArray::AbortOnBase64DecodingErrors), wrapped);
}

void TestBatchKey::readsKeyFile()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("batch.key"));
    writeFile(path, keyFileOf({"b.enc", QStringLiteral("通道.ENC").toUtf8()}));

    const Batch batch = _readBatch(path);
    QCOMPARE(batch.wrappedKey, wrappedKey());
    QCOMPARE(batch.ivs().size(), std::size_t{2});
    QCOMPARE(batch.ivs()[0].first, QStringLiteral("b.enc"));
    QCOMPARE(batch.ivs()[1].first, QStringLiteral("通道.ENC"));
    QCOMPARE(bytesOf(batch.ivs()[1].second), ivFor(1));
}

// The path lies in a fresh directory and is never written. A missing file must not look like a
// damaged one, so a FormatError fails the test at once, and no exception at all leaves the flag
// false.
void TestBatchKey::missingFileIsFileSystemError()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("batch.key"));
    bool fileSystemError = false;
    try {
        _readBatch(path);
    } catch (const FileSystemError &) {
        fileSystemError = true;
    } catch (const FormatError &error) {
        QFAIL(qPrintable(QStringLiteral("format error: ") + error.message()));
    }
    QVERIFY(fileSystemError);
}

void TestBatchKey::videoSegments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("previewable");
    QTest::addColumn<int>("channel");
    QTest::addColumn<qint64>("segment");

    const auto video = [](const char *name, int channel, qint64 segment) {
        QTest::newRow(name) << QString::fromUtf8(name) << true << channel << segment;
    };
    // Channel and segment are placeholders here, since the test stops before comparing them. They
    // are still needed, and 0LL gives the last one the qint64 type of its column.
    const auto other = [](const char *name) { QTest::newRow(name) << QString::fromUtf8(name) << false << 0 << 0LL; };
    video("ch0_video_part1.enc", 0, 1);
    video("ch1_video_part2.enc", 1, 2);
    video("ch2_video_part0.enc", 2, 0);
    video("ch3_video_part12.enc", 3, 12);
    video("CH2_VIDEO_PART7.ENC", 2, 7);
    video("Ch1_Video_Part3.Enc", 1, 3);
    // Something may stand before "ch", but only if it ends in an underscore;
    // "xch1_video_part1.enc" below is refused.
    video("_ch2_video_part10.enc", 2, 10);
    video("session_ch2_video_part10.enc", 2, 10);
    // Leading zeros are allowed and the number stays decimal: 10, not the octal 8.
    video("ch1_video_part010.enc", 1, 10);
    // 2 to the power of 32, which a 32-bit segment number could not hold.
    video("ch0_video_part4294967296.enc", 0, 4294967296LL);
    // Where the pattern occurs twice, the one at the end of the name counts.
    video("ch0_video_part1_ch3_video_part5.enc", 3, 5);
    other("xch1_video_part1.enc");
    // Channels are the single digits 0 to 3, so both 4 and 12 are refused.
    other("ch4_video_part1.enc");
    other("ch12_video_part1.enc");
    other("ch1_video_part.enc");
    other("ch1_video_partA.enc");
    other("ch1_video_part1a.enc");
    other("ch1_video_part1.mp4");
    other("ch1_video_part1.enc.bak");
    other("ch1-video_part1.enc");
    other("a.enc");
    // U+0661 is a digit by Unicode rules, and a check that accepts any Unicode digit would take it
    // for a 1; only ASCII digits count.
    QTest::newRow("Arabic-Indic digit") << QStringLiteral("ch1_video_part\u0661.enc") << false << 0 << 0LL;
}

void TestBatchKey::videoSegments()
{
    QFETCH(QString, name);
    QFETCH(bool, previewable);
    QFETCH(int, channel);
    QFETCH(qint64, segment);

    const std::optional<VideoSegment> found = videoSegmentOf(name);
    QCOMPARE(found.has_value(), previewable);
    // Both sides agree here that the name is not a video segment, so there is nothing left to
    // compare.
    if (!found) return;
    QCOMPARE(found->channel, channel);
    QCOMPARE(found->segment, segment);
}

// Provides a main that needs no display. The class is declared in a .cpp file, so its moc output
// has to be included after it.
QTEST_GUILESS_MAIN(TestBatchKey)
#include "test_batch_key.moc"
