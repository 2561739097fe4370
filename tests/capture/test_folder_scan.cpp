/*
 * Runs folder scans against real files and checks which entries are listed, in what order, with
 * which role, size and MIME type, and where serial and duration come from. Without a template the
 * built-in names decide and unknown files are left out; with one, its rules assign roles and
 * leftovers become attachments. A file that fits two rules fails the whole scan. The last test
 * repeats the scan through scanSessionFolderAsync and expects the same results and the same
 * exception.
 */
#include "capture/scan.h"
#include "capture/scan_async.h"
#include "fixture_folder.h"
#include "support/coro_wait.h"

#include <QCoroTask>
#include <QTest>

using namespace ondrel;
using Json = nlohmann::ordered_json;

namespace {

QStringList namesOf(const FolderScan &scan)
{
    QStringList names;
    for (const ScannedFile &file : scan.files)
        names.append(file.filename);
    return names;
}

QStringList rolesOf(const FolderScan &scan)
{
    QStringList roles;
    for (const ScannedFile &file : scan.files)
        roles.append(file.role);
    return roles;
}

} // namespace

class FolderScanTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordsEveryRecognisedFile()
    {
        FixtureFolder folder;
        folder.write(QStringLiteral("CH0_Video.MP4"), QByteArray(1234, 'v'));
        folder.write(QStringLiteral("imu.csv"), QByteArray("timestamp\n"));
        // The scan reads this text as well as listing it: the "sn:" line supplies the serial
        // checked at the end. Its 8 bytes include the newline.
        folder.write(QStringLiteral("Task_Overview.TXT"), QByteArray("sn: ABC\n"));
        // Has no role, so only three of the four files are expected.
        folder.write(QStringLiteral("notes.txt"), QByteArray("x"));

        const FolderScan scan = scanSessionFolder(folder.path());
        QCOMPARE(scan.files.size(), std::size_t(3));
        // The original spelling is kept in path and filename although roles are matched in any
        // case. The upper-case C and T sort before the i of imu.csv.
        QCOMPARE(scan.files[0],
                 (ScannedFile{folder.pathOf(QStringLiteral("CH0_Video.MP4")), QStringLiteral("video_ch0"),
                              QStringLiteral("CH0_Video.MP4"), 1234, QStringLiteral("video/mp4")}));
        QCOMPARE(scan.files[1], (ScannedFile{folder.pathOf(QStringLiteral("Task_Overview.TXT")), QStringLiteral("meta"),
                                             QStringLiteral("Task_Overview.TXT"), 8, QStringLiteral("text/plain")}));
        QCOMPARE(scan.files[2].role, QStringLiteral("imu"));
        QCOMPARE(scan.serial, QStringLiteral("ABC"));
    }

    void sortsByCodeUnits()
    {
        FixtureFolder folder;
        // Code-unit order: upper case before lower case, "10" before "2", a surrogate pair before U+FF41.
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80_video.mp4");
        // The emoji is U+1F600, stored as D83D DE00. D83D is below FF41, so it comes first;
        // sorting by whole code points would swap the two.
        const QString fullWidth = QString::fromUtf8("\xEF\xBD\x81_video.mp4");
        folder.writeAll({fullWidth, QStringLiteral("audio.wav"), QStringLiteral("ch2_video.mp4"), emoji,
                         QStringLiteral("Imu.csv"), QStringLiteral("ch10_video.mp4")});

        const FolderScan scan = scanSessionFolder(folder.path());
        QCOMPARE(namesOf(scan),
                 (QStringList{QStringLiteral("Imu.csv"), QStringLiteral("audio.wav"), QStringLiteral("ch10_video.mp4"),
                              QStringLiteral("ch2_video.mp4"), emoji, fullWidth}));
    }

    void skipsHiddenFilesFoldersAndDanglingLinks()
    {
#ifdef _WIN32

        QSKIP("QFile::link makes a shortcut (.lnk) on Windows, not a symbolic link");
#endif
        FixtureFolder folder;
        folder.write(QStringLiteral(".hidden.mp4"));
        // The unanchored channel rule would accept the rest of this name, so the leading dot alone
        // has to keep it out.
        folder.write(QStringLiteral("._ch1_video.mp4"));
        // A directory with a perfectly good video name must not be taken for a file.
        folder.mkdir(QStringLiteral("ch0_video.mp4"));
        // The target is never created, so the link points nowhere and has no size to report.
        folder.link(folder.pathOf(QStringLiteral("gone.bin")), QStringLiteral("camera.mp4"));

        QVERIFY(scanSessionFolder(folder.path()).files.empty());
    }

    void followsLinksToFiles()
    {
#ifdef _WIN32

        QSKIP("QFile::link makes a shortcut (.lnk) on Windows, not a symbolic link");
#endif
        FixtureFolder folder;
        // Must come before the write, as QFile does not create missing directories.
        folder.mkdir(QStringLiteral("store"));
        folder.write(QStringLiteral("store/real.bin"), QByteArray(77, 'r'));
        folder.link(folder.pathOf(QStringLiteral("store/real.bin")), QStringLiteral("camera_right.mp4"));

        const FolderScan scan = scanSessionFolder(folder.path());
        QCOMPARE(namesOf(scan), QStringList{QStringLiteral("camera_right.mp4")});
        // The size is that of the target, 77 bytes, while path and name stay those of the link.
        // The role can only come from the link's name too, as real.bin has none.
        QCOMPARE(scan.files[0].sizeBytes, 77);
        QCOMPARE(scan.files[0].path, folder.pathOf(QStringLiteral("camera_right.mp4")));
    }

    // Large folders are sized on several threads; every file must still get its own size, in order.
    void largeFolderKeepsEverySizeAndTheOrder()
    {
        FixtureFolder folder;
        QStringList expected;
        for (int i = 0; i < 2500; ++i) {
            const QString name = QStringLiteral("ch%1_video_part%2.mp4").arg(i % 4).arg(i);
            // Sizes run from 0 to 96 and repeat, so neighbouring files differ and a size stored in
            // the wrong slot is noticed. For i = 100 the file is ch0_video_part100.mp4 with 3
            // bytes.
            folder.write(name, QByteArray(i % 97, 'x'));
            // These 250 extra files lie between the others, so positions in the directory listing
            // and in the result do not line up.
            if (i % 10 == 0) folder.write(QStringLiteral("notes_%1.txt").arg(i)); // no role, never listed
            expected.append(name);
        }
        folder.write(QStringLiteral(".hidden_video.mp4"));
        // The default sort is case-sensitive and goes by code units, like the scan; "part10"
        // therefore comes before "part2".
        expected.sort();

        const FolderScan scan = scanSessionFolder(folder.path());
        QCOMPARE(namesOf(scan), expected);
        for (const ScannedFile &file : scan.files) {
            // Recovers i from the name: "ch0_video_part100.mp4" gives "100.mp4", then "100", and
            // 100 % 97 is the expected 3.
            const int number = file.filename.section(QLatin1String("part"), 1).section(QLatin1Char('.'), 0, 0).toInt();
            QCOMPARE(file.sizeBytes, qint64(number % 97));
        }
    }

    void missingFolderGivesNameSerialOnly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("serial"); // empty: none

        QTest::newRow("session name") << QStringLiteral("ego_SE4A0001_20240102_030405") << QStringLiteral("SE4A0001");
        // The prefix matches in any case and the final slash is ignored, but the serial keeps its
        // lower-case letters.
        QTest::newRow("trailing separator") << QStringLiteral("EGO_ab12_20240102_030405/") << QStringLiteral("ab12");
        // The time needs six digits; with four the name is not a session name and gives no serial.
        QTest::newRow("short time") << QStringLiteral("ego_SE4A0001_20240102_0304") << QString();
        QTest::newRow("dash in serial") << QStringLiteral("ego_SE4-1_20240102_030405") << QString();
    }

    void missingFolderGivesNameSerialOnly()
    {
        QFETCH(QString, name);
        QFETCH(QString, serial);
        const QTemporaryDir temp;
        // Neither "nothing" nor the folder below it exists. The scan must not throw but return an
        // empty file list, with the serial taken from the path text alone.
        const FolderScan scan = scanSessionFolder(temp.path() + QStringLiteral("/nothing/") + name);
        QVERIFY(scan.files.empty());
        QCOMPARE(scan.serial.value_or(QString()), serial);
        QVERIFY(!scan.durationSec);
    }

    void metadataWinsOverFolderName()
    {
        FixtureFolder named(QStringLiteral("ego_SE4A0001_20240102_030405"));
        // Scanned while still empty, to prove that the name does give a serial before the metadata
        // overrides it.
        QCOMPARE(scanSessionFolder(named.path()).serial, QStringLiteral("SE4A0001"));

        named.write(QStringLiteral("meta.json"), R"({"sn": "FROMMETA", "duration_sec": 61.5})");
        const FolderScan scan = scanSessionFolder(named.path());
        QCOMPARE(scan.serial, QStringLiteral("FROMMETA"));
        // The duration is kept in whole seconds, and 61.5 must become 62, not be cut to 61.
        QCOMPARE(scan.durationSec, 62);
    }

    void templateGivesRoles()
    {
        FixtureFolder folder;
        folder.writeAll({QStringLiteral("front.mov"), QStringLiteral("ch1_video.enc"), QStringLiteral("imu.csv"),
                         QStringLiteral("notes.txt"), QStringLiteral(".DS_Store")});
        // The rules cover only part of the folder. No pattern fits imu.csv, which still gets its
        // built-in role, and ch1_video.enc is video_ch1 although the rule names only the .mp4. The
        // unknown notes.txt is now listed as an attachment, while the hidden .DS_Store stays out.
        const Json dataFormat = Json::parse(R"({"template_id": 7, "config": {"rules": [
            {"role": "front", "patterns": ["*.mov"]},
            {"role": "video_ch1", "patterns": ["ch1_video.mp4"]}
        ]}})");

        const FolderScan scan = scanSessionFolder(folder.path(), dataFormat);
        QCOMPARE(namesOf(scan), (QStringList{QStringLiteral("ch1_video.enc"), QStringLiteral("front.mov"),
                                             QStringLiteral("imu.csv"), QStringLiteral("notes.txt")}));
        QCOMPARE(rolesOf(scan), (QStringList{QStringLiteral("video_ch1"), QStringLiteral("front"),
                                             QStringLiteral("imu"), QStringLiteral("attachment")}));
        QCOMPARE(scan.files[0].mime, QStringLiteral("application/octet-stream"));
    }

    void ambiguousTemplateFailsTheScan()
    {
        FixtureFolder folder;
        folder.writeAll({QStringLiteral("audio.wav"), QStringLiteral("ch0_video.mp4")});
        // ch0_video.mp4 fits both "*.mp4" and "ch0_*", and neither rule takes precedence by its
        // place in the list.
        const Json dataFormat = Json::parse(R"({"config": {"rules": [
            {"role": "video", "patterns": ["*.mp4"]},
            {"role": "video_ch0", "patterns": ["ch0_*"]}
        ]}})");
        try {
            scanSessionFolder(folder.path(), dataFormat);
            // Reached only when nothing was thrown; without it the test would pass silently in
            // that case.
            QFAIL("an ambiguous file must fail the scan");
        } catch (const FormatError &e) {
            // The full text is compared, so the message must name the file at fault, and rewording
            // it means changing both tests that expect it.
            QCOMPARE(e.message(), QStringLiteral("文件 ch0_video.mp4 匹配多个模板角色"));
        }
    }

    void workerThreadScanGivesTheSameResultAndFailures()
    {
        FixtureFolder folder(QStringLiteral("ego_SE4A0001_20240102_030405"));
        folder.writeAll({QStringLiteral("ch0_video.mp4"), QStringLiteral("imu.csv"), QStringLiteral("notes.txt")});

        const FolderScan scan = testing::await(scanSessionFolderAsync(folder.path()));
        // The direct scan of the same folder serves as the reference, so paths, roles, sizes and
        // order must all agree.
        QCOMPARE(scan.files, scanSessionFolder(folder.path()).files);
        QCOMPARE(scan.serial, QStringLiteral("SE4A0001"));

        const Json ambiguous = Json::parse(R"({"config": {"rules": [
            {"role": "a", "patterns": ["*.csv"]}, {"role": "b", "patterns": ["imu*"]}]}})");
        try {
            // The error arises during the asynchronous scan and must reach the awaiting caller as
            // a FormatError, with type and message intact.
            testing::await(scanSessionFolderAsync(folder.path(), ambiguous));
            QFAIL("an ambiguous file must fail the scan");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("文件 imu.csv 匹配多个模板角色"));
        }
    }
};

int runFolderScanTest(int argc, char **argv)
{
    FolderScanTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_folder_scan.moc"
