/*
 * Pins down how file names become roles, how a role and name give a MIME type, and how a channel
 * number is read from a role. The functions under test work on strings alone, so no files are
 * created. The tables hold near misses next to the matches, because the naming rules overlap and
 * their order decides the result. Changing a pattern or moving a rule should therefore show up as
 * a named row.
 */
#include "capture/file_roles.h"

#include <QTest>

using namespace ondrel;

class FileRolesTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roleForFilename_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("role"); // empty: no role

        // The file name doubles as the row's tag, so a failure report shows which name broke.
        const auto row = [](const char *name, const char *role) {
            QTest::newRow(name) << QString::fromUtf8(name) << QString::fromUtf8(role);
        };
        // Exact names, any case.
        row("batch.key", "encryption_key");
        row("BATCH.KEY", "encryption_key");
        row("Left.MP4", "video_left");
        row("right.mp4", "video_right");
        row("video.mp4", "video_main");
        row("imu.json", "imu");
        row("mic.wav", "audio");
        row("audio.m4a", "audio");
        row("calibration.json", "calibration");
        row("lidar.bag", "lidar");
        // Channels: timestamps before videos, channels before the main camera, unanchored.
        row("CH0_VIDEO.MP4", "video_ch0");
        // Several digits belong to the channel number, and the part number does not reach the
        // role; .enc is accepted like .mp4.
        row("ch12_video_part2.enc", "video_ch12");
        row("ch1_video.enc", "video_ch1");
        // Text before the channel is allowed, so the rig_ prefix does not matter.
        row("rig_ch3_video_part1.mp4", "video_ch3");
        row("ch0_video_pts.csv", "video_ch0_pts");
        row("ch2_video_part3_pts.csv", "video_ch2_pts");
        // Without a digit after "ch" the channel rule does not fit, and the name ends as an
        // ordinary _video file.
        row("ch_video.mp4", "video_main");
        // Suffix rules in their order.
        row("camera_left_part2_pts.csv", "video_left_pts");
        row("camera_right_pts.csv", "video_right_pts");
        row("camera_pts.csv", "video_main_pts");
        row("my_video_part1_pts.csv", "video_main_pts");
        // "camera" must start the name or follow an underscore: my_video_part1_pts.csv above has a
        // role, mycamera_pts.csv has none.
        row("mycamera_pts.csv", "");
        row("mic_part2_pts.csv", "audio_pts");
        row("imu_pts.csv", "imu_pts");
        row("calibration_camera.yml", "calibration_camera");
        row("calibration_camera.yaml", "calibration_camera");
        row("calibration_imu.yaml", "calibration_imu");
        // The extension has to end the name, so one extra letter is enough to lose the role.
        row("calibration_camera.yamll", "");
        row("Task_Overview.txt", "meta");
        row("abc_task_overview.json", "meta");
        row("mytask_overview.json", "");
        row("rig_calibration.json", "calibration");
        row("mycalibration.json", "");
        row("camera_left_part1.mp4", "video_left");
        row("camera_part1.mp4", "video_main");
        row("my_camera.mp4", "video_main");
        row("mycamera.mp4", "");
        row("imu_part3.csv", "imu");
        row("front_imu.txt", "imu");
        row("audio_part1.wav", "audio");
        row("meta_2024.json", "meta");
        row("sensor_meta.json", "meta");
        // "meta" needs an underscore or the extension right after it; "metadata" merely starts
        // with the same letters.
        row("metadata.json", "");
        row("lidar_part2.pcd", "lidar");
        // Where two rules fit, the earlier one decides.
        row("meta_imu.json", "imu");
        row("audio_task_overview.json", "meta");
        // The name fits as a camera timestamp file because of its _camera_pts.csv ending, despite
        // the calibration prefix.
        row("calibration_camera_pts.csv", "video_main_pts");
        row("imu_video.mp4", "video_main");
        // "$" also matches before one trailing newline.
        QTest::newRow("newline after mp4") << QStringLiteral("camera.mp4\n") << QStringLiteral("video_main");
        QTest::newRow("newline after meta") << QStringLiteral("meta_x.json\n") << QStringLiteral("meta");
        // Only one newline is tolerated; with two the extension no longer counts as the end.
        QTest::newRow("two newlines") << QStringLiteral("camera.mp4\n\n") << QString();
        row("notes.txt", "");
        row("camera_left.mov", "");
        row("", "");
    }

    void roleForFilename()
    {
        QFETCH(QString, name);
        QFETCH(QString, role);
        const auto actual = ondrel::roleForFilename(name);
        QCOMPARE(actual.value_or(QString()), role);
        // value_or turns "no role" into an empty string, so this second check is needed to catch a
        // role that is present but empty.
        QCOMPARE(actual.has_value(), !role.isEmpty());
    }

    void mimeForRole_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");

        const auto row = [](const char *tag, const char *role, const char *name, const char *mime) {
            QTest::newRow(tag) << QString::fromUtf8(role) << QString::fromUtf8(name) << QString::fromUtf8(mime);
        };
        // The extension is compared without regard to case. It yields text/plain only together
        // with the meta role, as the calib.txt row shows.
        row("overview text", "meta", "Task_Overview.TXT", "text/plain");
        row("meta json", "meta", "meta.json", "application/json");
        row("txt only for meta", "calibration", "calib.txt", "application/json");
        row("encrypted channel", "video_ch0", "ch0_video.enc", "application/octet-stream");
        // Encryption is decided before the role and the inner .TXT, since the content is no longer
        // readable text.
        row("encrypted beats meta txt", "meta", "overview.TXT.ENC", "application/octet-stream");
        row("key file by name", "attachment", "Batch.Key", "application/octet-stream");
        // U+212A, the Kelvin sign, folds to a plain "k", so this name must be recognised as
        // batch.key. The literal is split because E is a hex digit and would otherwise be read as
        // part of the \xAA escape.
        row("key file, Kelvin sign", "attachment",
            "BATCH.\xE2\x84\xAA"
            "EY",
            "application/octet-stream");
        row("upper-case overview text", "meta", "X_TASK_OVERVIEW.TXT", "text/plain");
        row("channel video", "video_ch3", "ch3_video.mp4", "video/mp4");
        row("fifth channel", "video_ch4", "ch4_video.mp4", "video/mp4");
        // Channel timestamps are expected as video/mp4, unlike the main and IMU timestamps below,
        // so the MIME type alone does not identify a video.
        row("channel timestamps", "video_ch0_pts", "ch0_video_pts.csv", "video/mp4");
        row("main timestamps", "video_main_pts", "camera_pts.csv", "text/csv");
        row("imu timestamps", "imu_pts", "imu_pts.csv", "text/csv");
        // The role decides here, not the extension: audio is reported as audio/wav even for .m4a.
        row("m4a audio", "audio", "audio.m4a", "audio/wav");
        row("imu", "imu", "imu.csv", "application/octet-stream");
        row("lidar", "lidar", "lidar.pcd", "application/octet-stream");
        row("yaml", "calibration_imu", "calibration_imu.yml", "application/yaml");
        // A role that is not built in still counts as video when it starts with video_; other
        // unknown roles get the generic binary type.
        row("template video role", "video_front", "front.mov", "video/mp4");
        row("template other role", "depth", "depth.bin", "application/octet-stream");
        row("attachment", "attachment", "notes.txt", "application/octet-stream");
    }

    void mimeForRole()
    {
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QCOMPARE(ondrel::mimeForRole(role, name), mime);
    }

    void channelIndex_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("index"); // -1: none

        QTest::newRow("ch0") << QStringLiteral("video_ch0") << 0;
        QTest::newRow("ch12") << QStringLiteral("video_ch12") << 12;
        // The digits are read as decimal, so 007 gives 7 and not an error.
        QTest::newRow("leading zero") << QStringLiteral("video_ch007") << 7;
        QTest::newRow("timestamps") << QStringLiteral("video_ch0_pts") << -1;
        QTest::newRow("no digits") << QStringLiteral("video_ch") << -1;
        QTest::newRow("prefix") << QStringLiteral("xvideo_ch1") << -1;
        QTest::newRow("letters") << QStringLiteral("video_chA") << -1;
        // 99999999999 does not fit into a 32-bit int, and the result must be none instead of a
        // wrapped number.
        QTest::newRow("too large") << QStringLiteral("video_ch99999999999") << -1;
    }

    void channelIndex()
    {
        QFETCH(QString, role);
        QFETCH(int, index);
        // -1 can stand for "none" because the pattern takes digits only, so no real index is
        // negative.
        QCOMPARE(ondrel::channelIndex(role).value_or(-1), index);
    }

    // Counterpart to the "too large" row: the role test looks at the form only, so a number that
    // channelIndex cannot return still makes a channel video.
    void channelRoleIgnoresValueRange()
    {
        QVERIFY(isChannelVideoRole(QStringLiteral("video_ch99999999999")));
        QVERIFY(!isChannelVideoRole(QStringLiteral("video_ch1_pts")));
    }
};

int runFileRolesTest(int argc, char **argv)
{
    FileRolesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_file_roles.moc"
