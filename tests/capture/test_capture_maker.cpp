/*
 * Checks the capture maker against the scanner: whatever dev::makeCapture writes must be read back
 * by scanSessionFolder as a complete session with the same serial, files and total video size. Bad
 * specs must be refused without leaving anything behind, and repeated calls must not share a
 * folder. The test works in temporary directories and has its own main, so it runs apart from the
 * grouped scan tests.
 */
#include "capture/capture_identity.h"
#include "capture/scan.h"
#include "capture_maker.h"
#include "core/errors.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;

class CaptureMakerTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void madeFolderScansComplete_data()
    {
        QTest::addColumn<QString>("kit");
        QTest::addColumn<qint64>("videoBytes");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("expectedSerial");
        QTest::addColumn<int>("videos");

        QTest::newRow("stereo, empty videos, default serial")
            << QStringLiteral("stereo") << qint64(0) << QString() << QStringLiteral("ST2A0001") << 2;
        // 3 * 1024 * 1024 + 1 is 3145729, an odd number, so two videos of equal size cannot add up
        // to it; a lost remainder would show in the total.
        QTest::newRow("stereo, several blocks") << QStringLiteral("stereo") << qint64(3 * 1024 * 1024 + 1)
                                                << QStringLiteral("st2x77") << QStringLiteral("st2x77") << 2;
        // 2000003 divided by 4 leaves 3, so the total only matches if the remainder is written
        // too.
        QTest::newRow("quad, uneven split")
            << QStringLiteral("quad") << qint64(2'000'003) << QString() << QStringLiteral("VSE4A0001") << 4;
    }

    void madeFolderScansComplete()
    {
        QFETCH(QString, kit);
        QFETCH(qint64, videoBytes);
        QFETCH(QString, serial);
        QFETCH(QString, expectedSerial);
        QFETCH(int, videos);

        const QTemporaryDir parent;
        // The "captures" subfolder does not exist yet, so the maker has to create the parent as
        // well.
        const dev::MadeCapture made =
            dev::makeCapture({parent.path() + QStringLiteral("/captures"), kit, videoBytes, serial});
        QCOMPARE(made.serial, expectedSerial);
        QCOMPARE(made.sessionId, captureSessionId(made.folder));
        QCOMPARE(serialFromFolderName(made.folder), expectedSerial);

        const FolderScan scan = scanSessionFolder(made.folder);
        QCOMPARE(missingFor(scan, std::nullopt, kit), QStringList());
        QCOMPARE(missingFor(scan), QStringList()); // the kit guessed from the files is the same
        QCOMPARE(scan.serial, expectedSerial);
        // The audio check below dereferences durationSec, so an empty value has to end the test
        // here.
        QVERIFY(scan.durationSec && *scan.durationSec > 0);

        QStringList scannedPaths;
        qint64 videoTotal = 0;
        int videoFiles = 0;
        for (const ScannedFile &file : scan.files) {
            scannedPaths.append(file.path);
            // Channel timestamp files also carry the MIME type video/mp4, so the role suffix is
            // needed to keep them out of the count and the total.
            if (file.mime == QLatin1String("video/mp4") && !file.role.endsWith(QLatin1String("_pts"))) {
                videoTotal += file.sizeBytes;
                ++videoFiles;
            }
            // 16000 samples of 2 bytes make 32000 bytes a second, so 64044 bytes give (64044 - 44)
            // / 32000 = 2 seconds.
            if (file.role == QLatin1String("audio")) // 16-bit mono at 16 kHz after a 44-byte header
                QCOMPARE((file.sizeBytes - 44) / 32000, *scan.durationSec);
        }
        QCOMPARE(videoFiles, videos);
        QCOMPARE(videoTotal, videoBytes);
        // List comparison is ordered, so made.files must also come in the order of the scan.
        QCOMPARE(scannedPaths, made.files); // every made file has a role, none is left out
    }

    void badSpecsAreRefused_data()
    {
        QTest::addColumn<QString>("kit");
        QTest::addColumn<qint64>("videoBytes");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("parentIsFile");

        QTest::newRow("unknown kit") << QStringLiteral("mono") << qint64(0) << QString() << false;
        QTest::newRow("negative size") << QStringLiteral("quad") << qint64(-1) << QString() << false;
        QTest::newRow("serial with a dash") << QStringLiteral("quad") << qint64(0) << QStringLiteral("SE4-1") << false;
        QTest::newRow("serial with a path") << QStringLiteral("quad") << qint64(0) << QStringLiteral("../x") << false;
        QTest::newRow("parent is a file") << QStringLiteral("quad") << qint64(0) << QString() << true;
    }

    void badSpecsAreRefused()
    {
        QFETCH(QString, kit);
        QFETCH(qint64, videoBytes);
        QFETCH(QString, serial);
        QFETCH(bool, parentIsFile);

        const QTemporaryDir temp;
        QString parent = temp.path() + QStringLiteral("/parent");
        // Opening for writing creates an empty file where the maker would need a directory. In the
        // other rows the parent does not exist at all.
        if (parentIsFile) {
            QFile file(parent);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY_THROWS_EXCEPTION(ArgumentError, dev::makeCapture({parent, kit, videoBytes, serial}));
        // After a refusal the parent may be absent, still a plain file, or an empty directory, but
        // no partly made capture may be in it.
        QVERIFY(!QFileInfo(parent).isDir() || QDir(parent).isEmpty());
    }

    void capturesMadeTogetherGetTheirOwnFolders()
    {
        const QTemporaryDir parent;
        const dev::MadeCapture first = dev::makeCapture({parent.path(), QStringLiteral("stereo"), 10, QString()});
        // Same parent, kit and default serial as the first call, so nothing in the spec tells the
        // two folders apart.
        const dev::MadeCapture second = dev::makeCapture({parent.path(), QStringLiteral("stereo"), 10, QString()});
        QVERIFY(first.folder != second.folder);
        QCOMPARE(scanSessionFolder(second.folder).files.size(), std::size_t(second.files.size()));
    }
};

QTEST_GUILESS_MAIN(CaptureMakerTest)
#include "test_capture_maker.moc"
