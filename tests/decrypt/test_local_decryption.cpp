// The decrypted export of an encrypted capture folder, on real files and threads, against fixtures encrypted
// straight from the format.
#include "core/errors.h"
#include "decrypt/export_location.h"
#include "decrypt/export_status.h"
#include "decrypt/local_decryption.h"
#include "support/coro_wait.h"
#include "support/encrypted_capture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

constexpr qsizetype mib = 1048576;

SecretBytes secretOf(const QByteArray &text)
{
    return SecretBytes(
        {reinterpret_cast<const std::uint8_t *>(text.constData()), static_cast<std::size_t>(text.size())});
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Every entry below `folder`, hidden ones included, as sorted relative paths.
QStringList entriesBelow(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(folder).relativeFilePath(it.next());
    found.sort();
    return found;
}

// A second device's key pair, made once.
const DeviceKey &otherDeviceKey()
{
    static const DeviceKey key = [] {
        EVP_PKEY *pkey = EVP_RSA_gen(2048);
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, pkey);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        DeviceKey made{QByteArray(), QByteArray(data, static_cast<qsizetype>(size))};
        BIO_free(bio);
        EVP_PKEY_free(pkey);
        return made;
    }();
    return key;
}

// Runs `act` on a thread of its own as soon as the export's first decrypted block of `name` is on disk in its
// temporary folder under `parent`: the export has taken the source's length by then and has most blocks to go.
// The event loop plays no part, so how busy the machine is does not matter.
class OnFirstBlock final
{
public:
    OnFirstBlock(const QString &parent, const QString &name, std::function<void()> act)
        : thread([parent, name, act = std::move(act), this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  for (const QFileInfo &temporary :
                       QDir(parent).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
                      if (QFileInfo(temporary.filePath() + u'/' + name).size() <= 0) continue;
                      act();
                      done = true;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }

    // Stops watching; true when `act` ran.
    bool finish()
    {
        thread.request_stop();
        thread.join();
        return done;
    }

private:
    std::atomic<bool> done{false};
    std::jthread thread;
};

struct Outcome
{
    QString path;
    std::exception_ptr failure;
    QList<double> fractions;

    QString message() const
    {
        if (const auto error = failureAs<OndrelError>(failure)) return error->message();
        return {};
    }
};

Outcome runExport(const QString &source, const QString &outputParent, const QByteArray &privateKeyPem,
                  const std::function<void(double)> &onEachFraction = {}, std::stop_token stop = {})
{
    Outcome outcome;
    auto task = decryptCaptureDirectory(
        [&](double fraction) {
            outcome.fractions << fraction;
            if (onEachFraction) onEachFraction(fraction);
        },
        outputParent, secretOf(privateKeyPem), source, stop);
    try {
        outcome.path = await(std::move(task));
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

} // namespace

class TestLocalDecryption : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aFolderIsDecryptedCopiedAndFiled();
    void aSingleTinyVideoReportsStartBlockAndEnd();
    void refusedFoldersLeaveNothingBehind_data();
    void refusedFoldersLeaveNothingBehind();
    void outputInsideTheSourceIsRefused_data();
    void outputInsideTheSourceIsRefused();
    void aSourceChangingDuringTheExportFails_data();
    void aSourceChangingDuringTheExportFails();
    void aStoppedExportLeavesNothing();
    void slotCountFollowsTheProcessors_data();
    void slotCountFollowsTheProcessors();
    void pathContainment_data();
    void pathContainment();
    void statusLine_data();
    void statusLine();
};

void TestLocalDecryption::aFolderIsDecryptedCopiedAndFiled()
{
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("ego_SE4A0001_20240102_030405"));
    const QByteArray video0 = fillerBytes(2 * mib + 5, 1); // two full blocks and a short one
    const QByteArray video1 = fillerBytes(mib, 2);         // exactly one full block
    const QByteArray upper = fillerBytes(100, 3);
    writeEncryptedCapture(source,
                          {{QStringLiteral("ch0_video_part1.enc"), video0},
                           {QStringLiteral("ch1_video_part1.enc"), video1},
                           {QStringLiteral("Notes.ENC"), upper}},
                          {{QStringLiteral("meta.json"), QByteArrayLiteral("{\"sn\":\"SE4A0001\"}")},
                           {QStringLiteral("imu/imu.csv"), fillerBytes(200000, 4)},
                           {QStringLiteral("empty.txt"), QByteArray()},
                           {QStringLiteral(".cache/anything.cmeta"), QByteArrayLiteral("x")},
                           {QStringLiteral(".hidden.enc"), QByteArrayLiteral("not listed, not exported")}});
    // A hidden folder may hold what a visible one may not: it is skipped whole.
    QVERIFY(QFile::link(source + QStringLiteral("/meta.json"), source + QStringLiteral("/.cache/link.json")));
    const QString parent = work.filePath(QStringLiteral("out/nested"));

    const Outcome outcome = runExport(source, parent, testDeviceKey().privateKeyPem);
    QVERIFY2(!outcome.failure, qPrintable(describe(outcome.failure)));

    QCOMPARE(QFileInfo(outcome.path).path(), QFileInfo(parent).canonicalFilePath());
    QVERIFY2(QFileInfo(outcome.path).fileName().startsWith(QStringLiteral("ego_SE4A0001_20240102_030405_decrypted_")),
             qPrintable(outcome.path));
    QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QFileInfo(outcome.path).fileName()});
    const QStringList expected{QStringLiteral("Notes.mp4"),
                               QStringLiteral("ch0_video_part1.mp4"),
                               QStringLiteral("ch1_video_part1.mp4"),
                               QStringLiteral("empty.txt"),
                               QStringLiteral("imu"),
                               QStringLiteral("imu/imu.csv"),
                               QStringLiteral("meta.json")};
    QCOMPARE(entriesBelow(outcome.path), expected);
    QCOMPARE(readAll(outcome.path + QStringLiteral("/ch0_video_part1.mp4")), video0);
    QCOMPARE(readAll(outcome.path + QStringLiteral("/ch1_video_part1.mp4")), video1);
    QCOMPARE(readAll(outcome.path + QStringLiteral("/Notes.mp4")), upper);
    QCOMPARE(readAll(outcome.path + QStringLiteral("/imu/imu.csv")), fillerBytes(200000, 4));

    // Starts at 0, only rises, in steps of at least half a percent, and ends with the last block and the finish.
    QVERIFY(outcome.fractions.size() >= 3);
    QCOMPARE(outcome.fractions.first(), 0.0);
    QCOMPARE(outcome.fractions.last(), 1.0);
    QCOMPARE(outcome.fractions.at(outcome.fractions.size() - 2), 1.0);
    for (qsizetype i = 2; i < outcome.fractions.size() - 1; ++i)
        QVERIFY(outcome.fractions.at(i) - outcome.fractions.at(i - 1) >= 0.005 || outcome.fractions.at(i) == 1.0);
}

void TestLocalDecryption::aSingleTinyVideoReportsStartBlockAndEnd()
{
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("tiny"));
    writeEncryptedCapture(source, {{QStringLiteral("ch0_video_part1.enc"), QByteArrayLiteral("Z")}});
    QCOMPARE(QFileInfo(source + QStringLiteral("/ch0_video_part1.enc")).size(), 17);

    const Outcome outcome = runExport(source, work.filePath(QStringLiteral("out")), testDeviceKey().privateKeyPem);
    QVERIFY2(!outcome.failure, qPrintable(describe(outcome.failure)));
    QCOMPARE(entriesBelow(outcome.path), QStringList{QStringLiteral("ch0_video_part1.mp4")});
    QCOMPARE(readAll(outcome.path + QStringLiteral("/ch0_video_part1.mp4")), QByteArrayLiteral("Z"));
    QCOMPARE(outcome.fractions, (QList<double>{0.0, 1.0, 1.0}));
}

// Each case breaks a good folder in one way (`breakIt` runs after it was written).
void TestLocalDecryption::refusedFoldersLeaveNothingBehind_data()
{
    QTest::addColumn<std::function<void(const QString &, const EncryptedCapture &)>>("breakIt");
    QTest::addColumn<QString>("message");
    using Breaker = std::function<void(const QString &, const EncryptedCapture &)>;

#ifndef _WIN32
    // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
    QTest::newRow("a link among the files") << Breaker([](const QString &folder, const EncryptedCapture &) {
        QVERIFY(QFile::link(folder + QStringLiteral("/meta.json"), folder + QStringLiteral("/sub/meta-link.json")));
    }) << QStringLiteral("采集目录不能包含符号链接");
#endif
#ifndef _WIN32
    // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
    QTest::newRow("a link to a folder") << Breaker([](const QString &folder, const EncryptedCapture &) {
        QVERIFY(QFile::link(QDir::tempPath(), folder + QStringLiteral("/elsewhere")));
    }) << QStringLiteral("采集目录不能包含符号链接");
#endif
    QTest::newRow("companion metadata") << Breaker([](const QString &folder, const EncryptedCapture &) {
        writeFile(folder + QStringLiteral("/ch0_video_part1.CMETA"), "meta");
    }) << QStringLiteral("暂不支持 CSMETA 配套数据解密");
    QTest::newRow("an unlisted encrypted file") << Breaker([](const QString &folder, const EncryptedCapture &) {
        writeFile(folder + QStringLiteral("/ch3_video_part1.enc"), QByteArray(40, 'x'));
    }) << QStringLiteral("存在 batch.key 未登记的加密文件");
    QTest::newRow("a listed name inside a subfolder") << Breaker([](const QString &folder, const EncryptedCapture &) {
        QVERIFY(QFile::rename(folder + QStringLiteral("/ch1_video_part1.enc"),
                              folder + QStringLiteral("/sub/ch1_video_part1.enc")));
    }) << QStringLiteral("存在 batch.key 未登记的加密文件");
    QTest::newRow("a listed file missing") << Breaker([](const QString &folder, const EncryptedCapture &) {
        QVERIFY(QFile::remove(folder + QStringLiteral("/ch1_video_part1.enc")));
    }) << QStringLiteral("缺少加密文件：ch1_video_part1.enc");
    QTest::newRow("decrypted name collides") << Breaker([](const QString &folder, const EncryptedCapture &) {
        writeFile(folder + QStringLiteral("/CH0_VIDEO_PART1.mp4"), "plain");
    }) << QStringLiteral("解密后文件名冲突");
    QTest::newRow("no batch.key") << Breaker([](const QString &folder, const EncryptedCapture &) {
        QVERIFY(QFile::remove(folder + QStringLiteral("/batch.key")));
    }) << QStringLiteral("缺少有效的 batch.key");
#ifndef _WIN32
    // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
    QTest::newRow("batch.key is a link") << Breaker([](const QString &folder, const EncryptedCapture &) {
        QVERIFY(QFile::rename(folder + QStringLiteral("/batch.key"), folder + QStringLiteral("/../real.key")));
        QVERIFY(QFile::link(folder + QStringLiteral("/../real.key"), folder + QStringLiteral("/batch.key")));
    }) << QStringLiteral("缺少有效的 batch.key");
#endif
    QTest::newRow("an encrypted file of 16 bytes") << Breaker([](const QString &folder, const EncryptedCapture &) {
        writeFile(folder + QStringLiteral("/ch1_video_part1.enc"), QByteArray(16, 'x'));
    }) << QStringLiteral("加密文件长度无效：ch1_video_part1.enc");
    QTest::newRow("a full block and 5 bytes") << Breaker([](const QString &folder, const EncryptedCapture &) {
        QFile file(folder + QStringLiteral("/ch0_video_part1.enc"));
        QVERIFY(file.open(QIODevice::Append));
        file.write(QByteArray(5, 'x'));
    }) << QStringLiteral("加密文件长度无效：ch0_video_part1.enc");
    QTest::newRow("a flipped byte") << Breaker([](const QString &folder, const EncryptedCapture &) {
        const QString path = folder + QStringLiteral("/ch0_video_part1.enc");
        QByteArray bytes = readAll(path);
        bytes[mib + 100] = static_cast<char>(bytes[mib + 100] ^ 0x01);
        writeFile(path, bytes);
    }) << QStringLiteral("文件认证失败，数据损坏或密钥不匹配：ch0_video_part1.enc");
    QTest::newRow("blocks swapped") << Breaker([](const QString &folder, const EncryptedCapture &) {
        const QString path = folder + QStringLiteral("/ch0_video_part1.enc");
        const QByteArray bytes = readAll(path);
        const qsizetype block = mib + 16;
        writeFile(path, bytes.mid(block, block) + bytes.left(block) + bytes.mid(2 * block));
    }) << QStringLiteral("文件认证失败，数据损坏或密钥不匹配：ch0_video_part1.enc");
    QTest::newRow("another device's key") << Breaker([](const QString &folder, const EncryptedCapture &capture) {
        // The content key wrapped for a key the export does not get.
        const DeviceKey &other = otherDeviceKey();
        QList<BatchRecord> records;
        for (auto it = capture.ivs.cbegin(); it != capture.ivs.cend(); ++it)
            records << BatchRecord{it.key().toUtf8(), it.value()};
        writeFile(folder + QStringLiteral("/batch.key"),
                  batchKeyBytes(wrapWithPublicKey(capture.contentKey, other.publicKeyPem), records));
    }) << QStringLiteral("任务密钥解封失败，请核对设备及密钥");
    QTest::newRow("a broken batch.key") << Breaker([](const QString &folder, const EncryptedCapture &) {
        writeFile(folder + QStringLiteral("/batch.key"), QByteArray(300, 'x'));
    }) << QStringLiteral("不支持的 batch.key 格式，仅支持 V309BKEY v1");
}

void TestLocalDecryption::refusedFoldersLeaveNothingBehind()
{
    QFETCH(std::function<void(const QString &, const EncryptedCapture &)>, breakIt);
    QFETCH(QString, message);
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("session"));
    const EncryptedCapture capture =
        writeEncryptedCapture(source,
                              {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(3 * mib, 7)},
                               {QStringLiteral("ch1_video_part1.enc"), fillerBytes(1000, 8)}},
                              {{QStringLiteral("meta.json"), QByteArrayLiteral("{}")},
                               {QStringLiteral("sub/readme.txt"), QByteArrayLiteral("r")}});
    breakIt(source, capture);
    if (QTest::currentTestFailed()) return;
    const QStringList sourceBefore = entriesBelow(source);
    const QString parent = work.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(parent));
    writeFile(parent + QStringLiteral("/already-here.txt"), "keep");

    const Outcome outcome = runExport(source, parent, testDeviceKey().privateKeyPem);
    QVERIFY(outcome.failure);
    QVERIFY2(failureAs<FormatError>(outcome.failure), qPrintable(describe(outcome.failure)));
    QCOMPARE(outcome.message(), message);
    QCOMPARE(entriesBelow(parent), QStringList{QStringLiteral("already-here.txt")});
    QCOMPARE(entriesBelow(source), sourceBefore);
}

void TestLocalDecryption::outputInsideTheSourceIsRefused_data()
{
    QTest::addColumn<QString>("outputBelowWork"); // "@" stands for the source folder
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("the source itself") << QStringLiteral("@") << false;
    QTest::newRow("a new folder inside it") << QStringLiteral("@/exports/today") << false;
    QTest::newRow("an existing subfolder") << QStringLiteral("@/sub") << false;
#ifndef _WIN32
    // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
    QTest::newRow("a link that leads into it") << QStringLiteral("shortcut/new") << true;
#endif
    QTest::newRow("the source by a trailing dot-dot") << QStringLiteral("@/sub/..") << false;
}

void TestLocalDecryption::outputInsideTheSourceIsRefused()
{
    QFETCH(QString, outputBelowWork);
    QFETCH(bool, throughLink);
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("session"));
    writeEncryptedCapture(source, {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(100, 1)}},
                          {{QStringLiteral("sub/readme.txt"), QByteArrayLiteral("r")}});
    if (throughLink) QVERIFY(QFile::link(source + QStringLiteral("/sub"), work.filePath(QStringLiteral("shortcut"))));
    const QStringList sourceBefore = entriesBelow(source);
    QString output = outputBelowWork;
    output.replace(QLatin1Char('@'), source);
    if (QDir::isRelativePath(output)) output = work.filePath(output);

    const Outcome outcome = runExport(source, output, testDeviceKey().privateKeyPem);
    QCOMPARE(outcome.message(), QStringLiteral("解密路径不能位于原始采集目录内"));
    QCOMPARE(entriesBelow(source), sourceBefore);
}

void TestLocalDecryption::aSourceChangingDuringTheExportFails_data()
{
    QTest::addColumn<bool>("grows");
    QTest::addColumn<QString>("message");
    QTest::newRow("grows") << true << QStringLiteral("解密时源文件发生变化：ch0_video_part1.enc");
    QTest::newRow("shrinks") << false << QStringLiteral("文件已截断：ch0_video_part1.enc");
}

void TestLocalDecryption::aSourceChangingDuringTheExportFails()
{
    QFETCH(bool, grows);
    QFETCH(QString, message);
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("session"));
    const QString video = source + QStringLiteral("/ch0_video_part1.enc");
    // 96 full blocks to start with; a growing file gains a 97th that would decrypt, so only the size check can
    // tell that it changed.
    constexpr qsizetype blocks = 96;
    writeEncryptedCapture(source, {{QStringLiteral("ch0_video_part1.enc"), fillerBytes((blocks + 1) * mib, 9)}});
    const QByteArray lastBlock = readAll(video).mid(blocks * (mib + 16));
    QVERIFY(QFile(video).resize(blocks * (mib + 16)));
    const QString parent = work.filePath(QStringLiteral("out"));

    OnFirstBlock change(parent, QStringLiteral("ch0_video_part1.mp4"), [&] {
        QFile file(video);
        if (grows && file.open(QIODevice::Append)) file.write(lastBlock);
        if (!grows) file.resize(2 * (mib + 16) + 100);
    });
    const Outcome outcome = runExport(source, parent, testDeviceKey().privateKeyPem);
    const bool changed = change.finish();
    QVERIFY(changed);
    QCOMPARE(outcome.message(), message);
    QCOMPARE(entriesBelow(parent), QStringList());
}

void TestLocalDecryption::aStoppedExportLeavesNothing()
{
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("session"));
    writeEncryptedCapture(source, {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(64 * mib, 10)},
                                   {QStringLiteral("ch1_video_part1.enc"), fillerBytes(64 * mib, 11)}});
    const QString parent = work.filePath(QStringLiteral("out"));
    std::stop_source stop;
    OnFirstBlock stopper(parent, QStringLiteral("ch0_video_part1.mp4"), [&] { stop.request_stop(); });
    const Outcome outcome = runExport(source, parent, testDeviceKey().privateKeyPem, {}, stop.get_token());
    QVERIFY(stopper.finish());
    QVERIFY2(failureAs<ExportStopped>(outcome.failure), qPrintable(describe(outcome.failure)));
    QCOMPARE(entriesBelow(parent), QStringList());
}

void TestLocalDecryption::slotCountFollowsTheProcessors_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("processors");
    QTest::addColumn<int>("slots");
    QTest::newRow("one processor") << 10 << 1 << 1;
    QTest::newRow("two processors") << 10 << 2 << 1;
    QTest::newRow("three processors") << 10 << 3 << 2;
    QTest::newRow("sixteen processors") << 10 << 16 << 8;
    QTest::newRow("fewer files than processors") << 3 << 16 << 3;
    QTest::newRow("no files") << 0 << 8 << 0;
}

void TestLocalDecryption::slotCountFollowsTheProcessors()
{
    QFETCH(int, files);
    QFETCH(int, processors);
    QFETCH(int, slots);
    QCOMPARE(exportSlotCount(files, processors), slots);
}

void TestLocalDecryption::pathContainment_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("inside");
    QTest::newRow("same") << "/data/session"
                          << "/data/session" << true;
    QTest::newRow("below") << "/data/session/out"
                           << "/data/session" << true;
    QTest::newRow("trailing separator") << "/data/session/"
                                        << "/data/session" << true;
    QTest::newRow("sibling with the same prefix") << "/data/session2"
                                                  << "/data/session" << false;
    QTest::newRow("parent") << "/data"
                            << "/data/session" << false;
    QTest::newRow("everything is inside the root folder") << "/data"
                                                          << "/" << true;
#ifdef _WIN32
    QTest::newRow("letter case does not count") << "C:/Data/Session/out"
                                                << "c:\\data\\session" << true;
#else
    QTest::newRow("letter case counts") << "/data/Session/out"
                                        << "/data/session" << false;
#endif
}

void TestLocalDecryption::pathContainment()
{
    QFETCH(QString, path);
    QFETCH(QString, root);
    QFETCH(bool, inside);
    QCOMPARE(isSameOrInside(path, root), inside);
}

void TestLocalDecryption::statusLine_data()
{
    QTest::addColumn<bool>("zh");
    QTest::addColumn<double>("fraction"); // negative: no report yet
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("line");
    QTest::newRow("before the first report") << false << -1.0 << 0 << "Preparing export and authorization…";
    QTest::newRow("estimate") << false << 0.425 << 10 << "Decrypted 42.5% · Elapsed 10s · Estimated remaining 14s";
    QTest::newRow("too early to estimate")
        << false << 0.5 << 2 << "Decrypted 50.0% · Elapsed 2s · Estimating time remaining…";
    QTest::newRow("too little done") << false << 0.005 << 30
                                     << "Decrypted 0.5% · Elapsed 30s · Estimating time remaining…";
    QTest::newRow("chinese") << true << 0.425 << 10 << "已解密 42.5% · 已用 10s · 预计剩余 14s";
    QTest::newRow("chinese before the first report") << true << -1.0 << 0 << "正在准备导出、获取授权…";
}

void TestLocalDecryption::statusLine()
{
    QFETCH(bool, zh);
    QFETCH(double, fraction);
    QFETCH(int, seconds);
    QFETCH(QString, line);
    QCOMPARE(exportStatusLine(zh, fraction < 0 ? std::nullopt : std::optional(fraction), seconds), line);
}

QTEST_GUILESS_MAIN(TestLocalDecryption)
#include "test_local_decryption.moc"
