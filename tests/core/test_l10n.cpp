/*
 * Table-driven checks of the user-visible text produced by L10n, formatFixed and the two
 * phone-masking functions. Qt Test pairs a test slot with the slot of the same name ending in
 * _data: that one fills a table, then the test runs once per row and reads the cells with QFETCH.
 * The slot texts() has no table and compares fixed sentences in Chinese and English. The slots
 * share no state, so each can run alone.
 */
#include "core/l10n.h"
#include "core/number_format.h"
#include "core/phone.h"

#include <QTest>

#include <cmath>

using namespace ondrel;

class L10nTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QFETCH looks a column up by the name given here and needs the same type, so renaming or
    // retyping one means changing speed() too.
    void speed_data()
    {
        QTest::addColumn<double>("bytesPerSecond");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << 0.0 << QStringLiteral("—");
        QTest::newRow("negative") << -5.0 << QStringLiteral("—");
        // NaN compares false with every number, so a plain check for zero or less would let it
        // through to the formatting.
        QTest::newRow("not a number") << std::nan("") << QStringLiteral("—");
        QTest::newRow("half a byte rounds up") << 0.5 << QStringLiteral("1 B/s");
        QTest::newRow("bytes") << 1023.0 << QStringLiteral("1023 B/s");
        // The unit is picked before rounding: 1023.5 is under 1024, so it stays in bytes and then
        // rounds to 1024 B/s, not 1 KB/s.
        QTest::newRow("just below a KB") << 1023.5 << QStringLiteral("1024 B/s");
        QTest::newRow("one KB") << 1024.0 << QStringLiteral("1 KB/s");
        QTest::newRow("1.5 KB half away from zero") << 1536.0 << QStringLiteral("2 KB/s");
        // This row tells the rounding rules apart: 2560 / 1024 is 2.5, which half-to-even would
        // print as 2, while 1.5 gives 2 under both rules.
        QTest::newRow("2.5 KB half away from zero") << 2560.0 << QStringLiteral("3 KB/s");
        QTest::newRow("just below a MB") << 1048575.0 << QStringLiteral("1024 KB/s");
        QTest::newRow("one MB") << 1048576.0 << QStringLiteral("1.0 MB/s");
        QTest::newRow("1.5 MB") << 1572864.0 << QStringLiteral("1.5 MB/s");
        // 1.25 and 1.35 MB are exact halves only in decimal; the binary value decides.
        QTest::newRow("1.25 MB") << 1310720.0 << QStringLiteral("1.3 MB/s");
        QTest::newRow("1.35 MB, binary value below the half") << 1.35 * 1048576.0 << QStringLiteral("1.4 MB/s");
        // The double nearest to 2.05 lies slightly below it, and scaling by a power of two keeps
        // that difference, so one decimal gives 2.0.
        QTest::newRow("0.05 over 2 MB") << 2.05 * 1048576.0 << QStringLiteral("2.0 MB/s");
        QTest::newRow("large") << 1048576.0 * 1000.96 << QStringLiteral("1001.0 MB/s");
    }

    void speed()
    {
        QFETCH(double, bytesPerSecond);
        QFETCH(QString, text);
        // The flag selects Chinese when true and English when false; a speed has to read the same
        // in both.
        QCOMPARE(L10n(true).speed(bytesPerSecond), text);
        QCOMPARE(L10n(false).speed(bytesPerSecond), text);
    }

    void formatFixedRoundsTheExactBinaryValue_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::newRow("exact half up") << 0.125 << 2 << QStringLiteral("0.13");
        QTest::newRow("exact half negative") << -2.5 << 0 << QStringLiteral("-3");
        // 1.005 is stored as roughly 1.00499999999999989, so two decimals give 1.00 and not 1.01.
        QTest::newRow("below the half in binary") << 1.005 << 2 << QStringLiteral("1.00");
        QTest::newRow("above the half in binary") << 0.15 << 1 << QStringLiteral("0.1");
        QTest::newRow("even half") << 0.5 << 0 << QStringLiteral("1");
        // The value rounds to zero, and the text must then lose its minus sign.
        QTest::newRow("tiny negative") << -0.01 << 1 << QStringLiteral("0.0");
        QTest::newRow("zero decimals padding") << 0.375 << 3 << QStringLiteral("0.375");
    }

    void formatFixedRoundsTheExactBinaryValue()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QString, text);
        QCOMPARE(formatFixed(value, decimals), text);
    }

    void texts()
    {
        const L10n zh(true);
        const L10n en(false);
        QCOMPARE(zh.retryOtp(59), QStringLiteral("59 秒后重发"));
        QCOMPARE(en.retryOtp(59), QStringLiteral("Resend in 59s"));
        // A zero average shows the same dash that speed() gives for zero.
        QCOMPARE(zh.speedLine(2048, 0), QStringLiteral("当前 2 KB/s  ·  平均 —"));
        QCOMPARE(en.speedLine(2048, 512), QStringLiteral("Now 2 KB/s  ·  Avg 512 B/s"));
        QCOMPARE(zh.filePercent(42), QStringLiteral("本文件 42%"));
        QCOMPARE(en.filePercent(42), QStringLiteral("42% of file"));
        QCOMPARE(zh.fileIndex(2, 12), QStringLiteral("第 2 / 12 个文件"));
        QCOMPARE(en.fileIndex(2, 12), QStringLiteral("File 2 of 12"));
        QCOMPARE(zh.totalPercent(100), QStringLiteral("总进度 100%"));
        QCOMPARE(en.totalPercent(7), QStringLiteral("7% overall"));
    }

    void maskPhone_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("masked");
        QTest::newRow("empty") << QStringLiteral("  ") << QString();
        QTest::newRow("mainland with +86 and spaces")
            << QStringLiteral("+86 138 0013 8000") << QStringLiteral("138****8000");
        QTest::newRow("mainland with 0086") << QStringLiteral("008613800138000") << QStringLiteral("138****8000");
        QTest::newRow("mainland with 86, no plus")
            << QStringLiteral("86-138-0013-8000") << QStringLiteral("138****8000");
        QTest::newRow("plain mainland") << QStringLiteral(" 13800138000 ") << QStringLiteral("138****8000");
        // The last four digits stay, the four before them become stars and whatever is left leads:
        // 442079460958 splits into 4420, 2079 and 0958.
        QTest::newRow("foreign, plus and 12 digits")
            << QStringLiteral("+44 2079 460 958") << QStringLiteral("+4420****0958");
        // With a plus in front, 11 digits starting with 1 are not taken for a mainland number, so
        // the plus stays.
        QTest::newRow("plus and 11 digits starting with 1")
            << QStringLiteral("+13800138000") << QStringLiteral("+138****8000");
        QTest::newRow("seven digits unchanged") << QStringLiteral("1234567") << QStringLiteral("1234567");
        QTest::newRow("eight digits") << QStringLiteral("12345678") << QStringLiteral("****5678");
        QTest::newRow("landline with area code") << QStringLiteral("(010) 1234-5678") << QStringLiteral("010****5678");
        // 86 is dropped only when a mobile number follows; here all 11 digits count, giving 862,
        // four stars and 7890.
        QTest::newRow("86 prefix but not a mobile") << QStringLiteral("86 23456 7890") << QStringLiteral("862****7890");
    }

    void maskPhone()
    {
        QFETCH(QString, input);
        QFETCH(QString, masked);
        QCOMPARE(ondrel::maskPhone(input), masked);
    }

    void maskPhoneLike_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain name") << QStringLiteral("alice") << QStringLiteral("alice");
        QTest::newRow("chinese name") << QStringLiteral("王小明") << QStringLiteral("王小明");
        QTest::newRow("short code") << QStringLiteral("12-34") << QStringLiteral("12-34");
        // Below eight digits the text comes back as typed, with its space.
        QTest::newRow("seven digits") << QStringLiteral("123 4567") << QStringLiteral("123 4567");
        QTest::newRow("landline") << QStringLiteral("(010) 1234-5678") << QStringLiteral("010****5678");
        QTest::newRow("mobile") << QStringLiteral("13800138000") << QStringLiteral("138****8000");
        QTest::newRow("ideographic space inside")
            << QStringLiteral("138\u30000013 8000") << QStringLiteral("138****8000");
        QTest::newRow("name with digits") << QStringLiteral("user13800138000") << QStringLiteral("user13800138000");
        // A plus is accepted only at the front; elsewhere the text is not treated as a phone
        // number.
        QTest::newRow("plus inside") << QStringLiteral("138+00138000") << QStringLiteral("138+00138000");
        QTest::newRow("empty") << QStringLiteral("   ") << QString();
    }

    void maskPhoneLike()
    {
        QFETCH(QString, input);
        QFETCH(QString, shown);
        QCOMPARE(ondrel::maskPhoneLike(input), shown);
    }
};

QTEST_GUILESS_MAIN(L10nTest)
#include "test_l10n.moc"
