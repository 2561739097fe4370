/*
 * Runs the scan command on small made-up session folders and pins its exit code, its JSON and
 * table forms and the stream that carries a message. The tests build a folder, hand its path to
 * runOndrel and compare the returned Run; nothing is shared between them, and no service or
 * sign-in is involved. In the scan rows, 0 means complete, 1 means that the folder has problems,
 * and 2 means that the command line or the template cannot be used. Data rows name paths by
 * placeholders, which substituted fills in once the folder exists.
 */
#include "../capture/fixture_folder.h"

#include <QProcess>
#include <QTest>

namespace {

// What one finished command left behind. The -1 stays when the process did not start, crashed or
// ran out of time, so it fails a comparison with the expected 0, 1 or 2.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// The home is left as it is and only the language is forced. An empty workingDirectory keeps the
// test program's own.
Run runOndrel(const QStringList &arguments, const QString &language = QStringLiteral("en_US.UTF-8"),
              const QString &workingDirectory = QString())
{
    QProcess process;
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), language);
    env.insert(QStringLiteral("LC_ALL"), language);
    // LANGUAGE takes names without an encoding: en_US.UTF-8 is cut at the dot and gives en_US.
    env.insert(QStringLiteral("LANGUAGE"), language.section(QLatin1Char('.'), 0, 0));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ONDREL_CLI_PATH), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// Data rows are made before the test has its folder, so they hold @F@ and @T@ instead of paths:
// @F@/imu.csv becomes the folder's path followed by /imu.csv. Arguments without a placeholder pass
// unchanged.
QStringList substituted(QStringList arguments, const QString &folder, const QString &templatePath)
{
    for (QString &argument : arguments)
        argument.replace(QStringLiteral("@F@"), folder).replace(QStringLiteral("@T@"), templatePath);
    return arguments;
}

const char *const stereoTemplate = R"({"template_id": 5, "config": {"rules": [
    {"role": "video_left", "patterns": ["camera_left.mp4"], "required": true},
    {"role": "video_right", "patterns": ["camera_right.mp4"], "required": true},
    {"role": "imu", "patterns": ["imu.csv"], "required": true},
    {"role": "audio", "patterns": ["audio.wav"], "required": true},
    {"role": "meta", "patterns": ["meta.json"], "required": true}]}})";

} // namespace

class CliScanTest final : public QObject
{
    Q_OBJECT

private:
    // Writes one file for each role of the stereo layout. The sizes are part of the JSON that
    // jsonFormIsStable expects, so changing a content here means changing the numbers there.
    static void makeStereoFolder(const FixtureFolder &folder)
    {
        folder.write(QStringLiteral("camera_left.mp4"), "abc");
        folder.write(QStringLiteral("camera_right.mp4"), "abcd");
        folder.write(QStringLiteral("imu.csv"), "timestamp\n");
        folder.write(QStringLiteral("audio.wav"), "RIFF");
        // These 22 bytes carry a duration that is not whole, so the output shows how it is
        // rounded: 12.5 becomes 13.
        folder.write(QStringLiteral("meta.json"), R"({"duration_sec": 12.5})");
        // A system file that the scan must leave out: it appears neither in the list of files nor
        // among the problems.
        folder.write(QStringLiteral(".DS_Store"), "x");
    }

private Q_SLOTS:
    // Compares the whole text, so key order, indentation and the last line break are fixed for
    // programs that read it. Files come sorted by name, not in the order they were written.
    void jsonFormIsStable()
    {
        // The folder name is input as well: SE4A0001 between the first two underscores is the
        // expected serial, and the full name is the session id.
        FixtureFolder folder(QStringLiteral("ego_SE4A0001_20240102_030405"));
        makeStereoFolder(folder);

        const Run run = runOndrel({QStringLiteral("scan"), folder.path(), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QString expected = QStringLiteral(R"({
  "files": [
    {
      "path": "@F@/audio.wav",
      "role": "audio",
      "filename": "audio.wav",
      "size_bytes": 4,
      "mime": "audio/wav"
    },
    {
      "path": "@F@/camera_left.mp4",
      "role": "video_left",
      "filename": "camera_left.mp4",
      "size_bytes": 3,
      "mime": "video/mp4"
    },
    {
      "path": "@F@/camera_right.mp4",
      "role": "video_right",
      "filename": "camera_right.mp4",
      "size_bytes": 4,
      "mime": "video/mp4"
    },
    {
      "path": "@F@/imu.csv",
      "role": "imu",
      "filename": "imu.csv",
      "size_bytes": 10,
      "mime": "application/octet-stream"
    },
    {
      "path": "@F@/meta.json",
      "role": "meta",
      "filename": "meta.json",
      "size_bytes": 22,
      "mime": "application/json"
    }
  ],
  "serial": "SE4A0001",
  "duration_sec": 13,
  "session_id": "ego_SE4A0001_20240102_030405",
  "problems": []
}
)");
        // The fixture's path is known only at run time, so it is put in before comparing.
        QCOMPARE(run.out, expected.replace(QStringLiteral("@F@"), folder.path()));
    }

    // The folder is never created, yet the scan answers with a full JSON document. Serial and
    // session id still come from the name, the duration is null, and all five stereo roles are
    // reported as problems, with exit code 1 instead of 2.
    void missingFolderIsNotAnError()
    {
        const QTemporaryDir temp;
        const QString folder = temp.path() + QStringLiteral("/ego_AB12_20240102_030405");
        const Run run = runOndrel({QStringLiteral("scan"), folder, QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QStringLiteral(R"({
  "files": [],
  "serial": "AB12",
  "duration_sec": null,
  "session_id": "ego_AB12_20240102_030405",
  "problems": [
    "video_left",
    "video_right",
    "imu",
    "audio",
    "meta"
  ]
}
)"));
    }

    // Each row reaches the same session folder by another spelling, such as a dot, a trailing
    // separator or a way through the parent.
    void relativeFolderIsNamedByItsOwnName_data()
    {
        QTest::addColumn<QString>("workingDirectory"); // relative to the fixture root; empty: the session folder
        QTest::addColumn<QString>("argument");

        QTest::newRow("dot inside the folder") << QString() << QStringLiteral(".");
        QTest::newRow("dot with separator") << QString() << QStringLiteral("./");
        QTest::newRow("name from the parent") << QStringLiteral(".") << QStringLiteral("ego_AB12_20240102_030405/");
        QTest::newRow("through dot-dot") << QStringLiteral("ego_AB12_20240102_030405")
                                         << QStringLiteral("../ego_AB12_20240102_030405");
    }

    void relativeFolderIsNamedByItsOwnName()
    {
        QFETCH(QString, workingDirectory);
        QFETCH(QString, argument);

        FixtureFolder folder(QStringLiteral("ego_AB12_20240102_030405"));
        folder.write(QStringLiteral("imu.csv"), "t\n");
        // The row with dot-dot starts in the session folder below the root and climbs back out; an
        // empty value starts in the session folder itself.
        const QString cwd =
            workingDirectory.isEmpty() ? folder.path() : folder.root() + QLatin1Char('/') + workingDirectory;
        const Run run =
            runOndrel({QStringLiteral("scan"), argument, QStringLiteral("--json")}, QStringLiteral("en_US.UTF-8"), cwd);
        // Only imu.csv exists, so the other roles are missing and the scan exits with 1. The names
        // it prints are what matters here.
        QCOMPARE(run.exitCode, 1);
        // Taken from the text as typed, the name would be a dot or end in a separator; the path
        // has to be resolved before session id and serial are read from it.
        QVERIFY2(run.out.contains(QStringLiteral("\"session_id\": \"ego_AB12_20240102_030405\"")), qPrintable(run.out));
        QVERIFY2(run.out.contains(QStringLiteral("\"serial\": \"AB12\"")), qPrintable(run.out));
        // The printed path is the full one, though the argument was relative.
        QVERIFY2(run.out.contains(QStringLiteral("\"path\": \"") + folder.pathOf(QStringLiteral("imu.csv"))),
                 qPrintable(run.out));
    }

    // inOut and inErr are parts of the expected output, and an empty one demands a silent stream.
    // templateFile is the content written to the path behind @T@.
    void exitStatusAndMessages_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("templateFile");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("inOut");
        QTest::addColumn<QString>("inErr");

        // Puts scan in front of the arguments. The rows for an unknown command and for the version
        // build their own list, because they do not call scan.
        const auto args = [](std::initializer_list<const char *> list) {
            QStringList result{QStringLiteral("scan")};
            for (const char *a : list)
                result.append(QString::fromUtf8(a));
            return result;
        };
        // A path to a file is a finding about the input and not a usage error, so it gives 1 and
        // speaks on stdout.
        QTest::newRow("a file, not a folder")
            << args({"@F@/imu.csv"}) << QByteArray() << 1 << QStringLiteral("(this is not a folder)") << QString();
        QTest::newRow("complete table") << args({"@F@"}) << QByteArray() << 0
                                        << QStringLiteral("Complete: no problems found.") << QString();
        // The text spans a line break, so it also pins the order of the two roles and the four
        // spaces of indentation in the JSON.
        QTest::newRow("quad kit") << args({"@F@", "--kit", "quad", "--json"}) << QByteArray() << 1
                                  << QStringLiteral("\"video_ch0\",\n    \"video_ch1\"") << QString();
        // The blank after the comma belongs to the argument and must not become part of the role
        // name.
        QTest::newRow("required roles") << args({"@F@", "--required", "imu, meta"}) << QByteArray() << 0
                                        << QStringLiteral("required roles: imu, meta") << QString();
        QTest::newRow("required role missing") << args({"@F@", "--required", "imu,lidar"}) << QByteArray() << 1
                                               << QStringLiteral("Missing role: lidar") << QString();
        QTest::newRow("template complete") << args({"@F@", "--template", "@T@"}) << QByteArray(stereoTemplate) << 0
                                           << QStringLiteral("format template 5") << QString();
        // The template may also sit under data_format in a larger record; the last brace closes
        // that outer object.
        QTest::newRow("device record with template")
            << args({"@F@", "--template", "@T@"})
            << (QByteArray(R"({"serial_number": "X", "data_format": )") + stereoTemplate + "}") << 0
            << QStringLiteral("Complete") << QString();
        // The single rule asks for a lidar file, so the stereo files match no rule and audio.wav
        // is reported as an extra one. The template itself is valid, hence 1.
        QTest::newRow("template problems")
            << args({"@F@", "--template", "@T@", "--json"})
            << QByteArray(R"({"config": {"rules": [{"role": "lidar", "patterns": ["*.pcd"], "required": true}]}})") << 1
            << QStringLiteral("模板不允许额外文件: audio.wav") << QString();
        // camera_left.mp4 fits both camera_* and *.mp4, so it has no single role. That is the
        // template's fault and not the folder's, so the exit code is 2.
        QTest::newRow("ambiguous template")
            << args({"@F@", "--template", "@T@"})
            << QByteArray(R"({"config": {"rules": [{"role": "a", "patterns": ["camera_*"]},
                                                   {"role": "b", "patterns": ["*.mp4"]}]}})")
            << 2 << QString() << QStringLiteral("文件 camera_left.mp4 匹配多个模板角色");
        QTest::newRow("malformed template") << args({"@F@", "--template", "@T@"}) << QByteArray(R"({"config": {}})")
                                            << 2 << QString() << QStringLiteral("格式模板无效");
        QTest::newRow("template not json") << args({"@F@", "--template", "@T@"}) << QByteArray("{") << 2 << QString()
                                           << QStringLiteral("not valid JSON");
        QTest::newRow("template with kit")
            << args({"@F@", "--template", "@T@", "--kit", "quad"}) << QByteArray(stereoTemplate) << 2 << QString()
            << QStringLiteral("cannot be combined");
        QTest::newRow("unknown kit") << args({"@F@", "--kit", "mono"}) << QByteArray() << 2 << QString()
                                     << QStringLiteral("--kit must be stereo or quad");
        // A lone comma splits into nothing but empty names, which must not pass as a request with
        // no roles.
        QTest::newRow("empty required") << args({"@F@", "--required", ","}) << QByteArray() << 2 << QString()
                                        << QStringLiteral("at least one role");
        QTest::newRow("no folder") << args({"--json"}) << QByteArray() << 2 << QString()
                                   << QStringLiteral("Give exactly one folder");
        // An empty argument counts as a given folder, so it gets another message than leaving the
        // folder out.
        QTest::newRow("empty folder argument")
            << args({""}) << QByteArray() << 2 << QString() << QStringLiteral("请选择采集文件夹");
        QTest::newRow("unknown option") << args({"@F@", "--fast"}) << QByteArray() << 2 << QString()
                                        << QStringLiteral("fast");
        QTest::newRow("help") << args({"--help"}) << QByteArray() << 0 << QStringLiteral("Exit status") << QString();
        // The misspelling is intended: it has to stay a word that is no command.
        QTest::newRow("unknown command") << QStringList{QStringLiteral("uplaod")} << QByteArray() << 2 << QString()
                                         << QStringLiteral("Unknown command: uplaod");
        // Holds the program's version and has to change with it.
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << QByteArray() << 0
                                 << QStringLiteral("ondrel 1.5.4") << QString();
    }

    void exitStatusAndMessages()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, templateFile);
        QFETCH(int, exitCode);
        QFETCH(QString, inOut);
        QFETCH(QString, inErr);

        FixtureFolder folder;
        makeStereoFolder(folder);
        // The template lies beside the session folder and not inside it, where it would be scanned
        // as one more file.
        const QString templatePath = folder.root() + QStringLiteral("/template.json");
        QFile file(templatePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Written for all rows, empty where no template is used; such a row does not name the
        // path, so the program does not see the file.
        file.write(templateFile);
        // The content must be on disk before the other process reads it.
        file.close();

        const Run run = runOndrel(substituted(arguments, folder.path(), templatePath));
        QCOMPARE(run.exitCode, exitCode);
        // An empty expectation means the stream stays silent.
        if (inOut.isEmpty())
            QCOMPARE(run.out, QString());
        else
            QVERIFY2(run.out.contains(inOut), qPrintable(run.out));
        // Together the two checks pin the stream too: findings about the folder belong on stdout,
        // mistakes in the command or the template on stderr.
        if (inErr.isEmpty())
            QCOMPARE(run.err, QString());
        else
            QVERIFY2(run.err.contains(inErr), qPrintable(run.err));
    }

    // The rows go one step further each time: no file, broken JSON, JSON of the wrong kind, and an
    // object that lacks the rules.
    void badTemplateFileIsNamedWithoutUsage_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("reason");

        QTest::newRow("missing file") << QByteArray() << QStringLiteral("Cannot read the template file");
        QTest::newRow("cut short") << QByteArray(R"({"config": {"rules": [)") << QStringLiteral("is not valid JSON");
        QTest::newRow("an array") << QByteArray("[]") << QStringLiteral("is not a JSON object");
        QTest::newRow("no rules") << QByteArray(R"({"template_id": 3, "config": {}})")
                                  << QStringLiteral("is not a valid format template");
    }

    // The command line was right; only the named file is at fault, so the message names it and nothing else.
    void badTemplateFileIsNamedWithoutUsage()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);

        FixtureFolder folder;
        makeStereoFolder(folder);
        const QString templatePath = folder.root() + QStringLiteral("/device_template.json");
        // The missing file row has no content, so the path is passed on without a file behind it.
        // Otherwise the file is closed, and so flushed, at the end of this block.
        if (!content.isEmpty()) {
            QFile file(templatePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        // An empty form runs without the option. With --json the error must also stay off stdout,
        // where a reader would expect JSON.
        for (const QString &form : {QString(), QStringLiteral("--json")}) {
            QStringList arguments{QStringLiteral("scan"), folder.path(), QStringLiteral("--template"), templatePath};
            if (!form.isEmpty()) arguments.append(form);
            const Run run = runOndrel(arguments);
            QCOMPARE(run.exitCode, 2);
            QCOMPARE(run.out, QString());
            QVERIFY2(run.err.contains(reason) && run.err.contains(templatePath), qPrintable(run.err));
            QVERIFY2(!run.err.contains(QStringLiteral("Usage:")), qPrintable(run.err));
        }
    }

    // The British locale shows that English does not hang on en_US. Role names such as video_ch0
    // stay the same in both languages.
    void tableFollowsTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("texts");

        QTest::newRow("chinese") << QStringLiteral("zh_CN.UTF-8")
                                 << QStringList{QStringLiteral("序列号:"), QStringLiteral("13 秒"),
                                                QStringLiteral("缺少角色: video_ch0")};
        QTest::newRow("english") << QStringLiteral("en_GB.UTF-8")
                                 << QStringList{QStringLiteral("Serial:"), QStringLiteral("13 s"),
                                                QStringLiteral("Missing role: video_ch0")};
    }

    void tableFollowsTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, texts);
        FixtureFolder folder;
        makeStereoFolder(folder);
        // Asking for quad on a stereo folder forces a missing role, so one table shows a heading,
        // a duration and a problem line to check.
        const Run run = runOndrel(
            {QStringLiteral("scan"), folder.path(), QStringLiteral("--kit"), QStringLiteral("quad")}, language);
        // The language changes the words, not the exit code.
        QCOMPARE(run.exitCode, 1);
        for (const QString &text : texts)
            QVERIFY2(run.out.contains(text), qPrintable(run.out));
    }
};

// Provides a main without a GUI application, so the tests run on a machine with no display.
QTEST_GUILESS_MAIN(CliScanTest)
#include "test_cli_scan.moc"
