// What the Windows build does differently from the Linux one, run under wine: path forms, long and Chinese paths
// through every way the client opens files, the code page from the manifest, and the Credential Manager.
#include "capture/folder_listing.h"
#include "capture/scan.h"
#include "core/native_path.h"
#include "core/secrets.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

#include <cstdio>
#include <filesystem>

using namespace ondrel;

namespace {

// A folder under `root` whose full path passes `length` characters, its names Chinese.
QString deepChineseFolder(const QString &root, qsizetype length)
{
    QString path = root;
    int level = 0;
    while (path.size() <= length)
        path += QStringLiteral("/采集数据第%1层_长路径测试目录").arg(++level);
    return path;
}

} // namespace

class TestWindowsPlatform final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void win32PathForms_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString longTail = QString(300, u'a');
        const auto row = [](const char *name, const QString &path, const QString &expected) {
            QTest::newRow(name) << path << expected;
        };
        row("short, forward slashes", QStringLiteral("C:/数据/session"), QStringLiteral("C:\\数据\\session"));
        row("short, mixed", QStringLiteral("C:\\data/session\\.\\x"), QStringLiteral("C:\\data\\session\\x"));
        row("relative stays relative", QStringLiteral("session/file.mp4"), QStringLiteral("session\\file.mp4"));
        row("long drive path", QStringLiteral("D:/") + longTail, QStringLiteral("\\\\?\\D:\\") + longTail);
        row("long path with ..", QStringLiteral("D:/skip/../") + longTail, QStringLiteral("\\\\?\\D:\\") + longTail);
        row("long UNC path", QStringLiteral("//server/share/") + longTail,
            QStringLiteral("\\\\?\\UNC\\server\\share\\") + longTail);
        row("already extended", QStringLiteral("\\\\?\\D:\\") + longTail, QStringLiteral("\\\\?\\D:\\") + longTail);
    }

    void win32PathForms()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdWString(toWin32Path(path)), expected);
    }

    // The executables' manifest asks for UTF-8 as the process code page, so narrow file names and texts of
    // libraries that take char (OpenSSL, libcurl, the C runtime) carry Chinese intact.
    void manifestSetsTheUtf8CodePage() { QCOMPARE(GetACP(), UINT(CP_UTF8)); }

    // A capture in a Chinese folder past MAX_PATH, written by Qt, then listed, sized and scanned by the client's own
    // file code (std::filesystem), and read through the C runtime as the uploader reads parts.
    void longChinesePathsReachEveryReader()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString folder = deepChineseFolder(temp.path(), 300);
        QVERIFY2(QDir().mkpath(folder), qPrintable(folder));
        const QByteArray video(4096, 'v');
        for (const auto &[name, content] :
             {std::pair{QStringLiteral("CH0_Video.MP4"), video}, {QStringLiteral("Task_Overview.TXT"), "sn: ABC\n"}}) {
            QFile file(folder + u'/' + name);
            QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
            QCOMPARE(file.write(content), content.size());
        }

        QVERIFY(isExistingDirectory(folder));
        QVERIFY(isExistingDirectory(QDir::toNativeSeparators(folder)));
        const FolderScan scan = scanSessionFolder(QDir::toNativeSeparators(folder));
        QCOMPARE(scan.files.size(), std::size_t(2));
        QCOMPARE(scan.files[0].sizeBytes, qint64(video.size()));
        QCOMPARE(scan.serial, QStringLiteral("ABC"));

        std::error_code ec;
        QCOMPARE(std::filesystem::file_size(toFsPath(folder + QStringLiteral("/CH0_Video.MP4")), ec),
                 std::uintmax_t(video.size()));
        QVERIFY2(!ec, ec.message().c_str());

        FILE *handle = _wfopen(toWin32Path(folder + QStringLiteral("/CH0_Video.MP4")).c_str(), L"rb");
        QVERIFY(handle);
        QByteArray read(video.size(), '\0');
        QCOMPARE(std::fread(read.data(), 1, static_cast<std::size_t>(read.size()), handle),
                 static_cast<std::size_t>(video.size()));
        std::fclose(handle);
        QCOMPARE(read, video);
    }

    // The sign-in token goes to the Windows Credential Manager and comes back from it, not from the run-only memory.
    void keychainUsesTheCredentialManager()
    {
        KeychainSecretStore store(QStringLiteral("Ondrel test %1").arg(GetCurrentProcessId()));
        const QString key = QStringLiteral("token@127.0.0.1");
        QCoro::waitFor(store.write(key, QStringLiteral("秘密-token")));
        QVERIFY(!store.usingRunOnlyMemory());

        KeychainSecretStore reader(QStringLiteral("Ondrel test %1").arg(GetCurrentProcessId()));
        QCOMPARE(QCoro::waitFor(reader.read(key)), std::optional<QString>(QStringLiteral("秘密-token")));
        QVERIFY(!reader.usingRunOnlyMemory());

        // Each profile has a keychain service of its own, and Windows keeps one flat list of entries: another
        // profile's token is another entry.
        KeychainSecretStore otherProfile(QStringLiteral("Ondrel test %1 other").arg(GetCurrentProcessId()));
        QCOMPARE(QCoro::waitFor(otherProfile.read(key)), std::optional<QString>());
        QCoro::waitFor(otherProfile.write(key, QStringLiteral("other")));
        QCOMPARE(QCoro::waitFor(reader.read(key)), std::optional<QString>(QStringLiteral("秘密-token")));

        QCoro::waitFor(reader.remove(key));
        QCOMPARE(QCoro::waitFor(store.read(key)), std::optional<QString>());
        QCOMPARE(QCoro::waitFor(otherProfile.read(key)), std::optional<QString>(QStringLiteral("other")));
        QCoro::waitFor(otherProfile.remove(key));
    }
};

QTEST_GUILESS_MAIN(TestWindowsPlatform)
#include "test_windows_platform.moc"
