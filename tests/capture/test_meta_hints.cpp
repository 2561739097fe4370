/*
 * Tests how a device serial and a duration in whole seconds are gathered from the metadata beside
 * a capture. The folder tests write small files, run the whole search and so fix which source
 * wins; the later tables check the single steps on their own: JSON maps, overview text and
 * overview file names. Serial and duration are found independently, so one can come from a
 * different file than the other. In the tables an empty serial and a duration of -1 stand for no
 * value.
 */
#include "capture/meta_hints.h"
#include "fixture_folder.h"

#include <QTest>

using namespace ondrel;
using Json = nlohmann::ordered_json;
using NamedContents = QList<QPair<QString, QByteArray>>;

class MetaHintsTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void metaHintsFromFolder_data()
    {
        QTest::addColumn<NamedContents>("files");
        QTest::addColumn<QString>("serial");  // empty: none
        QTest::addColumn<qint64>("duration"); // -1: none

        const auto file = [](const char *name, const char *content) {
            return QPair<QString, QByteArray>(QString::fromUtf8(name), QByteArray(content));
        };
        QTest::newRow("no metadata") << NamedContents{file("imu.csv", "")} << QString() << qint64(-1);
        QTest::newRow("blank device serial falls back to sn")
            << NamedContents{file("meta.json", R"({"device": {"serial_number": "  "}, "sn": "X1"})")}
            << QStringLiteral("X1") << qint64(-1);
        // Once a recording object is present, the duration is sought only inside it. It has none
        // here, so the top-level 12 is not used.
        QTest::newRow("recording object decides the duration")
            << NamedContents{file("meta.json", R"({"recording": {"fps": 30}, "duration_sec": 12})")} << QString()
            << qint64(-1);
        // The blank sn line is skipped and the next usable line gives ABC, ahead of the later Z.
        // 12.5 rounds up to 13, and the CRLF line ends must not stay in the values.
        QTest::newRow("overview text") << NamedContents{file("Task_Overview.txt",
                                                             "sn:\r\nDuration: 12.5\r\nSN: ABC\r\nserial_number: Z\n")}
                                       << QStringLiteral("ABC") << qint64(13);
        QTest::newRow("meta before overview") << NamedContents{file("meta.json", R"({"serial_number": "M1"})"),
                                                               file("task_overview.txt", "sn: T1\nduration: 4")}
                                              << QStringLiteral("M1") << qint64(4);
        // The files are written in reverse order to show that path order counts. meta_a.json comes
        // first and gives 5, so the 9 is ignored; it has no serial, so that comes from
        // meta_b.json.
        QTest::newRow("first meta file by path, each value on its own")
            << NamedContents{file("meta_b.json", R"({"sn": "B", "duration_sec": 9})"),
                             file("meta_a.json", R"({"duration_sec": 5})")}
            << QStringLiteral("B") << qint64(5);
        // The dot sorts before the underscore, which puts meta.json ahead of meta_x.json.
        QTest::newRow("meta.json before meta_x.json")
            << NamedContents{file("meta_x.json", R"({"sn": "LATER"})"), file("meta.json", R"({"sn": "FIRST"})")}
            << QStringLiteral("FIRST") << qint64(-1);
        QTest::newRow("meta name in any case")
            << NamedContents{file("Meta_2024.JSON", R"({"sn": "UPPER"})")} << QStringLiteral("UPPER") << qint64(-1);
        QTest::newRow("sensor_meta.json is not read for hints")
            << NamedContents{file("sensor_meta.json", R"({"sn": "NO"})")} << QString() << qint64(-1);
        QTest::newRow("broken meta file skipped")
            << NamedContents{file("meta.json", "{\"sn\": "), file("meta_1.json", R"({"sn": "OK"})")}
            << QStringLiteral("OK") << qint64(-1);
        // The serial in the overview file name beats both the one inside that file and the one in
        // meta.json. The duration is still taken from meta.json, as the overview has none.
        QTest::newRow("overview name serial comes first")
            << NamedContents{file("rig-1_3_SN-77_20240102_030405_task_overview.json", R"({"device_sn": "INSIDE"})"),
                             file("meta.json", R"({"sn": "META", "duration_s": 8})")}
            << QStringLiteral("SN-77") << qint64(8);
        QTest::newRow("overview json object")
            << NamedContents{file("x_task_overview.json", R"({"device_sn": "D", "duration_s": "7.5"})")}
            << QStringLiteral("D") << qint64(8);
        QTest::newRow("invalid overview json not read as text")
            << NamedContents{file("task_overview.json", "sn: NOTJSON\n")} << QString() << qint64(-1);
        // The byte 0xFF cannot occur in UTF-8, and it makes the whole file count for nothing,
        // including its readable start.
        QTest::newRow("overview text with malformed utf-8 skipped")
            << NamedContents{file("task_overview.txt", "sn: A\xff\n")} << QString() << qint64(-1);
        // The file is empty, so the serial can only come from its name, where it is the third part
        // between underscores.
        QTest::newRow("device file name")
            << NamedContents{file("torviego4_1_ab12cd_x.mp4", "")} << QStringLiteral("ab12cd") << qint64(-1);
        // The negative and the non-numeric lines are passed over. 0.4 is above zero and is
        // accepted, rounding to 0, so the 7 after it is not reached.
        QTest::newRow("small duration rounds to zero")
            << NamedContents{file("task_overview.txt", "duration: -3\nduration: abc\nduration_s: 0.4\nduration_sec: 7")}
            << QString() << qint64(0);
    }

    void metaHintsFromFolder()
    {
        QFETCH(NamedContents, files);
        QFETCH(QString, serial);
        QFETCH(qint64, duration);

        FixtureFolder folder;
        for (const auto &[name, content] : files)
            folder.write(name, content);
        const MetaHints hints = ondrel::metaHintsFromFolder(folder.path());
        QCOMPARE(hints.serial.value_or(QString()), serial);
        QCOMPARE(hints.durationSec.value_or(-1), duration);
    }

    // A folder that is named like a metadata file must not be read as one, and a missing folder
    // gives empty hints instead of an error.
    void metadataFoldersAndMissingFoldersGiveNothing()
    {
        FixtureFolder folder;
        folder.mkdir(QStringLiteral("meta.json"));
        QCOMPARE(ondrel::metaHintsFromFolder(folder.path()), MetaHints{});
        QCOMPARE(ondrel::metaHintsFromFolder(folder.pathOf(QStringLiteral("absent"))), MetaHints{});
    }

    void durationFromMetaMap_data()
    {
        QTest::addColumn<QByteArray>("map");
        QTest::addColumn<qint64>("duration"); // -1: none

        QTest::newRow("integer") << QByteArray(R"({"duration_sec": 30})") << qint64(30);
        QTest::newRow("half rounds up") << QByteArray(R"({"duration_sec": 2.5})") << qint64(3);
        QTest::newRow("below half rounds down") << QByteArray(R"({"duration_sec": 12.49})") << qint64(12);
        // A JSON number that rounds to 0 gives no duration, while the same value as a string in
        // the next row gives 0. Callers can therefore meet a duration of zero.
        QTest::newRow("small number gives none") << QByteArray(R"({"duration_sec": 0.3})") << qint64(-1);
        QTest::newRow("small string gives zero") << QByteArray(R"({"duration_sec": "0.3"})") << qint64(0);
        QTest::newRow("string half") << QByteArray(R"({"duration_sec": " 2.5 "})") << qint64(3);
        QTest::newRow("negative") << QByteArray(R"({"duration_sec": -2.5})") << qint64(-1);
        QTest::newRow("zero") << QByteArray(R"({"duration_sec": 0})") << qint64(-1);
        QTest::newRow("boolean") << QByteArray(R"({"duration_sec": true})") << qint64(-1);
        QTest::newRow("not a number") << QByteArray(R"({"duration_sec": "long"})") << qint64(-1);
        // 1e400 lies beyond the range of a double. The 1e300 of the next row is a finite double
        // but far above the qint64 limit of about 9.2e18, so both give none.
        QTest::newRow("infinite string") << QByteArray(R"({"duration_sec": "1e400"})") << qint64(-1);
        QTest::newRow("too large") << QByteArray(R"({"duration_sec": 1e300})") << qint64(-1);
        // Null moves the search on to the next key, and recording_duration_s is asked before
        // duration_s, hence 4 and not 9.
        QTest::newRow("null skipped") << QByteArray(
                                             R"({"duration_sec": null, "recording_duration_s": 4, "duration_s": 9})")
                                      << qint64(4);
        // The first non-null value settles the matter even when it is unusable, so x gives none
        // and the 9 is not tried.
        QTest::newRow("first non-null only")
            << QByteArray(R"({"recording_duration_s": "x", "duration_s": 9})") << qint64(-1);
        QTest::newRow("recording object")
            << QByteArray(R"({"recording": {"duration_sec": 6.5}, "duration_s": 9})") << qint64(7);
        // A recording value that is not an object is ignored, and the top-level keys are used as
        // usual.
        QTest::newRow("recording not an object") << QByteArray(R"({"recording": 5, "duration_s": 9})") << qint64(9);
    }

    void durationFromMetaMap()
    {
        QFETCH(QByteArray, map);
        QFETCH(qint64, duration);
        QCOMPARE(ondrel::durationFromMetaMap(Json::parse(map.toStdString())).value_or(-1), duration);
    }

    void serialFromMetaMap_data()
    {
        QTest::addColumn<QByteArray>("map");
        QTest::addColumn<QString>("serial"); // empty: none

        QTest::newRow("device first") << QByteArray(R"({"sn": "B", "device": {"serial_number": " A "}})")
                                      << QStringLiteral("A");
        QTest::newRow("device null") << QByteArray(R"({"device": {"serial_number": null}, "device_sn": "C"})")
                                     << QStringLiteral("C");
        // The parsed map keeps the order of the text, in which device_sn stands first. The
        // expected 1 shows that the function follows its own key order, with serial_number at the
        // front.
        QTest::newRow("top-level order") << QByteArray(R"({"device_sn": "3", "sn": "2", "serial_number": "1"})")
                                         << QStringLiteral("1");
        QTest::newRow("number as text") << QByteArray(R"({"sn": 12345})") << QStringLiteral("12345");
        QTest::newRow("blank everywhere") << QByteArray(R"({"sn": " ", "serial_number": ""})") << QString();
        QTest::newRow("none") << QByteArray(R"({"name": "x"})") << QString();
    }

    void serialFromMetaMap()
    {
        QFETCH(QByteArray, map);
        QFETCH(QString, serial);
        QCOMPARE(ondrel::serialFromMetaMap(Json::parse(map.toStdString())).value_or(QString()), serial);
    }

    void parseOverviewText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<qint64>("duration");

        // In overview text the order of the lines decides, not a ranking of keys: serial_number
        // stands first and gives S.
        QTest::newRow("device_sn first") << QStringLiteral("serial_number: S\ndevice_sn: D") << QStringLiteral("S")
                                         << qint64(-1);
        // The line is split at its first colon only, so later colons stay in the value.
        QTest::newRow("value keeps its colons")
            << QStringLiteral(" SN : a:b:c ") << QStringLiteral("a:b:c") << qint64(-1);
        QTest::newRow("key case and blanks") << QStringLiteral("  DURATION_SEC :  90.5") << QString() << qint64(91);
        QTest::newRow("no colon") << QStringLiteral("sn ABC\nduration 5") << QString() << qint64(-1);
        // An infinite value does not end the search as an unusable one does in a JSON map; the
        // next duration line is tried and gives 2.
        QTest::newRow("infinite duration skipped")
            << QStringLiteral("duration: inf\nduration: 2") << QString() << qint64(2);
    }

    void parseOverviewText()
    {
        QFETCH(QString, text);
        QFETCH(QString, serial);
        QFETCH(qint64, duration);
        const MetaHints hints = ondrel::parseOverviewText(text);
        QCOMPARE(hints.serial.value_or(QString()), serial);
        QCOMPARE(hints.durationSec.value_or(-1), duration);
    }

    // The serial is the part just before an eight-digit date and a six-digit time, and the name
    // must end in task_overview.json. A .txt ending or a seven-digit date therefore gives none.
    void serialFromOverviewFilename_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("serial");

        QTest::newRow("overview") << QStringLiteral("rig-1_3_SN-77_20240102_030405_task_overview.json")
                                  << QStringLiteral("SN-77");
        QTest::newRow("upper case") << QStringLiteral("RIG_3_ABC_20240102_030405_TASK_OVERVIEW.JSON")
                                    << QStringLiteral("ABC");
        QTest::newRow("text overview") << QStringLiteral("rig_3_ABC_20240102_030405_task_overview.txt") << QString();
        QTest::newRow("short date") << QStringLiteral("rig_3_ABC_2024010_030405_task_overview.json") << QString();
        // One newline after the suffix is accepted here, unlike in template patterns, where the
        // match has to reach the true end.
        QTest::newRow("one trailing newline")
            << QStringLiteral("rig_3_ABC_20240102_030405_task_overview.json\n") << QStringLiteral("ABC");
        // Letter case is compared by Unicode folding, so the Kelvin sign counts as k and, in the
        // next row, the long s U+017F counts as s.
        QTest::newRow("Kelvin sign for k")
            << QString::fromUtf8("rig_3_ABC_20240102_030405_tas\xE2\x84\xAA_overview.json") << QStringLiteral("ABC");
        QTest::newRow("long s for s") << QString::fromUtf8("rig_3_ABC_20240102_030405_ta\xC5\xBFk_overview.json")
                                      << QStringLiteral("ABC");
    }

    void serialFromOverviewFilename()
    {
        QFETCH(QString, name);
        QFETCH(QString, serial);
        QCOMPARE(ondrel::serialFromOverviewFilename(name).value_or(QString()), serial);
    }
};

int runMetaHintsTest(int argc, char **argv)
{
    MetaHintsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_meta_hints.moc"
