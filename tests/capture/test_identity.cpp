/*
 * Tests how a capture is identified: the session id taken from a folder path, the camera model
 * chosen for a serial number, and the session folder picked from dropped paths. The first two work
 * on plain text and parsed JSON through data tables, where an empty model stands for no result.
 * The drop test instead builds a small folder tree with symbolic links, because its result depends
 * on what each path really is on disk.
 */
#include "capture/capture_identity.h"
#include "capture/drop_paths.h"
#include "core/errors.h"
#include "fixture_folder.h"

#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace ondrel;
using Json = nlohmann::ordered_json;

class IdentityTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void captureSessionId_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("sessionId");

        QTest::newRow("plain") << QStringLiteral("/data/ego_SE4A0001_20240102_030405")
                               << QStringLiteral("ego_SE4A0001_20240102_030405");
        QTest::newRow("trailing separator") << QStringLiteral("/data/session_7/") << QStringLiteral("session_7");
        QTest::newRow("doubled separators") << QStringLiteral("/data//x//") << QStringLiteral("x");
        // Dot parts are resolved before the last name is taken: b/.. cancels out here and leaves
        // c, and in the next row it leaves a rather than the literal two dots.
        QTest::newRow("dot and dot-dot") << QStringLiteral("/data/a/./b/../c") << QStringLiteral("c");
        QTest::newRow("ends in dot-dot") << QStringLiteral("/data/a/b/..") << QStringLiteral("a");
        QTest::newRow("relative") << QStringLiteral("session") << QStringLiteral("session");
    }

    void captureSessionId()
    {
        QFETCH(QString, folder);
        QFETCH(QString, sessionId);
        QCOMPARE(ondrel::captureSessionId(folder), sessionId);
    }

    // An empty path has no last name to use as an id, so it must raise the message shown to the
    // user and not return an empty id.
    void captureSessionIdNeedsAFolder()
    {
        try {
            ondrel::captureSessionId(QString());
            QFAIL("an empty folder must fail");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("请选择采集文件夹"));
        }
    }

    // The letters SE4 may stand anywhere and in either case, but must be adjacent: a blank between
    // S and E4 breaks the match.
    void isVav4Serial_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("vav4");

        QTest::newRow("blanks, lower case") << QStringLiteral("  se4-001 ") << true;
        QTest::newRow("inside") << QStringLiteral("XSE4Y") << true;
        QTest::newRow("split") << QStringLiteral("S E4") << false;
        QTest::newRow("other family") << QStringLiteral("ST2B0001") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void isVav4Serial()
    {
        QFETCH(QString, serial);
        QFETCH(bool, vav4);
        QCOMPARE(ondrel::isVav4Serial(serial), vav4);
    }

    // A record fits when its kit is quad and its name or client_model reads as Vav 4 or V309, with
    // case, blanks and dashes ignored. The result is the name of the record, and only when exactly
    // one fits.
    void modelForSerial_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QByteArray>("models");
        QTest::addColumn<QString>("model"); // empty: none

        QTest::newRow("one by name") << QStringLiteral("SE4A1")
                                     << QByteArray(R"([{"name": "Vav 4", "kit": "quad", "client_model": "X"},
                                                       {"name": "Duo", "kit": "stereo", "client_model": "D2"}])")
                                     << QStringLiteral("Vav 4");
        // Both records fit, so the answer is none rather than the first of them.
        QTest::newRow("two candidates") << QStringLiteral("SE4A1") << QByteArray(R"([{"name": "Vav 4", "kit": "quad"},
                                                          {"name": "V309", "kit": "quad"}])")
                                        << QString();
        QTest::newRow("by client model") << QStringLiteral("se4-9")
                                         << QByteArray(
                                                R"([{"name": "Model Q", "kit": "quad", "client_model": "VAV-4"}])")
                                         << QStringLiteral("Model Q");
        QTest::newRow("by v309 name") << QStringLiteral("SE4A1")
                                      << QByteArray(R"([{"name": "v-309", "kit": "quad", "client_model": null}])")
                                      << QStringLiteral("v-309");
        // The record fits through client_model, but with a null name there is nothing to return.
        QTest::newRow("fits by client model, no name")
            << QStringLiteral("SE4A1") << QByteArray(R"([{"kit": "quad", "client_model": "vav4", "name": null}])")
            << QString();
        QTest::newRow("stereo record never fits")
            << QStringLiteral("SE4A1") << QByteArray(R"([{"name": "Vav 4", "kit": "stereo"}])") << QString();
        QTest::newRow("no kit never fits")
            << QStringLiteral("SE4A1") << QByteArray(R"([{"name": "Vav 4"}])") << QString();
        QTest::newRow("not a Vav 4 serial")
            << QStringLiteral("ST2B1") << QByteArray(R"([{"name": "Vav 4", "kit": "quad"}])") << QString();
        QTest::newRow("no models") << QStringLiteral("SE4A1") << QByteArray("[]") << QString();
    }

    void modelForSerial()
    {
        QFETCH(QString, serial);
        QFETCH(QByteArray, models);
        QFETCH(QString, model);
        const Json parsed = Json::parse(models.toStdString());
        const std::vector<Json> records(parsed.begin(), parsed.end());
        QCOMPARE(ondrel::modelForSerial(serial, records).value_or(QString()), model);
    }

    void droppedSessionFolder()
    {
#ifdef _WIN32

        QSKIP("QFile::link makes a shortcut (.lnk) on Windows, not a symbolic link");
#endif
        FixtureFolder tree(QStringLiteral("drop"));
        tree.mkdir(QStringLiteral("a"));
        tree.mkdir(QStringLiteral("b"));
        tree.write(QStringLiteral("a/clip.mp4"));
        // The link target comes first and the name of the link second. The target gone is not
        // created, which leaves dangling pointing at nothing.
        tree.link(tree.pathOf(QStringLiteral("b")), QStringLiteral("to_b"));
        tree.link(tree.pathOf(QStringLiteral("a/clip.mp4")), QStringLiteral("to_clip"));
        tree.link(tree.pathOf(QStringLiteral("gone")), QStringLiteral("dangling"));
        const QString file = tree.pathOf(QStringLiteral("a/clip.mp4"));
        const QString dir = tree.pathOf(QStringLiteral("b"));
        const QString missing = tree.pathOf(QStringLiteral("missing"));

        // The first usable path decides, whatever its kind: the file comes first, so its parent a
        // wins over the folder b.
        QCOMPARE(ondrel::droppedSessionFolder({file, dir}), tree.pathOf(QStringLiteral("a")));
        QCOMPARE(ondrel::droppedSessionFolder({QString(), missing, dir, file}), dir);
        // The broken link is passed over, and a link to a folder is returned under its own path,
        // not that of its target.
        QCOMPARE(ondrel::droppedSessionFolder(
                     {tree.pathOf(QStringLiteral("dangling")), tree.pathOf(QStringLiteral("to_b"))}),
                 tree.pathOf(QStringLiteral("to_b")));
        // A link to a file gives the folder that holds the link, here the root of the tree, and
        // not folder a where the clip lies.
        QCOMPARE(ondrel::droppedSessionFolder({tree.pathOf(QStringLiteral("to_clip"))}), tree.path());
        QCOMPARE(ondrel::droppedSessionFolder({}), std::nullopt);
        QCOMPARE(ondrel::droppedSessionFolder({missing, tree.pathOf(QStringLiteral("dangling"))}), std::nullopt);
#ifdef Q_OS_UNIX
        // A named pipe exists on disk but is neither a regular file nor a folder, so it must be
        // skipped and the next path used.
        const QString fifo = tree.pathOf(QStringLiteral("pipe"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(ondrel::droppedSessionFolder({fifo, file}), tree.pathOf(QStringLiteral("a")));
#endif
    }
};

int runIdentityTest(int argc, char **argv)
{
    IdentityTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_identity.moc"
