/*
 * Checks how decideRange turns the value of a Range header and a file length into a status and an
 * inclusive span of bytes. The tests are table-driven: a _data slot fills rows, then Qt Test runs
 * the slot of the same name once per row, which fetches the columns and calls decideRange. Headers
 * travel as QByteArray, so that rows can hold NUL and non-ASCII bytes, and reach the function
 * through viewOf. The tests share nothing but constants at the signed 64-bit limit, so their order
 * does not matter.
 */
#include "preview/range_request.h"

#include <QByteArray>
#include <QTest>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

using namespace ondrel;

namespace {

// 2^63 - 1, held unsigned so that the + 1 in firstTooLarge gives 2^63 instead of overflowing a
// signed type.
constexpr quint64 int64Max = static_cast<quint64>(std::numeric_limits<std::int64_t>::max());
constexpr quint64 uint64Max = std::numeric_limits<std::uint64_t>::max();

// The smallest number that no longer fits a signed 64-bit value, and the largest that does.
const QByteArray firstTooLarge = QByteArray::number(int64Max + 1);
const QByteArray lastFitting = QByteArray::number(int64Max);

// Passes the size explicitly, so a NUL inside the header does not end the view. The view borrows
// the bytes, so the QByteArray must outlive it; the callers here pass locals that last past the
// call.
std::string_view viewOf(const QByteArray &bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

} // namespace

class TestRangeRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noHeaderIsWholeFile_data();
    void noHeaderIsWholeFile();
    void decides_data();
    void decides();
    void refusesMalformed_data();
    void refusesMalformed();
    void hugeHeaders_data();
    void hugeHeaders();
};

void TestRangeRequest::noHeaderIsWholeFile_data()
{
    QTest::addColumn<quint64>("length");
    QTest::newRow("1 byte") << quint64{1};
    QTest::newRow("1000 bytes") << quint64{1000};
    QTest::newRow("largest length") << uint64Max;
}

void TestRangeRequest::noHeaderIsWholeFile()
{
    QFETCH(quint64, length);
    // The end is inclusive: 1000 bytes give 0 to 999. The rows leave out length 0, for which
    // length - 1 would wrap to the largest unsigned value.
    QCOMPARE(decideRange(std::nullopt, length), (RangeDecision{200, 0, length - 1}));
}

// Well-formed headers: 206 with the bytes served, or 416 when nothing of the file is asked for.
void TestRangeRequest::decides_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<quint64>("length");
    QTest::addColumn<int>("status");
    QTest::addColumn<quint64>("start");
    QTest::addColumn<quint64>("end");

    // Rows that expect 416 leave out start and end; their zeros are placeholders that decides()
    // does not compare.
    const auto row = [](const char *name, const QByteArray &header, quint64 length, int status, quint64 start = 0,
                        quint64 end = 0) { QTest::newRow(name) << header << length << status << start << end; };
    row("bytes=0- is the whole file", "bytes=0-", 1000, 206, 0, 999);
    row("bytes=0- on 1 byte", "bytes=0-", 1, 206, 0, 0);
    row("first byte", "bytes=0-0", 1000, 206, 0, 0);
    row("middle", "bytes=10-20", 1000, 206, 10, 20);
    row("start equals end", "bytes=5-5", 1000, 206, 5, 5);
    row("last byte by start", "bytes=999-", 1000, 206, 999, 999);
    row("end is the last byte", "bytes=500-999", 1000, 206, 500, 999);
    // An end past the file is cut to the last byte, here 1000 to 999, and is no reason to refuse.
    row("end one past the last byte", "bytes=500-1000", 1000, 206, 500, 999);
    row("end far past the file", "bytes=0-999999999999", 1000, 206, 0, 999);
    row("leading zeros", "bytes=0005-000000000000000000000000009", 1000, 206, 5, 9);
    row("start at the length", "bytes=1000-", 1000, 416);
    row("start past the length", "bytes=1001-2000", 1000, 416);
    // The start lies inside the file, so the refusal comes from the order of the two numbers
    // alone.
    row("end before start", "bytes=5-2", 1000, 416);
    row("start past the length, end before it", "bytes=1000-999", 1000, 416);

    row("suffix of 1", "bytes=-1", 1000, 206, 999, 999);
    row("suffix of 500", "bytes=-500", 1000, 206, 500, 999);
    row("suffix of the length", "bytes=-1000", 1000, 206, 0, 999);
    // A suffix longer than the file means the whole file. Computed unsigned, 1000 - 1001 would
    // wrap instead of stopping at 0.
    row("suffix larger than the file", "bytes=-1001", 1000, 206, 0, 999);
    row("suffix far larger than the file", "bytes=-999999999999", 3, 206, 0, 2);
    row("suffix of 0", "bytes=-0", 1000, 416);
    row("suffix of 0 on 1 byte", "bytes=-000", 1, 416);

    // Beyond a signed 64-bit value: the first number counts as the length, the last as -1, a suffix as 0.
    row("first number too large", "bytes=" + firstTooLarge + "-", 1000, 416);
    // 2^63 is smaller than this length, so its true value would be a valid start. The 416 shows
    // that the substitute value is used instead.
    row("first number too large, larger file", "bytes=" + firstTooLarge + "-", uint64Max, 416);
    row("largest first number", "bytes=" + lastFitting + "-", uint64Max, 206, int64Max, uint64Max - 1);
    row("largest first number, small file", "bytes=" + lastFitting + "-", 1000, 416);
    row("last number too large", "bytes=0-" + firstTooLarge, 1000, 416);
    row("largest last number", "bytes=0-" + lastFitting, 1000, 206, 0, 999);
    // This file is longer than 2^63 bytes, so the end stays as asked and is not cut.
    row("largest last number, larger file", "bytes=0-" + lastFitting, uint64Max, 206, 0, int64Max);
    row("suffix too large", "bytes=-" + firstTooLarge, 1000, 416);
    row("largest suffix", "bytes=-" + lastFitting, 1000, 206, 0, 999);
    // Twenty nines exceed even an unsigned 64-bit value. Wrapped around, they would become
    // 7766279631452241919, a valid start in this file.
    row("20-digit first number", "bytes=99999999999999999999-", uint64Max, 416);
}

void TestRangeRequest::decides()
{
    QFETCH(QByteArray, header);
    QFETCH(quint64, length);
    QFETCH(int, status);
    QFETCH(quint64, start);
    QFETCH(quint64, end);
    const RangeDecision decision = decideRange(viewOf(header), length);
    QCOMPARE(decision.status, status);
    if (status == 206) {
        QCOMPARE(decision.start, start);
        QCOMPARE(decision.end, end);
    }
}

// Anything but "bytes=" digits "-" digits is 416, however close it comes.
void TestRangeRequest::refusesMalformed_data()
{
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("empty value") << QByteArray();
    QTest::newRow("unit only") << QByteArray("bytes=");
    QTest::newRow("no numbers") << QByteArray("bytes=-");
    QTest::newRow("no dash") << QByteArray("bytes=5");
    QTest::newRow("other unit") << QByteArray("items=0-5");
    QTest::newRow("unit in capitals") << QByteArray("BYTES=0-5");
    QTest::newRow("unit capitalised") << QByteArray("Bytes=0-5");
    QTest::newRow("no equals sign") << QByteArray("bytes 0-5");
    QTest::newRow("unit without s") << QByteArray("byte=0-5");
    QTest::newRow("space before") << QByteArray(" bytes=0-5");
    QTest::newRow("space after") << QByteArray("bytes=0-5 ");
    QTest::newRow("space around equals") << QByteArray("bytes = 0-5");
    QTest::newRow("space after equals") << QByteArray("bytes= 0-5");
    QTest::newRow("space before dash") << QByteArray("bytes=0 -5");
    QTest::newRow("tab after dash") << QByteArray("bytes=0-\t5");
    QTest::newRow("line feed at the end") << QByteArray("bytes=0-5\n");
    QTest::newRow("CR LF at the end") << QByteArray("bytes=0-5\r\n");
    // The explicit size of 10 keeps the NUL. Without it the constructor would stop there, and the
    // row would hold the valid header "bytes=0-5".
    QTest::newRow("NUL at the end") << QByteArray("bytes=0-5\0", 10);
    QTest::newRow("NUL in a number") << QByteArray("bytes=0\0-5", 10);
    QTest::newRow("two ranges") << QByteArray("bytes=0-5,10-20");
    QTest::newRow("two ranges with space") << QByteArray("bytes=0-5, 10-20");
    QTest::newRow("two dashes") << QByteArray("bytes=0--5");
    QTest::newRow("three numbers") << QByteArray("bytes=1-2-3");
    QTest::newRow("dash after suffix") << QByteArray("bytes=-5-");
    QTest::newRow("plus sign") << QByteArray("bytes=+5-9");
    QTest::newRow("negative last") << QByteArray("bytes=5--9");
    QTest::newRow("hexadecimal") << QByteArray("bytes=0x10-20");
    QTest::newRow("decimal point") << QByteArray("bytes=0.5-1");
    QTest::newRow("exponent") << QByteArray("bytes=1e3-");
    // Digits outside ASCII arrive as several UTF-8 bytes, the fullwidth zero as EF BC 90, and do
    // not count as digits.
    QTest::newRow("fullwidth digit") << QStringLiteral("bytes=\uFF10-5").toUtf8();
    QTest::newRow("Arabic-Indic digit") << QStringLiteral("bytes=0-\u0665").toUtf8();
    QTest::newRow("superscript digit") << QStringLiteral("bytes=\u00B9-").toUtf8();
    QTest::newRow("high bytes") << QByteArray("bytes=\xff\xfe-\x80");
}

void TestRangeRequest::refusesMalformed()
{
    QFETCH(QByteArray, header);
    QCOMPARE(decideRange(viewOf(header), 1000).status, 416);
    // Repeated with a 1-byte file, since the refusal must follow from the syntax and not from
    // where the numbers fall in the file.
    QCOMPARE(decideRange(viewOf(header), 1).status, 416);
}

// Headers far longer than any number: the digits are read to the end, without overflow.
void TestRangeRequest::hugeHeaders_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("status");
    QTest::addColumn<quint64>("start");
    QTest::addColumn<quint64>("end");

    // 2^20 digits: the reader has to stop growing the value at the limit and still check the
    // characters that follow.
    const QByteArray zeros(1 << 20, '0');
    const QByteArray nines(1 << 20, '9');
    QTest::newRow("a million leading zeros")
        << "bytes=" + zeros + "7-" + zeros + "9" << 206 << quint64{7} << quint64{9};
    QTest::newRow("a million nines as the first") << "bytes=" + nines + "-" << 416 << quint64{0} << quint64{0};
    QTest::newRow("a million nines as the last") << "bytes=0-" + nines << 416 << quint64{0} << quint64{0};
    QTest::newRow("a million nines as the suffix") << "bytes=-" + nines << 416 << quint64{0} << quint64{0};
    QTest::newRow("a million nines, then a space") << "bytes=0-" + nines + " " << 416 << quint64{0} << quint64{0};
}

void TestRangeRequest::hugeHeaders()
{
    QFETCH(QByteArray, header);
    QFETCH(int, status);
    QFETCH(quint64, start);
    QFETCH(quint64, end);
    const RangeDecision decision = decideRange(viewOf(header), 1000);
    QCOMPARE(decision.status, status);
    if (status == 206) {
        QCOMPARE(decision.start, start);
        QCOMPARE(decision.end, end);
    }
}

// Runs the slots under a QCoreApplication, without a GUI. The .moc include after it is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestRangeRequest)
#include "test_range_request.moc"
