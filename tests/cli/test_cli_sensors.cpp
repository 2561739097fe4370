/*
 * Runs the sensors command as a separate process on folders written for each test, and checks its
 * exit code, standard output and standard error. The IMU table and the WAV bytes are built at the
 * top of the file, so the expected numbers can be worked out by hand from the input. Slots whose
 * names end in _data supply rows, which Qt Test feeds one at a time to the slot of the same name
 * without the suffix. A test fills its folders first and then starts the program on their paths.
 */
#include "../capture/fixture_folder.h"
#include "cli_process.h"

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <initializer_list>

using ondrel::testing::CliProcess;
using ondrel::testing::CliResult;

namespace {

using Files = QList<QPair<QString, QByteArray>>;

// A RIFF/WAVE file of 16-bit PCM, interleaved samples as given.
QByteArray wav16(quint16 channels, quint32 sampleRate, std::initializer_list<qint16> samples)
{
    // Samples are serialised first because the header written further down carries their byte
    // count.
    QByteArray data;
    for (const qint16 sample : samples) {
        char bytes[2];
        qToLittleEndian(sample, bytes);
        data.append(bytes, 2);
    }
    // The explicit length of 4 matters: these fields usually hold zero bytes, and a QByteArray
    // built from a plain char pointer would stop at the first one.
    const auto le32 = [](quint32 value) {
        char bytes[4];
        qToLittleEndian(value, bytes);
        return QByteArray(bytes, 4);
    };
    const auto le16 = [](quint16 value) {
        char bytes[2];
        qToLittleEndian(value, bytes);
        return QByteArray(bytes, 2);
    };
    // One frame takes two bytes per channel. Stereo gives 4, and at 8000 Hz the byte rate in the
    // format chunk becomes 8000 * 4 = 32000.
    const quint16 blockAlign = quint16(channels * 2);
    const QByteArray format =
        le16(1) + le16(channels) + le32(sampleRate) + le32(sampleRate * blockAlign) + le16(blockAlign) + le16(16);
    // Each chunk is a four-letter tag, a little-endian size and the payload. For the eight samples
    // of the audio constant, body is 4 + 24 + 24 = 52 bytes. The RIFF size counts only what
    // follows it, so the whole file is 60 bytes.
    const QByteArray body = QByteArray("WAVE") + "fmt " + le32(quint32(format.size())) + format + "data" +
                            le32(quint32(data.size())) + data;
    return QByteArray("RIFF") + le32(quint32(body.size())) + body;
}

// 200 Hz nanosecond timestamps; the last gyro value takes 16 significant digits, one that a general-purpose double
// printer tends to write with a 17th.
const QByteArray imuTable = "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z,temperature\r\n"
                            "1000000000,0.12,-9.81,0.5,0.001,-0.002,5.274455466645112,31.5\r\n"
                            "1005000000,0.13,-9.8,0.49,0.0015,-0.0025,0.003,31.5\r\n"
                            "1010000000,0.11,-9.82,0.51,0.002,-0.003,0.0035,31.6\r\n";

// Four stereo frames at 8 kHz: frame peaks 0.5, 1, 200/32768 and 1/32768.
const QByteArray audio = wav16(2, 8000, {16384, -8192, 0, -32768, 100, 200, -1, 0});

} // namespace

class CliSensorsTest final : public QObject
{
    Q_OBJECT

private:
    // Must stay declared above cli, whose initializer reads its path, since members are
    // initialised in declaration order.
    QTemporaryDir home;
    // No service address is given, so every run here works on local folders alone.
    CliProcess cli{home.path(), std::nullopt};

private Q_SLOTS:
    // Each row is a set of files to write and the exact JSON text expected for them, so key order
    // and number formatting are part of the check.
    void jsonForm_data()
    {
        QTest::addColumn<Files>("files");
        QTest::addColumn<QString>("expected");

        // Times are seconds from the first row: 1005000000 - 1000000000 ns gives 0.005. The
        // temperature column does not reach the output. Four frames at 8000 Hz last 0.0005 s,
        // printed as 5e-04, and the peak of a frame is its largest absolute sample over 32768, so
        // 200 becomes 0.006103515625.
        QTest::newRow("imu and audio")
            << Files{{QStringLiteral("imu.csv"), imuTable}, {QStringLiteral("audio.wav"), audio}}
            << QStringLiteral(
                   R"({"imu_rows":[[0,0.12,-9.81,0.5,0.001,-0.002,5.274455466645112],)"
                   R"([0.005,0.13,-9.8,0.49,0.0015,-0.0025,0.003],[0.01,0.11,-9.82,0.51,0.002,-0.003,0.0035]],)"
                   R"("audio_peaks":[0.5,1,0.006103515625,3.0517578125e-05],"audio_seconds":5e-04,)"
                   R"("imu_error":null,"audio_error":null})");
        // A CSV or a video that is not taken for a sensor file leaves empty arrays and null
        // errors, so absence is told apart from a file that could not be parsed.
        QTest::newRow("no sensor files")
            << Files{{QStringLiteral("camera_left.mp4"), "abc"}, {QStringLiteral("notes.csv"), "timestamp\n1\n"}}
            << QStringLiteral(
                   R"({"imu_rows":[],"audio_peaks":[],"audio_seconds":0,"imu_error":null,"audio_error":null})");
        // The header says time where the accepted table says timestamp. The audio is still
        // reported in full, which shows that one bad source does not discard the other.
        QTest::newRow("bad imu header")
            << Files{{QStringLiteral("ego_imu.csv"), "time,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n1,2,3,4,5,6,7\n"},
                     {QStringLiteral("audio.wav"), audio}}
            << QStringLiteral(R"({"imu_rows":[],"audio_peaks":[0.5,1,0.006103515625,3.0517578125e-05],)"
                              R"("audio_seconds":5e-04,"imu_error":"IMU 列格式不支持","audio_error":null})");
        // The IMU file is cut just after its first newline, leaving a valid header with no rows,
        // which gets a different message from an unsupported header.
        QTest::newRow("not a wav") << Files{{QStringLiteral("imu.csv"), imuTable.left(imuTable.indexOf('\n') + 1)},
                                            {QStringLiteral("audio.wav"), QByteArray("RIFX") + QByteArray(40, '\0')}}
                                   << QStringLiteral(
                                          R"({"imu_rows":[],"audio_peaks":[],"audio_seconds":0,)"
                                          R"("imu_error":"没有有效 IMU 数据","audio_error":"不支持的 WAV 格式"})");
    }

    // A bad source is part of the result, not a failure of the command.
    void jsonForm()
    {
        QFETCH(Files, files);
        QFETCH(QString, expected);
        FixtureFolder folder;
        for (const auto &[name, content] : files)
            folder.write(name, content);

        const CliResult result = cli.run({QStringLiteral("sensors"), folder.path(), QStringLiteral("--json")});
        // Standard error is compared before the exit code, so a failing run shows its message in
        // the test log.
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, expected + u'\n');
    }

    // Lines hold whole output lines. The duration of 0.0005 s appears as 0.001 because the summary
    // rounds to three decimals.
    void summaryInTheTerminalsLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("english") << QStringLiteral("en_US.UTF-8")
                                 << QStringList{QStringLiteral("IMU: 3 rows over 0.010 s (timestamps in nanoseconds)"),
                                                QStringLiteral("Audio: 4 peaks (highest 1.000) over 0.001 s"),
                                                QStringLiteral("IMU error: none"), QStringLiteral("Audio error: none")};
        QTest::newRow("chinese") << QStringLiteral("zh_CN.UTF-8")
                                 << QStringList{QStringLiteral("IMU: 3 行，时长 0.010 秒（时间戳单位：纳秒）"),
                                                QStringLiteral("音频: 4 个峰值（最大 1.000），时长 0.001 秒"),
                                                QStringLiteral("IMU 错误: 无"), QStringLiteral("音频错误: 无")};
    }

    void summaryInTheTerminalsLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, lines);
        FixtureFolder folder;
        folder.write(QStringLiteral("imu.csv"), imuTable);
        folder.write(QStringLiteral("audio.wav"), audio);

        QProcess process;
        // prepare comes before the environment is read back, so that the language variables are
        // added to what it set up instead of being overwritten by it.
        cli.prepare(process, {QStringLiteral("sensors"), folder.path()});
        QProcessEnvironment env = process.processEnvironment();
        env.insert(QStringLiteral("LANG"), language);
        // LC_ALL outranks LANG and the other LC_ variables, so a value inherited from the machine
        // running the tests cannot decide the language.
        env.insert(QStringLiteral("LC_ALL"), language);
        // LANGUAGE takes locale names without an encoding, so en_US.UTF-8 is cut at the dot to
        // en_US.
        env.insert(QStringLiteral("LANGUAGE"), language.section(u'.', 0, 0));
        process.setProcessEnvironment(env);
        process.start();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        // Splitting into lines makes contains below demand a full line match, not a substring.
        const QStringList printed = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n');
        for (const QString &line : lines)
            QVERIFY2(printed.contains(line), qPrintable(line + QStringLiteral(" not in:\n") + printed.join(u'\n')));
    }

    // The loader's Chinese-only messages are shown as they are in an English terminal too.
    void summaryShowsSourceErrors()
    {
        FixtureFolder folder;
        // The first line is empty and the second names a single column, so no usable header is
        // found. With no WAV in the folder, the audio line has its own wording for absence.
        folder.write(QStringLiteral("imu.csv"), "\nacc_x\n");
        const CliResult result = cli.run({QStringLiteral("sensors"), folder.path()});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains(QStringLiteral("IMU error: IMU 列格式不支持\n")), qPrintable(result.out));
        QVERIFY2(result.out.contains(QStringLiteral("Audio: no audio file\n")), qPrintable(result.out));
    }

    // Exit code 1 means the command line was fine but the input could not be read; 2 means the
    // command line itself was refused. The @...@ words are placeholders, since the real folders
    // are created only when a row runs.
    void exitStatus_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");

        QTest::newRow("missing folder") << QStringList{QStringLiteral("@missing@"), QStringLiteral("--json")} << 1;
        QTest::newRow("audio cannot be opened") << QStringList{QStringLiteral("@unreadable@")} << 1;
        QTest::newRow("no folder") << QStringList{QStringLiteral("--json")} << 2;
        QTest::newRow("two folders") << QStringList{QStringLiteral("@folder@"), QStringLiteral("@folder@")} << 2;
        QTest::newRow("unknown option") << QStringList{QStringLiteral("@folder@"), QStringLiteral("--csv")} << 2;
    }

    // Failures say why on standard error and print nothing a script could take for a result.
    void exitStatus()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        FixtureFolder folder;
        FixtureFolder unreadable;
        if (arguments.contains(QStringLiteral("@unreadable@"))) {
            unreadable.write(QStringLiteral("audio.wav"), audio);
            // Only the owner's write permission is left, so the file is found in the folder but
            // opening it for reading fails.
            QVERIFY(QFile::setPermissions(unreadable.pathOf(QStringLiteral("audio.wav")), QFileDevice::WriteOwner));
            // Root can read the file whatever its permissions are, so the condition is tried out
            // first and only this row is skipped.
            if (QFile(unreadable.pathOf(QStringLiteral("audio.wav"))).open(QIODevice::ReadOnly))
                QSKIP("files stay readable for this user (running as root)");
        }
        // Arguments without a placeholder pass through unchanged. The @missing@ path lies inside
        // an existing folder but is never created.
        for (QString &argument : arguments)
            argument.replace(QStringLiteral("@missing@"), folder.pathOf(QStringLiteral("nothing-here")))
                .replace(QStringLiteral("@unreadable@"), unreadable.path())
                .replace(QStringLiteral("@folder@"), folder.path());

        const CliResult result = cli.run(QStringList{QStringLiteral("sensors")} + arguments);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out, QString());
        QVERIFY(!result.err.trimmed().isEmpty());
        if (exitCode == 2) QVERIFY(result.err.contains(QStringLiteral("Usage: ondrel sensors FOLDER")));
    }

    void helpHasAnExample()
    {
        const CliResult result = cli.run({QStringLiteral("sensors"), QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.out.contains(QStringLiteral("Example: ondrel sensors ")));
    }
};

// Creates a QCoreApplication without a GUI, so the tests need no display.
QTEST_GUILESS_MAIN(CliSensorsTest)
#include "test_cli_sensors.moc"
