// make-capture --encrypted against a running service: every encrypted video opens, with the client's own reader and
// block decryptor and the content key the service hands out for preview, to exactly the committed clip.
#include "capture/scan.h"
#include "capture_encryption.h"
#include "core/errors.h"
#include "crypto.h"
#include "decrypt/batch_key.h"
#include "decrypt/encrypted_layout.h"
#include "decrypt/native_aes_gcm.h"
#include "decryption.h"
#include "seeds.h"
#include "service_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

using namespace ondrel::dev;
using namespace ondrel::dev::testing;

namespace {

QString program()
{
    return QString::fromUtf8(ONDREL_DEVSERVICE_PROGRAM);
}

QByteArray committedClip(int channel, qint64 segment)
{
    QFile file(QStringLiteral(ONDREL_CAPTURE_CLIPS_DIR "/ch%1_video_part%2.mp4").arg(channel).arg(segment));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

struct Run
{
    int exitCode = -1;
    QString firstLine;
    QString errors;
};

Run makeCapture(const QStringList &arguments)
{
    QProcess process;
    process.start(program(), QStringList{QStringLiteral("make-capture")} + arguments);
    Run run;
    // Generous: the sanitizer build starts slowly on a loaded machine.
    if (!process.waitForFinished(90000)) return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.firstLine = QString::fromUtf8(process.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Whole-file decryption the way the preview server reads an encrypted video: block by block, nonce from the IV.
QByteArray decryptFile(const QString &path, std::span<const std::uint8_t> contentKey, const ondrel::FileIv &iv)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    const auto layout = ondrel::EncryptedFileLayout::of(static_cast<std::uint64_t>(bytes.size()));
    if (!layout) return {};
    ondrel::NativeAesGcm cipher(contentKey);
    QByteArray plain;
    for (std::uint64_t index = 0; index < layout->blockCount; ++index) {
        const auto *start = reinterpret_cast<const std::uint8_t *>(bytes.constData()) + layout->blockOffset(index);
        const ondrel::GcmNonce nonce = ondrel::blockNonce(iv, static_cast<std::uint32_t>(index));
        try {
            const ondrel::SecretBytes block =
                cipher.decrypt(std::span(start, static_cast<std::size_t>(layout->blockBytes(index))), nonce);
            plain.append(reinterpret_cast<const char *>(block.data()), static_cast<qsizetype>(block.size()));
        } catch (const ondrel::AuthenticationError &) {
            return {}; // a wrong key or nonce; the caller names the file
        }
    }
    if (static_cast<std::uint64_t>(plain.size()) != layout->plaintextBytes) return {};
    return plain;
}

} // namespace

class TestEncryptedCapture final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decryptsToTheCommittedClips_data()
    {
        QTest::addColumn<QString>("kit");
        QTest::addColumn<QString>("serial"); // given with --serial; empty: the default of the kit
        QTest::addColumn<QString>("device"); // as registered
        QTest::addColumn<int>("channels");
        QTest::newRow("quad, default serial")
            << QStringLiteral("quad") << QString() << QStringLiteral("VSE4A0001") << 4;
        QTest::newRow("stereo, default serial")
            << QStringLiteral("stereo") << QString() << QStringLiteral("ST2A0001") << 2;
        // The preview route unwraps with the key of the registered spelling; the capture must be wrapped for it.
        QTest::newRow("stereo, serial in lower case")
            << QStringLiteral("stereo") << QStringLiteral("st2a0001") << QStringLiteral("ST2A0001") << 2;
    }

    void decryptsToTheCommittedClips()
    {
        QFETCH(QString, kit);
        QFETCH(QString, serial);
        QFETCH(QString, device);
        QFETCH(int, channels);
        RunningService s;
        QTemporaryDir parent;
        QStringList arguments{parent.path(),
                              QStringLiteral("--kit"),
                              kit,
                              QStringLiteral("--encrypted"),
                              QStringLiteral("--service"),
                              q(s.origin()) + QLatin1String(DevService::basePath)};
        if (!serial.isEmpty()) arguments << QStringLiteral("--serial") << serial;
        const Run run = makeCapture(arguments);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        const QString folder = run.firstLine;
        QCOMPARE(QFileInfo(folder).absolutePath(), QDir(parent.path()).absolutePath());

        // Exactly the channels of the kit, two segments each, every one listed in batch.key and present.
        const ondrel::Batch batch = ondrel::_readBatch(QDir(folder).filePath(QStringLiteral("batch.key")));
        QSet<QString> expected;
        for (int channel = 0; channel < channels; ++channel)
            for (int segment = 1; segment <= 2; ++segment)
                expected.insert(QStringLiteral("ch%1_video_part%2.enc").arg(channel).arg(segment));
        QSet<QString> listed;
        for (const auto &[name, iv] : batch.ivs())
            listed.insert(name);
        QCOMPARE(listed, expected);
        const QStringList onDisk = QDir(folder).entryList({QStringLiteral("*.enc")}, QDir::Files);
        QCOMPARE(QSet<QString>(onDisk.cbegin(), onDisk.cend()), expected);

        // The content key as the preview client gets it, and as the service's own unwrap gives it.
        const HttpResult reply =
            s.signedIn("collector")
                .post("/api/customer-decryption/app-preview-key",
                      Json{{"sn", device.toStdString()}, {"envelope_base64", batch.envelopeBase64().toStdString()}});
        QVERIFY2(reply.status == 200, reply.body.c_str());
        const std::string contentKey = base64Decode(reply.json()["key_base64"].get<std::string>());
        QCOMPARE(contentKey.size(), std::size_t(16));
        QVERIFY(contentKey == s.service().decryption().unwrap(device.toStdString(), batch.wrappedKey.toStdString()));
        const std::span keySpan(reinterpret_cast<const std::uint8_t *>(contentKey.data()), contentKey.size());

        for (const auto &[name, iv] : batch.ivs()) {
            const auto segment = ondrel::videoSegmentOf(name);
            QVERIFY2(segment, qPrintable(name));
            const QByteArray clip = committedClip(segment->channel, segment->segment);
            QVERIFY2(clip.mid(4, 4) == "ftyp", "the committed clip is not an MP4 file");
            QVERIFY2(decryptFile(QDir(folder).filePath(name), keySpan, iv) == clip, qPrintable(name));
        }

        // The plain files as the client's scan sees them: serial, the clips' length, the key file recognised.
        const ondrel::FolderScan scan = ondrel::scanSessionFolder(folder);
        QCOMPARE(scan.serial.value_or(QString()).toUpper(), device);
        QCOMPARE(scan.durationSec.value_or(0), qint64(8));
        QStringList required{QStringLiteral("imu"), QStringLiteral("audio"), QStringLiteral("calibration"),
                             QStringLiteral("meta")};
        for (int channel = 0; channel < channels; ++channel)
            required << QStringLiteral("video_ch%1").arg(channel) << QStringLiteral("video_ch%1_pts").arg(channel);
        QCOMPARE(ondrel::missingFor(scan, required), QStringList());
        if (kit == QLatin1String("quad")) {
            QCOMPARE(ondrel::missingFor(scan, std::nullopt, kit), QStringList());
            const Json seed = defaultSeed();
            for (const Json &entry : seed["devices"]) {
                if (entry["serial_number"] != device.toStdString() || !entry.contains("data_format")) continue;
                const ondrel::FolderScan templated = ondrel::scanSessionFolder(folder, entry["data_format"]);
                QCOMPARE(ondrel::templateProblems(templated.files, entry["data_format"]), QStringList());
            }
        }
    }

    // The sample clips are one block each; longer videos must cross block boundaries the same way.
    void blocksOpenWithTheClientsDecryptor_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("one byte") << qsizetype(1);
        QTest::newRow("one full block") << qsizetype(1048576);
        QTest::newRow("one byte into the second block") << qsizetype(1048577);
        QTest::newRow("three blocks") << qsizetype(2 * 1048576 + 5);
    }

    void blocksOpenWithTheClientsDecryptor()
    {
        QFETCH(qsizetype, size);
        const std::string plain = patternBytes(static_cast<std::size_t>(size), 7);
        const QByteArray contentKey = newContentKey();
        const QByteArray iv = newFileIv({});
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ch0_video_part1.enc"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(encryptBlocks(QByteArrayView(plain.data(), size), contentKey, iv));
        file.close();

        ondrel::FileIv fileIv{};
        std::copy_n(reinterpret_cast<const std::uint8_t *>(iv.constData()), fileIv.size(), fileIv.begin());
        const std::span keySpan(reinterpret_cast<const std::uint8_t *>(contentKey.constData()),
                                static_cast<std::size_t>(contentKey.size()));
        QVERIFY(decryptFile(path, keySpan, fileIv) == QByteArray::fromStdString(plain));
    }

    void publicKeyRoute_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("keyOf"); // the serial whose key must come back
        QTest::newRow("registered") << QStringLiteral("VSE4A0001") << 200 << QStringLiteral("VSE4A0001");
        QTest::newRow("registered, other case") << QStringLiteral("vse4a0001") << 200 << QStringLiteral("VSE4A0001");
        QTest::newRow("not registered") << QStringLiteral("NEW0001") << 200 << QStringLiteral("NEW0001");
        QTest::newRow("not letters and digits") << QStringLiteral("NEW-0001") << 422 << QString();
    }

    void publicKeyRoute()
    {
        QFETCH(QString, asked);
        QFETCH(int, status);
        QFETCH(QString, keyOf);
        RunningService s;
        const HttpResult reply = s.client().get("/_dev/devices/" + asked.toStdString() + "/public-key");
        QCOMPARE(reply.status, status);
        if (status != 200) return;
        QVERIFY(q(reply.header("content-type")).startsWith(QLatin1String("text/plain")));
        QCOMPARE(q(reply.body), q(s.service().decryption().publicKeyPem(keyOf.toStdString())));
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments"); // after DIR; "SERVICE" is replaced by a live address
        QTest::addColumn<int>("exitCode");
        const QString kit = QStringLiteral("--kit");
        const QString stereo = QStringLiteral("stereo");
        const QString encrypted = QStringLiteral("--encrypted");
        const QString service = QStringLiteral("--service");
        QTest::newRow("encrypted without a service") << QStringList{kit, stereo, encrypted} << 2;
        QTest::newRow("service without encrypted") << QStringList{kit, stereo, service, QStringLiteral("SERVICE")} << 2;
        QTest::newRow("encrypted with a size") << QStringList{kit,
                                                              stereo,
                                                              encrypted,
                                                              service,
                                                              QStringLiteral("SERVICE"),
                                                              QStringLiteral("--size"),
                                                              QStringLiteral("100")}
                                               << 2;
        QTest::newRow("service not on this machine")
            << QStringList{kit, stereo, encrypted, service, QStringLiteral("http://192.0.2.1:8080/ondrel")} << 1;
        QTest::newRow("https") << QStringList{kit, stereo, encrypted, service, QStringLiteral("https://127.0.0.1:1/x")}
                               << 1;
        QTest::newRow("wrong base path") << QStringList{kit, stereo, encrypted, service,
                                                        QStringLiteral("SERVICE/elsewhere")}
                                         << 1;
        QTest::newRow("nobody listening")
            << QStringList{kit, stereo, encrypted, service, QStringLiteral("STOPPED")} << 1;
    }

    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        RunningService s;
        QString stopped;
        {
            RunningService gone;
            stopped = q(gone.origin()) + QLatin1String(DevService::basePath);
        }
        arguments.replaceInStrings(QStringLiteral("SERVICE"), q(s.origin()) + QLatin1String(DevService::basePath));
        arguments.replaceInStrings(QStringLiteral("STOPPED"), stopped);
        QTemporaryDir parent;
        const QString captures = parent.filePath(QStringLiteral("captures"));
        const Run run = makeCapture(QStringList{captures} + arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY(run.firstLine.isEmpty());
        // The key is asked for before any folder is made.
        QVERIFY(!QFileInfo::exists(captures));
    }
};

QTEST_GUILESS_MAIN(TestEncryptedCapture)
#include "test_encrypted_capture.moc"
