// The sensor loader: IMU tables and WAV files from bytes, and whole capture folders on disk.
#include "core/errors.h"
#include "sensors/sensor_preview.h"
#include "support/coro_wait.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <cstring>
#include <vector>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::Literals::StringLiterals;

using Rows = std::vector<std::array<double, 7>>;

// Lets std::optional<double> be a test column for addColumn and QFETCH. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// Lists the columns in the order of the values in a Rows entry: index 0 is the time, 1 to 3 the
// acceleration, 4 to 6 the gyroscope.
const QByteArray standardHeader = "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n";

// Data lines with timestamps t and acc_x = the line's number, so that a row tells which line it came from.
QByteArray imuLines(const std::vector<double> &timestamps)
{
    QByteArray text;
    // 17 significant digits bring a double back unchanged. With the default of 6, the timestamps
    // 1e12 and 1e12 + 5e6 + 1 would lose the digits that tell them apart.
    for (std::size_t i = 0; i < timestamps.size(); ++i)
        text += QByteArray::number(timestamps[i], 'g', 17) + ',' + QByteArray::number(qulonglong(i)) + ",2,3,4,5,6\n";
    return text;
}

// Takes the bytes by value because QBuffer needs a pointer to an array it may modify. Buffer and
// bytes both last until readImuTable has returned its rows.
Rows readImu(QByteArray bytes, std::optional<double> duration = std::nullopt)
{
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    return readImuTable(device, duration);
}

// Returns the message of the FormatError, or a text that matches no expected message, so that an
// unexpected success shows up in the comparison. Exceptions of other types pass through and fail
// the test.
QString imuFailure(QByteArray bytes)
{
    try {
        readImu(std::move(bytes));
    } catch (const FormatError &error) {
        return error.message();
    }
    return QStringLiteral("no failure");
}

QList<double> column(const Rows &rows, std::size_t index)
{
    QList<double> values;
    for (const auto &row : rows)
        values.push_back(row[index]);
    return values;
}

// ---- WAV building

QByteArray le16(unsigned value)
{
    // Low byte first: 0x1234 becomes 34 12. The length of 2 is given because either byte may be
    // zero, which would end a C string.
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
    return QByteArray(bytes, 2);
}

QByteArray le32(quint32 value)
{
    // Low half first, so 0x40000000 is stored as 00 00 00 40.
    return le16(value & 0xFFFF) + le16(value >> 16);
}

// The size field holds the body's length without the pad byte: "abc" gives 4 + 4 + 3 + 1 = 12
// bytes with a size of 3. A reader has to skip the pad byte to find the next chunk.
QByteArray chunk(const QByteArray &id, const QByteArray &body)
{
    QByteArray bytes = id + le32(static_cast<quint32>(body.size())) + body;
    if (body.size() % 2) bytes += '\0';
    return bytes;
}

// Builds a 16-byte format body. A negative blockAlign means that it is derived from channels and
// bits; the rejection rows pass their own value to build headers that do not add up.
QByteArray fmtChunk(unsigned code, unsigned channels, quint32 rate, unsigned bits, int blockAlign = -1)
{
    // Stereo at 16 bits gives 2 * 2 = 4 bytes per frame. The division drops a remainder, so 12
    // bits would count as 1 byte.
    const unsigned align = blockAlign < 0 ? channels * (bits / 8) : static_cast<unsigned>(blockAlign);
    return chunk("fmt ", le16(code) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits));
}

QByteArray riff(const QByteArray &chunks)
{
    // The size field covers what follows it, so the 4 bytes of "WAVE" are added to the chunks.
    return "RIFF" + le32(static_cast<quint32>(chunks.size() + 4)) + "WAVE" + chunks;
}

QByteArray samples16(const std::vector<int> &values)
{
    QByteArray bytes;
    // The conversion to unsigned keeps the two's complement bits: -32768 becomes 0x8000 and is
    // stored as 00 80.
    for (const int value : values)
        bytes += le16(static_cast<unsigned>(value) & 0xFFFF);
    return bytes;
}

QByteArray samplesFloat(const std::vector<float> &values)
{
    QByteArray bytes(static_cast<qsizetype>(values.size() * 4), '\0');
    // Copies the floats in the byte order of the host, which matches the WAV format on
    // little-endian machines.
    std::memcpy(bytes.data(), values.data(), static_cast<std::size_t>(bytes.size()));
    return bytes;
}

// The length comes back through a reference, so a caller can still look at it after readWavPeaks
// has thrown.
std::vector<double> readWav(QByteArray bytes, double &seconds)
{
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    return readWavPeaks(device, seconds);
}

// A buffer that claims more bytes than it holds, as a file does that shrinks while it is read.
class ShrunkBuffer final : public QBuffer
{
public:
    // The buffer works on the caller's array, which must outlive it.
    ShrunkBuffer(QByteArray *bytes, qint64 missing) : QBuffer(bytes), missingBytes(missing) {}
    // Only the reported size grows. Reads still come from the real bytes, so a reader that trusts
    // size() passes its bounds check and then gets fewer bytes than it asked for.
    qint64 size() const override { return QBuffer::size() + missingBytes; }

private:
    qint64 missingBytes;
};

// ---- folders

void writeFile(const QString &path, const QByteArray &bytes)
{
    // A failed check in here records the failure and returns from this helper, not from the test
    // that called it. The file closes at the end of the function, so its bytes are on disk before
    // the folder is loaded.
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The timestamps 0, 0.5, 60000 read as seconds without a reference duration and as milliseconds with 60 s.
const QByteArray unitProbe = standardHeader + imuLines({0, 0.5, 60000});

} // namespace

// The imu and wav tests hand bytes to the readers through a QBuffer. The folder tests write files
// into a fresh temporary directory and call _load directly, while the last test goes through the
// coroutine loadSensorPreview. Slots ending in _data supply the rows for the slot of the same
// name.
class TestSensorPreview : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void imuHeader_data();
    void imuHeader();
    void imuSkippedLines_data();
    void imuSkippedLines();
    void imuNumbers_data();
    void imuNumbers();
    void imuDownSampling_data();
    void imuDownSampling();
    void imuDroppedRowsChecked_data();
    void imuDroppedRowsChecked();
    void imuLineEnds_data();
    void imuLineEnds();
    void imuMalformedText_data();
    void imuMalformedText();
    void imuTimeUnit_data();
    void imuTimeUnit();
    void imuTimeUnitFromFile();

    void wavDecoding_data();
    void wavDecoding();
    void wavBuckets_data();
    void wavBuckets();
    void wavRejected_data();
    void wavRejected();
    void wavShortReadKeepsLength();

    void folderChoosesFiles();
    void folderOverview_data();
    void folderOverview();
    void folderErrorsPerSource();
    void folderImuTooLarge();
    void folderCannotBeListed();
    void loadDeliversOnCallingThread();
};

void TestSensorPreview::imuHeader_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QList<double>>("row");

    // Times are relative to the first accepted line, so the timestamp 10 reads as 0 while the
    // other values stay as written.
    const QList<double> plain{0, 1, 2, 3, 4, 5, 6};
    QTest::newRow("plain") << standardHeader << QByteArray("10,1,2,3,4,5,6") << QString() << plain;
    // Columns are found by name: the 6 comes first in the line and still ends up last in the row.
    // The text in the unknown column "note" does no harm.
    QTest::newRow("other order, extra columns") << QByteArray("gyro_z,note,acc_z,acc_y,acc_x,timestamp,gyro_y,gyro_x\n")
                                                << QByteArray("6,x,3,2,1,10,5,4") << QString() << plain;
    QTest::newRow("upper case and spaces") << QByteArray(" TIMESTAMP ,Acc_X,\tacc_y ,ACC_Z,  gyro_x,Gyro_Y,gyro_Z  \n")
                                           << QByteArray("10,1,2,3,4,5,6") << QString() << plain;
    // Left in place, the mark would be part of the first name, and "timestamp" would not be found.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") + standardHeader << QByteArray("10,1,2,3,4,5,6")
                                     << QString() << plain;
    // The eighth field belongs to the second acc_x; its 99 must not replace the 1 from the first.
    QTest::newRow("first of a repeated name") << QByteArray("timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z,acc_x\n")
                                              << QByteArray("10,1,2,3,4,5,6,99") << QString() << plain;
    // The first line is the header even when it is blank. The reader does not look for a header
    // further down.
    QTest::newRow("blank first line") << QByteArray("\n") << standardHeader + "10,1,2,3,4,5,6"
                                      << QStringLiteral("IMU 列格式不支持") << QList<double>();
    // The data line has seven fields, but the header names six, so gyro_z is missing whatever the
    // data holds.
    QTest::newRow("missing column") << QByteArray("timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y\n")
                                    << QByteArray("10,1,2,3,4,5,6") << QStringLiteral("IMU 列格式不支持")
                                    << QList<double>();
    QTest::newRow("byte-order mark not at the start")
        << QByteArray("acc_x,\xEF\xBB\xBFtimestamp,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n") << QByteArray("1,10,2,3,4,5,6")
        << QStringLiteral("IMU 列格式不支持") << QList<double>();
    QTest::newRow("empty file") << QByteArray() << QByteArray() << QStringLiteral("IMU 列格式不支持")
                                << QList<double>();
    // An accepted header without data fails with its own message, unlike an empty file, which
    // counts as a bad header.
    QTest::newRow("header only") << standardHeader << QByteArray() << QStringLiteral("没有有效 IMU 数据")
                                 << QList<double>();
}

void TestSensorPreview::imuHeader()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, line);
    QFETCH(QString, failure);
    QFETCH(QList<double>, row);

    // Rows with a failure text end here; the others must yield exactly one row.
    if (!failure.isEmpty()) {
        QCOMPARE(imuFailure(header + line), failure);
        return;
    }
    const Rows rows = readImu(header + line);
    QCOMPARE(rows.size(), std::size_t{1});
    QCOMPARE(QList<double>(rows[0].begin(), rows[0].end()), row);
}

void TestSensorPreview::imuSkippedLines_data()
{
    QTest::addColumn<QByteArray>("line");

    // Between the accepted lines "0,0,..." and "2,2,...".
    QTest::newRow("missing field") << QByteArray("1,9,2,3,4,5");
    // The trailing comma makes a seventh field, but it is empty, which is no number.
    QTest::newRow("missing field, others after") << QByteArray("1,9,2,3,4,5,");
    QTest::newRow("non-numeric") << QByteArray("1,9,2,x,4,5,6");
    QTest::newRow("number with trailing text") << QByteArray("1,9,2,3,4,5,6s");
    QTest::newRow("empty field") << QByteArray("1,9,,3,4,5,6");
    // Parsers in the style of strtod accept this form, but here numbers are decimal.
    QTest::newRow("hexadecimal") << QByteArray("1,0x9,2,3,4,5,6");
    QTest::newRow("two signs") << QByteArray("1,+-9,2,3,4,5,6");
    QTest::newRow("NaN") << QByteArray("1,9,2,3,nan,5,6");
    QTest::newRow("NaN timestamp") << QByteArray("NaN,9,2,3,4,5,6");
    QTest::newRow("infinity") << QByteArray("1,9,2,3,4,inf,6");
    QTest::newRow("negative infinity") << QByteArray("1,9,2,3,4,5,-Infinity");
    // The largest double is about 1.8e308. Overflow makes the line unusable, while 1e-400 in
    // imuNumbers reads as 0.
    QTest::newRow("too large for a double") << QByteArray("1,9,2,3,4,5,1e400");
    // A timestamp must be greater than the last accepted one, so an equal one is skipped like a
    // smaller one.
    QTest::newRow("equal timestamp") << QByteArray("0,9,2,3,4,5,6");
    QTest::newRow("smaller timestamp") << QByteArray("-1,9,2,3,4,5,6");
    QTest::newRow("blank") << QByteArray("");
    QTest::newRow("white space only") << QByteArray(" \t ");
    QTest::newRow("commas only") << QByteArray(",,,,,,");
}

void TestSensorPreview::imuSkippedLines()
{
    QFETCH(QByteArray, line);
    // The line under test stands between two good ones. Wherever its acc_x can be read it is not 0
    // or 2, so the column {0, 2} shows both that the line was left out and that reading went on
    // after it.
    const Rows rows = readImu(standardHeader + "0,0,2,3,4,5,6\n" + line + "\n2,2,2,3,4,5,6\n");
    QCOMPARE(column(rows, 1), (QList<double>{0, 2}));
}

void TestSensorPreview::imuNumbers_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<double>("value");

    QTest::newRow("integer") << QByteArray("42") << 42.0;
    QTest::newRow("spaces around") << QByteArray("  -1.25\t") << -1.25;
    QTest::newRow("plus sign") << QByteArray("+2.5") << 2.5;
    QTest::newRow("no integer digits") << QByteArray("-.5") << -0.5;
    QTest::newRow("no fraction digits") << QByteArray("3.") << 3.0;
    QTest::newRow("exponent") << QByteArray("2E-2") << 0.02;
    QTest::newRow("exact decimal") << QByteArray("0.1") << 0.1;
    QTest::newRow("too small reads as zero") << QByteArray("1e-400") << 0.0;
    // U+00A0 before the number and U+3000 after it. The literal is split because a hex escape
    // takes in all hex digits that follow, so \xA07 would swallow the 7.
    QTest::newRow("Unicode spaces around") << QByteArray("\xC2\xA0"
                                                         "7\xE3\x80\x80")
                                           << 7.0;
}

void TestSensorPreview::imuNumbers()
{
    QFETCH(QByteArray, field);
    QFETCH(double, value);
    // The field sits in the second line as acc_x. If it were refused, one row would remain and the
    // size check would fail before rows[1] is read.
    const Rows rows = readImu(standardHeader + "1,1,2,3,4,5,6\n2," + field + ",2,3,4,5,6\n");
    QCOMPARE(rows.size(), std::size_t{2});
    QCOMPARE(rows[1][1], value);
}

void TestSensorPreview::imuDownSampling_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("retained");
    QTest::addColumn<int>("stride");

    QTest::newRow("4096 lines, all kept") << 4096 << 4096 << 1;
    // Above 4096 accepted lines the stride doubles until the rows fit. 4097 lines at stride 2 keep
    // the indices 0, 2, ... 4096, which makes 2049 rows.
    QTest::newRow("4097 lines, every second") << 4097 << 2049 << 2;
    // Stride 2 would still leave 5000 rows, above the limit, so the stride doubles again to 4 and
    // 2500 rows remain.
    QTest::newRow("10000 lines, every fourth") << 10000 << 2500 << 4;
}

void TestSensorPreview::imuDownSampling()
{
    QFETCH(int, lines);
    QFETCH(int, retained);
    QFETCH(int, stride);

    // One skipped line between accepted ones: only accepted lines are counted.
    QByteArray text = standardHeader;
    for (int i = 0; i < lines; ++i) {
        text += QByteArray::number(1000 + i) + ',' + QByteArray::number(i) + ",2,3,4,5,6\n";
        // The timestamp "x" makes the line unusable. With 4096 good lines there are 1366 of these;
        // if they counted, the total of 5462 would halve the rows.
        if (i % 3 == 0) text += "x,1,2,3,4,5,6\n";
    }
    const Rows rows = readImu(text);
    QCOMPARE(rows.size(), std::size_t(retained));
    // The timestamps start at 1000, which is subtracted.
    QCOMPARE(rows[0][0], 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        QCOMPARE(rows[i][1], double(i * std::size_t(stride)));
    // Interval 1: milliseconds.
    QCOMPARE(rows[1][0], stride / 1000.0);
}

void TestSensorPreview::imuDroppedRowsChecked_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("number");

    QTest::newRow("plain") << QByteArray("-12.5") << true;
    QTest::newRow("exponent") << QByteArray("1e3") << true;
    QTest::newRow("plus sign") << QByteArray("+2") << true;
    QTest::newRow("no fraction digits") << QByteArray("7.") << true;
    QTest::newRow("no integer digits") << QByteArray(".5") << true;
    QTest::newRow("spaces") << QByteArray(" 3 ") << true;
    QTest::newRow("too small") << QByteArray("1e-400") << true;
    // About 1e250 and still within a double's range, although far longer than its precision. The
    // 400 digits of the next row overflow, so the number of digits alone does not decide.
    QTest::newRow("250 digits") << QByteArray(250, '9') << true;
    QTest::newRow("400 digits") << QByteArray(400, '9') << false;
    QTest::newRow("too large") << QByteArray("1e400") << false;
    QTest::newRow("NaN") << QByteArray("nan") << false;
    QTest::newRow("sign only") << QByteArray("-") << false;
    QTest::newRow("point only") << QByteArray(".") << false;
    QTest::newRow("two points") << QByteArray("1.2.3") << false;
    QTest::newRow("two signs") << QByteArray("--1") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    // An exponent mark needs digits after it; the 1 before it does not save the field.
    QTest::newRow("exponent without digits") << QByteArray("1e") << false;
}

void TestSensorPreview::imuDroppedRowsChecked()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, number);

    // Past 4096 accepted lines every second one is dropped: a dropped line must be judged like a kept one.
    QByteArray text = standardHeader;
    for (int i = 0; i < 12000; ++i)
        text += QByteArray::number(i) + ",1," + (i % 3 == 1 ? field : QByteArray("2")) + ",3,4,5,6\n";
    // All 12000 lines at stride 4, or the 8000 lines without the field at stride 2.
    QCOMPARE(readImu(text).size(), std::size_t(number ? 3000 : 4000));
}

void TestSensorPreview::imuLineEnds_data()
{
    QTest::addColumn<QByteArray>("text");

    const QByteArray lf = standardHeader + "0,0,2,3,4,5,6\n1,1,2,3,4,5,6\n2,2,2,3,4,5,6\n";
    QTest::newRow("LF") << lf;
    QTest::newRow("LF, none at the end") << lf.chopped(1);
    // replace() changes the array in place, so it works on a copy and leaves lf as it was for the
    // next row.
    QTest::newRow("CR") << QByteArray(lf).replace('\n', '\r');
    QTest::newRow("CR LF") << QByteArray(lf).replace("\n", "\r\n");
    // Uses CR LF, a lone CR, a lone LF and no line end, in that order, so the reader cannot settle
    // on one style from the first line.
    QTest::newRow("mixed") << standardHeader.chopped(1) + "\r\n0,0,2,3,4,5,6\r1,1,2,3,4,5,6\n2,2,2,3,4,5,6";
    // A line longer than one read of the device.
    QTest::newRow("long line") << standardHeader.chopped(1) + ",note\r\n0,0,2,3,4,5,6," + QByteArray(200000, 'n') +
                                      "\r\n1,1,2,3,4,5,6\r\n2,2,2,3,4,5,6";
    // Lines of several MiB: the part after the last required field is dropped unread, and that field is found
    // however far into the line it is.
    const QByteArray huge(3 * 1048576, 'n');
    // One of these lines ends in a three-byte character and a lone CR. The end of a line has to be
    // found even where its content is no longer kept.
    QTest::newRow("long lines") << standardHeader.chopped(1) + ",note," + huge + "\n0,0,2,3,4,5,6," + huge +
                                       "\n1,1,2,3,4,5,6," + huge + ",\xE4\xB8\xAD\r2,2,2,3,4,5,6," + huge;
    // The 3 MiB of spaces stand before the last required name and the last required value and are
    // trimmed away. The line whose last field starts with x is no number and is skipped; the line
    // after it repeats the timestamp 2 and must still be accepted.
    QTest::newRow("long fields") << "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y," + QByteArray(3 * 1048576, ' ') +
                                        "gyro_z\n0,0,2,3,4,5," + QByteArray(3 * 1048576, ' ') +
                                        "6\n1,1,2,3,4,5,6\n2,2,2,3,4,5,x" + huge + "\n2,2,2,3,4,5,6";
}

void TestSensorPreview::imuLineEnds()
{
    QFETCH(QByteArray, text);
    const Rows rows = readImu(text);
    QCOMPARE(column(rows, 1), (QList<double>{0, 1, 2}));
    // The first interval is 1, which reads as milliseconds, so the timestamps 0, 1 and 2 become 0,
    // 0.001 and 0.002 seconds.
    QCOMPARE(column(rows, 0), (QList<double>{0, 0.001, 0.002}));
}

void TestSensorPreview::imuMalformedText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    const QByteArray ok = standardHeader + "0,0,2,3,4,5,6\n";
    QTest::newRow("stray continuation byte") << ok + "1,1,2,3,4,5,6\x80\n" << false;
    // The x alone would just skip the line. Invalid UTF-8 is checked apart from that and refuses
    // the whole file.
    QTest::newRow("in a line that is skipped anyway") << ok + "x\xFF,1\n1,1,2,3,4,5,6\n" << false;
    QTest::newRow("in the header") << QByteArray("timestamp\xC3,") + standardHeader + "0,0,2,3,4,5,6\n" << false;
    // The three-byte sequence lacks its last byte when the data ends, so the check has to be
    // completed at the end of the file.
    QTest::newRow("cut-off sequence at the end") << ok + "1,1,2,3,4,5,6,\xE4\xB8" << false;
    QTest::newRow("overlong form") << ok + "1,1,2,3,4,5,6,\xC0\xAF\n" << false;
    // ED A0 80 would encode U+D800, which UTF-8 does not allow. The row before it spells "/" in
    // two bytes, the row after it encodes U+110000.
    QTest::newRow("surrogate") << ok + "1,1,2,3,4,5,6,\xED\xA0\x80\n" << false;
    QTest::newRow("above U+10FFFF") << ok + "1,1,2,3,4,5,6,\xF4\x90\x80\x80\n" << false;
    QTest::newRow("CJK and emoji in a column") << ok + "1,1,2,3,4,5,6,\xE4\xB8\xAD\xF0\x9F\x98\x80\n" << true;
    // The bad byte lies 3 MiB past the last required field. Text that is not kept for parsing is
    // still validated.
    QTest::newRow("in the dropped part of a long line")
        << ok + "1,1,2,3,4,5,6," + QByteArray(3 * 1048576, 'n') + "\xFF" + QByteArray(1048576, 'n') << false;
    // The device is read in blocks of 64 KiB: a sequence split between two reads is still one character.
    const QByteArray longLine = ok + "1,1,2,3,4,5,6,";
    for (int shift = 0; shift < 4; ++shift) {
        // Fills up to 65536 - shift bytes, where the emoji starts. Shift 0 puts it at the start of
        // the next block; shifts 1 to 3 split its four bytes 1 and 3, 2 and 2, or 3 and 1.
        const QByteArray before = longLine + QByteArray(65536 - longLine.size() - shift, 'p');
        QTest::addRow("emoji %d bytes before a block end", shift) << before + "\xF0\x9F\x98\x80\n" << true;
        // A comma takes the place of the fourth byte. At shift 3 the three good bytes end the
        // block, so the fault shows only with the next read.
        QTest::addRow("cut-off emoji %d bytes before a block end", shift) << before + "\xF0\x9F\x98,\n" << false;
    }
}

void TestSensorPreview::imuMalformedText()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    if (valid)
        QCOMPARE(readImu(text).size(), std::size_t{2});
    else
        QCOMPARE(imuFailure(text), QStringLiteral("IMU 文件不是有效的 UTF-8 文本"));
}

void TestSensorPreview::imuTimeUnit_data()
{
    QTest::addColumn<double>("span");
    QTest::addColumn<std::optional<double>>("duration");
    QTest::addColumn<double>("interval");
    QTest::addColumn<double>("tickScale");

    const std::optional<double> none;
    // The result is the number of ticks per second: 1e9 for nanoseconds, 1e6 for microseconds, 1e3
    // for milliseconds and 1 for seconds. An interval of 5e6 ns is 5 ms, hence 200 Hz.
    QTest::newRow("nanoseconds at 200 Hz") << 5e9 << none << 5e6 << 1e9;
    // Without a duration the first interval decides: from 100000 up nanoseconds, from 100
    // microseconds, from 1 milliseconds, below that seconds. The rows stand on both sides of each
    // limit.
    QTest::newRow("interval 100000") << 1e9 << none << 100000.0 << 1e9;
    QTest::newRow("interval 99999") << 1e9 << none << 99999.0 << 1e6;
    QTest::newRow("interval 100") << 1e9 << none << 100.0 << 1e6;
    QTest::newRow("interval 99.5") << 1e9 << none << 99.5 << 1e3;
    QTest::newRow("interval 1") << 1e9 << none << 1.0 << 1e3;
    QTest::newRow("interval 0.99") << 1e9 << none << 0.99 << 1.0;
    QTest::newRow("one line") << 0.0 << none << 0.0 << 1.0;
    // With a duration the unit is the one whose span comes closest to it by ratio: 60000 / 1e3 is
    // exactly 60. The interval of 1e9 would say nanoseconds and must be ignored.
    QTest::newRow("60 s as milliseconds") << 60000.0 << std::optional(60.0) << 1e9 << 1e3;
    QTest::newRow("60 s as seconds") << 61.0 << std::optional(60.0) << 1e9 << 1.0;
    QTest::newRow("60 s as nanoseconds") << 5.9e10 << std::optional(60.0) << 0.0 << 1e9;
    // 1e30 / 1e9 is still far from 1 s, but there is no larger unit, so the largest is taken.
    QTest::newRow("far beyond nanoseconds") << 1e30 << std::optional(1.0) << 0.0 << 1e9;
    // The midpoint between seconds and milliseconds is sqrt(1000), about 31.62, because distances
    // are measured on a logarithmic scale.
    QTest::newRow("just below the midpoint") << 31.6 << std::optional(1.0) << 0.0 << 1.0;
    QTest::newRow("just above the midpoint") << 31.7 << std::optional(1.0) << 0.0 << 1e3;
    // ln(span/1) and ln(span/1000) are equally far from 0: the larger unit wins.
    QTest::newRow("tie") << std::sqrt(1000.0) << std::optional(1.0) << 0.0 << 1e3;
    // A duration of zero or below has no logarithm to compare with, so the interval decides as if
    // no duration were given.
    QTest::newRow("duration 0: interval") << 60000.0 << std::optional(0.0) << 5e6 << 1e9;
    QTest::newRow("negative duration: interval") << 60000.0 << std::optional(-60.0) << 5e6 << 1e9;
    // A span of 0, as from a single line, cannot be matched to a duration either. The interval of
    // 0 then gives seconds.
    QTest::newRow("span 0: interval") << 0.0 << std::optional(60.0) << 0.0 << 1.0;
}

void TestSensorPreview::imuTimeUnit()
{
    QFETCH(double, span);
    QFETCH(std::optional<double>, duration);
    QFETCH(double, interval);
    QFETCH(double, tickScale);
    QCOMPARE(imuTickScale(span, duration, interval), tickScale);
}

void TestSensorPreview::imuTimeUnitFromFile()
{
    // The first interval, not a later one, and the span over every accepted line, not only the retained rows.
    const QByteArray nanoseconds = standardHeader + imuLines({1e12, 1e12 + 5e6, 1e12 + 5e6 + 1});
    // The first interval of 5e6 gives nanoseconds. The second one is 1 and would have given
    // milliseconds.
    QCOMPARE(column(readImu(nanoseconds), 0), (QList<double>{0, 0.005, 0.005000001}));
    QCOMPARE(column(readImu(unitProbe), 0), (QList<double>{0, 0.5, 60000}));
    // The span of 60000 against 60 s gives milliseconds, although the first interval of 0.5 gives
    // seconds in the check before.
    QCOMPARE(column(readImu(unitProbe, 60.0), 0), (QList<double>{0, 0.0005, 60}));

    // The last line falls between retained rows at stride 2, yet it sets the span: 3600 s in microseconds.
    std::vector<double> timestamps;
    for (int i = 0; i < 4999; ++i)
        timestamps.push_back(i);
    timestamps.push_back(3600000);
    // 3600000 ticks against 3.6 s give 1e6 ticks per second. Taken from the retained rows, the
    // span would be 4998, and milliseconds would win with 4.998 s.
    const Rows rows = readImu(standardHeader + imuLines(timestamps), 3.6);
    QCOMPARE(rows.size(), std::size_t{2500});
    QCOMPARE(rows.back()[1], 4998.0);
    QCOMPARE(rows.back()[0], 4998 / 1e6);

    const Rows one = readImu(standardHeader + "123456,1,2,3,4,5,6\n");
    QCOMPARE(one.size(), std::size_t{1});
    QCOMPARE(one[0][0], 0.0);
}

void TestSensorPreview::wavDecoding_data()
{
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<QList<double>>("peaks");

    // 8-bit samples are unsigned with their zero at 128: 0x00 is -128 and gives 1.0, 0xFF is 127 /
    // 128, and 0x40 and 0xC0 both lie 64 away. The size of 5 is given because the first byte is
    // NUL.
    QTest::newRow("8-bit unsigned") << riff(fmtChunk(1, 1, 8000, 8) +
                                            chunk("data", QByteArray("\x00\x80\xFF\x40\xC0", 5)))
                                    << QList<double>{1.0, 0.0, 127 / 128.0, 0.5, 0.5};
    // A frame's peak is the larger magnitude of its channels: the second frame holds -32768 and
    // 32767 and gives 32768 / 32768 = 1.0.
    QTest::newRow("16-bit stereo, larger channel wins")
        << riff(fmtChunk(1, 2, 8000, 16) + chunk("data", samples16({0, 16384, -32768, 32767, 100, -200})))
        << QList<double>{0.5, 1.0, 200 / 32768.0};
    // 00 00 80 is -8388608. Without extending the sign from bit 23 it would count as positive.
    QTest::newRow("24-bit, sign in bit 23")
        << riff(fmtChunk(1, 1, 8000, 24) + chunk("data", QByteArray("\x00\x00\x80\xFF\xFF\x7F\x00\x00\x40", 9)))
        << QList<double>{1.0, 8388607 / 8388608.0, 0.5};
    // The magnitude of 0x80000000 is 2^31, which does not fit a signed 32-bit value. 0xFFFFFFFF is
    // -1, not a huge sample.
    QTest::newRow("32-bit integer") << riff(fmtChunk(1, 1, 8000, 32) +
                                            chunk("data", le32(0x80000000u) + le32(0x40000000u) + le32(0x7FFFFFFFu) +
                                                              le32(0xFFFFFFFFu)))
                                    << QList<double>{1.0, 0.5, 2147483647 / 2147483648.0, 1 / 2147483648.0};
    // -2.0 is held to 1.0. NaN and infinity add nothing, so their frames keep a peak of 0.
    QTest::newRow("float, clamped, NaN and infinity ignored")
        << riff(fmtChunk(3, 1, 8000, 32) +
                chunk("data", samplesFloat({0.25f, -2.0f, std::nanf(""), -INFINITY, -0.125f})))
        << QList<double>{0.25, 1.0, 0.0, 0.0, 0.125};
    QTest::newRow("float stereo, NaN beside a value")
        << riff(fmtChunk(3, 2, 8000, 32) + chunk("data", samplesFloat({std::nanf(""), -0.75f}))) << QList<double>{0.75};
    // The size field says 3, but the next chunk starts 4 bytes on. Without the skip its id would
    // begin with the pad byte.
    QTest::newRow("odd chunk before data, pad byte skipped")
        << riff(fmtChunk(1, 1, 8000, 16) + chunk("LIST", "abc") + chunk("data", samples16({8192, -16384})))
        << QList<double>{0.25, 0.5};
    // The samples cannot be decoded when their chunk is met, since the format comes later.
    // Decoding has to wait until the chunks have been walked.
    QTest::newRow("data before fmt, unknown chunks")
        << riff(chunk("junk", QByteArray(6, 'j')) + chunk("data", samples16({8192, -16384})) + fmtChunk(1, 1, 8000, 16))
        << QList<double>{0.25, 0.5};
    QTest::newRow("later fmt wins") << riff(fmtChunk(1, 1, 8000, 8) + fmtChunk(1, 1, 8000, 16) +
                                            chunk("data", samples16({8192, -16384})))
                                    << QList<double>{0.25, 0.5};
    // mid(8) strips the id and size that fmtChunk wrote and leaves its 16-byte body; two more
    // bytes make 18.
    QTest::newRow("fmt longer than 16 bytes")
        << riff(chunk("fmt ", fmtChunk(1, 1, 8000, 16).mid(8) + le16(0)) + chunk("data", samples16({8192})))
        << QList<double>{0.25};
    // One 16-bit sample is 2 bytes, but a stereo frame needs 4. The incomplete frame is dropped,
    // which leaves no peaks and 0 seconds without an error.
    QTest::newRow("less than one frame") << riff(fmtChunk(1, 2, 8000, 16) + chunk("data", samples16({1})))
                                         << QList<double>{};
}

void TestSensorPreview::wavDecoding()
{
    QFETCH(QByteArray, wav);
    QFETCH(QList<double>, peaks);
    // Starts at a value that no length can have, so the comparison shows that the reader sets it
    // even when there are no frames.
    double seconds = -1;
    const std::vector<double> read = readWav(wav, seconds);
    QCOMPARE(QList<double>(read.begin(), read.end()), peaks);
    // These rows run at 8000 Hz and are short enough for one peak per frame, so the number of
    // peaks is also the number of frames.
    QCOMPARE(seconds, peaks.size() / 8000.0);
}

void TestSensorPreview::wavBuckets_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("loudFrame");
    QTest::addColumn<int>("buckets");
    QTest::addColumn<int>("loudBucket");

    // There are at most 1600 buckets; a file with fewer frames gets one bucket per frame.
    QTest::newRow("1000 frames, one each") << 1000 << 999 << 1000 << 999;
    QTest::newRow("1600 frames") << 1600 << 1234 << 1600 << 1234;
    QTest::newRow("3200 frames, two each") << 3200 << 3199 << 1600 << 1599;
    // 10000 / 1600 is 6.25 frames per bucket, so bucket 1000 starts at frame 6250 and frame 6249,
    // in the next row, is the last of bucket 999. Rounding the width to whole frames would move
    // this border.
    QTest::newRow("10000 frames, several reads") << 10000 << 6250 << 1600 << 1000;
    QTest::newRow("10000 frames, last of a bucket") << 10000 << 6249 << 1600 << 999;
}

void TestSensorPreview::wavBuckets()
{
    QFETCH(int, frames);
    QFETCH(int, loudFrame);
    QFETCH(int, buckets);
    QFETCH(int, loudBucket);

    // Stereo 16-bit: quiet everywhere but one frame, loud on its right channel.
    std::vector<int> values(static_cast<std::size_t>(frames) * 2, 328);
    // Samples alternate left and right, so + 1 picks the right channel of the loud frame.
    values[static_cast<std::size_t>(loudFrame) * 2 + 1] = -32768;
    double seconds = 0;
    const auto peaks = readWav(riff(fmtChunk(1, 2, 44100, 16) + chunk("data", samples16(values))), seconds);
    QCOMPARE(peaks.size(), std::size_t(buckets));
    QCOMPARE(seconds, frames / 44100.0);
    for (int i = 0; i < buckets; ++i)
        QCOMPARE(peaks[std::size_t(i)], i == loudBucket ? 1.0 : 328 / 32768.0);
}

void TestSensorPreview::wavRejected_data()
{
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<QString>("failure");

    const QByteArray data = chunk("data", samples16({1, 2, 3, 4}));
    const QByteArray fmt16 = fmtChunk(1, 1, 8000, 16);
    const QString format = QStringLiteral("不支持的 WAV 格式");
    const QString encoding = QStringLiteral("不支持的 WAV 编码");
    const QString truncated = QStringLiteral("WAV 文件截断");
    const QString notAscii = QStringLiteral("WAV 块标识不是 ASCII 文本");

    QTest::newRow("empty") << QByteArray() << format;
    // The RIFF header takes 12 bytes: tag, size and "WAVE". One byte less is refused as a format,
    // not as a truncated file.
    QTest::newRow("11 bytes") << riff(fmt16 + data).left(11) << format;
    QTest::newRow("not RIFF") << "RIFX" + riff(fmt16 + data).mid(4) << format;
    QTest::newRow("not WAVE") << riff(fmt16 + data).replace(8, 4, "AVI ") << format;
    // After mid(4) the size field comes first, so index 4 is the W of "WAVE". The wrong first tag
    // is reported and the non-ASCII one behind it is not.
    QTest::newRow("not RIFF, non-ASCII WAVE tag") << "RIFX" + riff(fmt16 + data).mid(4).replace(4, 1, "\xD7") << format;
    // The literal is split because F is a hex digit: written as one, the escape \xC9FF would take
    // in both letters.
    QTest::newRow("non-ASCII RIFF tag") << "R\xC9"
                                           "FF" +
                                               riff(fmt16 + data).mid(4)
                                        << notAscii;
    QTest::newRow("non-ASCII WAVE tag") << riff(fmt16 + data).replace(8, 1, "\xD7") << notAscii;
    QTest::newRow("non-ASCII chunk id") << riff(fmt16 + chunk("d\xE4ta", "ab") + data) << notAscii;
    QTest::newRow("fmt under 16 bytes") << riff(chunk("fmt ", QByteArray(14, '\1')) + data)
                                        << QStringLiteral("WAV 头无效");
    QTest::newRow("data past the end") << riff(fmt16 + "data" + le32(1000) + samples16({1, 2})) << truncated;
    // Format and samples are complete by then, but a later chunk that declares 9 bytes and holds 8
    // still refuses the file.
    QTest::newRow("chunk past the end") << riff(fmt16 + data + "LIST" + le32(9) + "12345678") << truncated;
    QTest::newRow("no data") << riff(fmt16) << encoding;
    QTest::newRow("no fmt") << riff(data) << encoding;
    QTest::newRow("float with 16 bits") << riff(fmtChunk(3, 1, 8000, 16) + data) << encoding;
    QTest::newRow("extensible") << riff(fmtChunk(0xFFFE, 1, 8000, 16) + data) << encoding;
    QTest::newRow("A-law") << riff(fmtChunk(6, 1, 8000, 8) + data) << encoding;
    // The block size is given as 2, because the derived one would be 0 without channels.
    QTest::newRow("no channels") << riff(fmtChunk(1, 0, 8000, 16, 2) + data) << encoding;
    QTest::newRow("sample rate 0") << riff(fmtChunk(1, 1, 0, 16) + data) << encoding;
    QTest::newRow("12 bits") << riff(fmtChunk(1, 1, 8000, 12, 2) + data) << encoding;
    // Stereo at 16 bits needs 4 bytes per frame, and the header says 2.
    QTest::newRow("block align not channels times bytes") << riff(fmtChunk(1, 2, 8000, 16, 2) + data) << encoding;
}

void TestSensorPreview::wavRejected()
{
    QFETCH(QByteArray, wav);
    QFETCH(QString, failure);
    double seconds = -1;
    try {
        readWav(wav, seconds);
        // QFAIL records the failure and returns without throwing, so the catch block does not see
        // it.
        QFAIL("accepted");
    } catch (const FormatError &error) {
        QCOMPARE(error.message(), failure);
    }
    // These files fail before a length is established, so the initial -1 must have been replaced
    // by 0.
    QCOMPARE(seconds, 0.0);
}

void TestSensorPreview::wavShortReadKeepsLength()
{
    // 10000 frames declared, read in blocks: the second block comes back short.
    QByteArray bytes = riff(fmtChunk(1, 1, 1000, 16) + chunk("data", samples16(std::vector<int>(10000, 5))));
    const qint64 missing = 10000;
    // Cuts off 10000 of the 20000 sample bytes, and ShrunkBuffer adds the same number to its size.
    // The declared chunk therefore appears to fit, and the shortage shows only while reading.
    bytes.chop(missing);
    ShrunkBuffer device(&bytes, missing);
    device.open(QIODevice::ReadOnly);
    double seconds = 0;
    try {
        readWavPeaks(device, seconds);
        QFAIL("accepted");
    } catch (const FormatError &error) {
        QCOMPARE(error.message(), QStringLiteral("WAV 文件截断"));
    }
    // The header was complete, so its length of 10000 frames / 1000 Hz stays set although the
    // samples failed.
    QCOMPARE(seconds, 10.0);
}

void TestSensorPreview::folderChoosesFiles()
{
#ifdef _WIN32
    QSKIP("QFile::link makes a shortcut (.lnk) on Windows, not a symbolic link");
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    const QByteArray wav = riff(fmtChunk(1, 1, 8000, 16) + chunk("data", samples16({16384})));

    // Empty folder: nothing read, nothing wrong.
    SensorPreviewData data = _load(root);
    // The tick scale is empty when no IMU file was read, which sets it apart from a scale of 1 for
    // seconds.
    QVERIFY(data.imuRows.empty() && data.audioPeaks.empty() && !data.imuTickScale);
    QVERIFY(!data.imuError && !data.audioError);
    QCOMPARE(data.audioSeconds, 0.0);

    // Names that do not match, a subfolder and links that do, and a file in a subfolder: none is read.
    writeFile(root + u"/myimu.csv"_s, "not read");
    writeFile(root + u"/x_imu.csv.bak"_s, "not read");
    // The fixed part of a name must be the whole name or follow an underscore; neither
    // "xaudio.wav" nor "myimu.csv" meets this.
    writeFile(root + u"/xaudio.wav"_s, "not read");
    QVERIFY(QDir(root).mkdir(u"0_imu.csv"_s));
    QVERIFY(QDir(root).mkdir(u"sub"_s));
    writeFile(root + u"/sub/imu.csv"_s, standardHeader + "1,1,2,3,4,5,6\n");
    writeFile(root + u"/sub/audio.wav"_s, wav);
    // The link targets are valid files, so following a link would produce rows or peaks and fail
    // the checks below.
    QVERIFY(QFile::link(root + u"/sub/imu.csv"_s, root + u"/1_imu.csv"_s));
    QVERIFY(QFile::link(root + u"/sub/audio.wav"_s, root + u"/1_audio.wav"_s));
    data = _load(root);
    QVERIFY(data.imuRows.empty() && data.audioPeaks.empty());
    QVERIFY(!data.imuError && !data.audioError);

    // First in code-unit order: "B_IMU.csv" before "a_imu.csv" before "imu.csv".
    writeFile(root + u"/imu.csv"_s, "broken");
    writeFile(root + u"/a_imu.csv"_s, "broken");
    // Matching ignores case, but the order does not: B is 0x42 and a is 0x61. The files that come
    // later hold "broken", so reading one of them would set an error.
    writeFile(root + u"/B_IMU.csv"_s, standardHeader + "7,70,2,3,4,5,6\n");
    writeFile(root + u"/Audio.WAV"_s, wav);
    writeFile(root + u"/z_audio.wav"_s, "broken");
    data = _load(root);
    QCOMPARE(data.imuRows.size(), std::size_t{1});
    QCOMPARE(data.imuRows[0][1], 70.0);
    QCOMPARE(data.imuTickScale, std::optional(1.0)); // a single line is read in seconds
    QVERIFY(!data.imuError);
    QCOMPARE(data.audioPeaks.size(), std::size_t{1});
    QCOMPARE(data.audioPeaks[0], 0.5);
    QCOMPARE(data.audioSeconds, 1 / 8000.0);
    QVERIFY(!data.audioError);
}

void TestSensorPreview::folderOverview_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    QTest::addColumn<double>("lastTime");

    // unitProbe ends at 60000 s without a reference duration, at 60 s with 60, at 0.06 s with 0.06.
    const QByteArray sixty = R"({"duration_s": 60})";
    const QByteArray tiny = R"({"duration_s": 0.06, "other": [1, 2]})";
    QTest::newRow("none") << QStringList() << QList<QByteArray>() << 60000.0;
    QTest::newRow("one") << QStringList{u"s_task_overview.json"_s} << QList<QByteArray>{sixty} << 60.0;
    // 60000 ticks against 0.06 s give 1e6 ticks per second, so the last row lies at 0.06.
    QTest::newRow("name in upper case") << QStringList{u"S_TASK_OVERVIEW.JSON"_s} << QList<QByteArray>{tiny} << 0.06;
    QTest::newRow("last usable wins") << QStringList{u"a_task_overview.json"_s, u"b_task_overview.json"_s}
                                      << QList<QByteArray>{tiny, sixty} << 60.0;
    // An object whose duration is null or missing takes back the earlier 60, so the interval of
    // 0.5 decides and gives seconds.
    QTest::newRow("null clears") << QStringList{u"a_task_overview.json"_s, u"b_task_overview.json"_s}
                                 << QList<QByteArray>{sixty, R"({"duration_s": null})"} << 60000.0;
    QTest::newRow("missing clears") << QStringList{u"a_task_overview.json"_s, u"b_task_overview.json"_s}
                                    << QList<QByteArray>{sixty, R"({"other": 1})"} << 60000.0;
    // A duration of the wrong type leaves the earlier value in place, unlike null. The same holds
    // for files that are no object, are broken or are too large.
    QTest::newRow("string skipped") << QStringList{u"a_task_overview.json"_s, u"b_task_overview.json"_s}
                                    << QList<QByteArray>{sixty, R"({"duration_s": "0.06"})"} << 60.0;
    QTest::newRow("not an object skipped") << QStringList{u"a_task_overview.json"_s, u"b_task_overview.json"_s}
                                           << QList<QByteArray>{sixty, "[0.06]"} << 60.0;
    QTest::newRow("broken JSON skipped") << QStringList{u"a_task_overview.json"_s, u"b_task_overview.json"_s}
                                         << QList<QByteArray>{sixty, R"({"duration_s": 0.06)"} << 60.0;
    // The padding alone is 1 MiB, so the rest of the object takes the file over the limit.
    QByteArray large = R"({"duration_s": 0.06, "pad": ")" + QByteArray(1048576, 'p') + "\"}";
    QTest::newRow("over 1 MiB skipped") << QStringList{u"a_task_overview.json"_s, u"b_task_overview.json"_s}
                                        << QList<QByteArray>{sixty, large} << 60.0;
    QTest::newRow("overview without underscore ignored")
        << QStringList{u"task_overview.json"_s} << QList<QByteArray>{sixty} << 60000.0;
    QTest::newRow("zero duration: interval")
        << QStringList{u"s_task_overview.json"_s} << QList<QByteArray>{R"({"duration_s": 0})"} << 60000.0;
}

void TestSensorPreview::folderOverview()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(double, lastTime);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(u"capture_imu.csv"_s), unitProbe);
    // Names and contents are paired by index, so a row needs as many contents as names.
    for (qsizetype i = 0; i < names.size(); ++i)
        writeFile(dir.filePath(names[i]), contents[i]);
    const SensorPreviewData data = _load(dir.path());
    QVERIFY(!data.imuError);
    QCOMPARE(data.imuRows.size(), std::size_t{3});
    QCOMPARE(data.imuRows.back()[0], lastTime);
}

void TestSensorPreview::folderErrorsPerSource()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(u"imu.csv"_s), "timestamp,acc_x\n1,2\n");
    // Header accepted, then the data chunk runs past the end.
    writeFile(dir.filePath(u"audio.wav"_s), riff(fmtChunk(1, 1, 8000, 16) + "data" + le32(100) + samples16({1})));
    SensorPreviewData data = _load(dir.path());
    QCOMPARE(data.imuError, std::optional(QStringLiteral("IMU 列格式不支持")));
    QCOMPARE(data.audioError, std::optional(QStringLiteral("WAV 文件截断")));
    // A bad file does not make _load throw. The failure goes into the error of its own source, so
    // one source can fail without hiding the other.
    QVERIFY(data.imuRows.empty() && data.audioPeaks.empty());
    QCOMPARE(data.audioSeconds, 0.0);

    writeFile(dir.filePath(u"imu.csv"_s), standardHeader + "x\n");
    writeFile(dir.filePath(u"audio.wav"_s), riff(fmtChunk(1, 1, 8000, 16)));
    data = _load(dir.path());
    QCOMPARE(data.imuError, std::optional(QStringLiteral("没有有效 IMU 数据")));
    QCOMPARE(data.audioError, std::optional(QStringLiteral("不支持的 WAV 编码")));
}

void TestSensorPreview::folderImuTooLarge()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Sparse: never read, only its size counts.
    QFile file(dir.filePath(u"imu.csv"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(standardHeader + "1,2,3,4,5,6,7\n") > 0);
    // One byte over the limit. The content itself is valid, so the size is the only reason to
    // refuse it.
    QVERIFY(file.resize(imuFileMaxBytes + 1));
    file.close();
    const SensorPreviewData data = _load(dir.path());
    QCOMPARE(data.imuError, std::optional(QStringLiteral("IMU 文件过大")));
    QVERIFY(data.imuRows.empty());
}

void TestSensorPreview::folderCannotBeListed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(u"plain_file"_s), "x");
    // A folder that cannot be listed throws, unlike a bad file inside a folder. A plain file in
    // place of the folder counts as such a case.
    for (const QString &path : {dir.filePath(u"missing"_s), dir.filePath(u"plain_file"_s)}) {
        try {
            _load(path);
            QFAIL(qPrintable(u"listed "_s + path));
        } catch (const FileSystemError &) {
        }
    }
}

void TestSensorPreview::loadDeliversOnCallingThread()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(u"imu.csv"_s), unitProbe);
    writeFile(dir.filePath(u"audio.wav"_s), riff(fmtChunk(1, 1, 8000, 16) + chunk("data", samples16({-16384}))));

    QThread *resumedOn = nullptr;
    // The captures live in the lambda object, not in the coroutine frame, so load must outlive the
    // task. The folder is taken by value for the same reason: the frame then holds its own copy.
    auto load = [&](QString folder) -> QCoro::Task<SharedSensorData> {
        auto task = loadSensorPreview(std::move(folder));
        SharedSensorData result = co_await std::move(task);
        // Runs after co_await, so it records the thread on which the caller's code goes on.
        resumedOn = QThread::currentThread();
        co_return result;
    };
    const SharedSensorData data = await(load(dir.path()));
    // Whichever thread did the reading, the result must arrive on the one that asked for it.
    QCOMPARE(resumedOn, QThread::currentThread());
    QVERIFY(data);
    QCOMPARE(column(data->imuRows, 0), (QList<double>{0, 0.5, 60000}));
    QCOMPARE(data->audioPeaks.size(), std::size_t{1});
    QCOMPARE(data->audioPeaks[0], 0.5);

    // Through the coroutine, the failure to list the folder arrives when the task is awaited, with
    // its type kept.
    const auto failure = failureAs<FileSystemError>(failureOf(loadSensorPreview(dir.filePath(u"missing"_s))));
    QVERIFY(failure.has_value());
}

QTEST_GUILESS_MAIN(TestSensorPreview)
#include "test_sensor_preview.moc"
