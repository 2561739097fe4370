/*
 * Checks which roles a scanned folder still lacks. The table rows write files into a
 * FixtureFolder, scan it and pass the result to ondrel::missingFor with an optional required list
 * and an optional kit name. An explicit list decides first, then a known kit, and otherwise the
 * kit is guessed from the roles present. The guess is also tested directly through
 * requiredRolesFor.
 */
#include "capture/scan.h"
#include "fixture_folder.h"

#include <QTest>

using namespace ondrel;

class CompletenessTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingFor_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("required"); // empty: no list
        QTest::addColumn<QString>("kit");          // empty: no kit
        QTest::addColumn<QStringList>("missing");

        const QStringList stereo{QStringLiteral("camera_left.mp4"), QStringLiteral("camera_right.mp4"),
                                 QStringLiteral("imu.csv"), QStringLiteral("audio.wav"), QStringLiteral("meta.json")};
        const QStringList quad{QStringLiteral("ch0_video.mp4"),    QStringLiteral("ch1_video.mp4"),
                               QStringLiteral("ch2_video.mp4"),    QStringLiteral("ch3_video.mp4"),
                               QStringLiteral("imu.csv"),          QStringLiteral("audio.wav"),
                               QStringLiteral("calibration.json"), QStringLiteral("meta.json")};

        // A single channel video is enough to guess the quad kit. The missing roles are expected
        // in kit order, as the comparison is ordered.
        QTest::newRow("one channel, kit guessed quad")
            << QStringList{QStringLiteral("ch0_video.mp4")} << QStringList() << QString()
            << QStringList{QStringLiteral("video_ch1"), QStringLiteral("video_ch2"), QStringLiteral("video_ch3"),
                           QStringLiteral("imu"),       QStringLiteral("audio"),     QStringLiteral("calibration"),
                           QStringLiteral("meta")};
        QTest::newRow("left camera, kit guessed stereo")
            << QStringList{QStringLiteral("camera_left.mp4")} << QStringList() << QString()
            << QStringList{QStringLiteral("video_right"), QStringLiteral("imu"), QStringLiteral("audio"),
                           QStringLiteral("meta")};
        // The file's role is video_ch0_pts, which is not a channel video, so the guess falls back
        // to stereo and all stereo roles are missing.
        QTest::newRow("channel timestamps do not make a quad")
            << QStringList{QStringLiteral("ch0_video_pts.csv")} << QStringList() << QString() << stereoMissingAll();
        // No kit is called "mono", so the name is ignored and the channel files lead to the quad
        // kit, which is complete here.
        QTest::newRow("unknown kit guesses") << quad << QStringList() << QStringLiteral("mono") << QStringList();
        QTest::newRow("stereo complete") << stereo << QStringList() << QStringLiteral("stereo") << QStringList();
        // The imu, audio and meta files serve both kits, so only the four channels and the
        // calibration are missing; left and right cameras do not stand in for channels.
        QTest::newRow("quad kit on a stereo folder")
            << stereo << QStringList() << QStringLiteral("quad")
            << QStringList{QStringLiteral("video_ch0"), QStringLiteral("video_ch1"), QStringLiteral("video_ch2"),
                           QStringLiteral("video_ch3"), QStringLiteral("calibration")};
        // A kit given by name is kept even though a channel file is present. The .enc file adds
        // the need for a key, listed after the kit's own roles.
        QTest::newRow("encrypted video, no key, after kit roles")
            << QStringList{QStringLiteral("camera_left.mp4"), QStringLiteral("ch0_video.enc")} << QStringList()
            << QStringLiteral("stereo")
            << QStringList{QStringLiteral("video_right"), QStringLiteral("imu"), QStringLiteral("audio"),
                           QStringLiteral("meta"), QStringLiteral("encryption_key")};
        // The copy is needed because << changes its left side and quad is const. The upper-case
        // .ENC must count as encrypted too, and batch.key then meets that need.
        QTest::newRow("encrypted quad with key")
            << (QStringList(quad) << QStringLiteral("ch0_video_part2.ENC") << QStringLiteral("batch.key"))
            << QStringList() << QString() << QStringList();
        QTest::newRow("required list wins over kit")
            << QStringList{QStringLiteral("meta.json")} << QStringList{QStringLiteral("meta")} << QStringLiteral("quad")
            << QStringList();
        // Duplicates are not merged: a missing role is reported as often as the list names it,
        // here imu twice.
        QTest::newRow("required role listed twice")
            << QStringList{QStringLiteral("meta.json")}
            << QStringList{QStringLiteral("imu"), QStringLiteral("meta"), QStringLiteral("imu")} << QString()
            << QStringList{QStringLiteral("imu"), QStringLiteral("imu")};
        QTest::newRow("empty folder, quad")
            << QStringList() << QStringList() << QStringLiteral("quad") << quadKitRoles();
    }

    void missingFor()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, required);
        QFETCH(QString, kit);
        QFETCH(QStringList, missing);

        FixtureFolder folder;
        folder.writeAll(files);
        const FolderScan scan = scanSessionFolder(folder.path());
        // Fails early if a fixture name has no role; otherwise that file would be dropped by the
        // scan and the missing list would be wrong for another reason.
        QCOMPARE(scan.files.size(), std::size_t(files.size()));
        // A table cell cannot be absent, so an empty one is turned into nullopt. A list that is
        // given but empty means something else and has its own test below.
        const auto requiredRoles = required.isEmpty() ? std::nullopt : std::optional<QStringList>(required);
        const auto kitName = kit.isEmpty() ? std::nullopt : std::optional<QString>(kit);
        // The ondrel:: prefix is required, because the test method of the same name hides the free
        // function inside this class.
        QCOMPARE(ondrel::missingFor(scan, requiredRoles, kitName), missing);
    }

    void givenEmptyRequiredListMeansNothingRequired()
    {
        // With nullopt instead of an empty list, a scan without files would be measured against
        // the stereo kit and report its roles.
        QCOMPARE(ondrel::missingFor(FolderScan{}, QStringList{}), QStringList());
    }

    // Roles that only extend a channel name, such as video_ch0_proxy, must not turn the guess to
    // quad.
    void requiredRolesForIgnoresDerivedRoles_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<bool>("quad");

        QTest::newRow("channel") << QStringList{QStringLiteral("imu"), QStringLiteral("video_ch2")} << true;
        QTest::newRow("proxy") << QStringList{QStringLiteral("video_ch0_proxy")} << false;
        QTest::newRow("poster") << QStringList{QStringLiteral("video_ch0_poster")} << false;
        // Index 4 lies outside the kit's own channels 0 to 3 but still marks a folder with
        // channels.
        QTest::newRow("fifth channel") << QStringList{QStringLiteral("video_ch4")} << true;
        QTest::newRow("nothing") << QStringList() << false;
    }

    void requiredRolesForIgnoresDerivedRoles()
    {
        QFETCH(QStringList, present);
        QFETCH(bool, quad);
        QCOMPARE(requiredRolesFor(present), quad ? quadKitRoles() : stereoKitRoles());
    }

private:
    static QStringList stereoMissingAll() { return stereoKitRoles(); }
};

// qExec returns 0 only when the whole group passes; main_scan.cpp counts any other result as one
// failed group.
int runCompletenessTest(int argc, char **argv)
{
    CompletenessTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_completeness.moc"
