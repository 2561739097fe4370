// Single-thread throughput of the block decryptor (NativeAesGcm::decryptInto over 1 MiB blocks, one reused output
// buffer) against `openssl speed` of AES-128-GCM at the same block size, run as a child process in the same run.
#include "decrypt/encrypted_layout.h"
#include "decrypt/native_aes_gcm.h"
#include "decrypt_bench_support.h"
#include "support/encrypted_capture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cstring>
#include <optional>

using namespace ondrel;
using namespace ondrel::bench;

namespace {

const char *const usage = "bench_block_decrypt [--blocks N] [--rounds N] [--seconds N]\n"
                          "  --blocks   1 MiB blocks decrypted per round (default 256)\n"
                          "  --rounds   timed rounds after one warm-up, at least (default 5), median reported\n"
                          "  --seconds  duration of each openssl speed run, and at least of the rounds (default 3)";

struct SpeedRun
{
    QString command;
    std::optional<double> mbPerSecond; // nothing when the output had no figure
};

// `openssl speed` prints its figure in 1000s of bytes per second on a line of its own: "AES-128-GCM  3732231.51k".
SpeedRun opensslSpeed(const QString &openssl, const QStringList &modeOptions, long long seconds)
{
    // -elapsed: wall time, as measured here; without it openssl divides by its user CPU time, which a busy machine
    // does not stretch.
    const QStringList arguments =
        QStringList{QStringLiteral("speed"), QStringLiteral("-elapsed")} + modeOptions +
        QStringList{QStringLiteral("-evp"),           QStringLiteral("aes-128-gcm"), QStringLiteral("-bytes"),
                    QString::number(plainBlockBytes), QStringLiteral("-seconds"),    QString::number(seconds)};
    SpeedRun run;
    run.command = QStringLiteral("openssl ") + arguments.join(u' ');
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(openssl, arguments);
    if (!process.waitForFinished(int(seconds * 1000 + 120'000)) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return run;
    static const QRegularExpression figure(QStringLiteral("^AES-128-GCM\\s+([0-9.]+)k\\s*$"),
                                           QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = figure.match(QString::fromLocal8Bit(process.readAll()));
    if (match.hasMatch()) run.mbPerSecond = match.captured(1).toDouble() * 1000 / 1e6;
    return run;
}

// Decrypts every block once; MB/s of plaintext.
double decryptAll(NativeAesGcm &cipher, const QByteArray &encrypted, const FileIv &iv, SecretBytes &plaintext)
{
    const auto blocks = std::uint32_t(std::uint64_t(encrypted.size()) / fullBlockBytes);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t index = 0; index < blocks; ++index) {
        const GcmNonce nonce = blockNonce(iv, index);
        cipher.decryptInto(bytesOf(encrypted).subspan(index * fullBlockBytes, fullBlockBytes), nonce, plaintext);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(blocks) * double(plainBlockBytes) / seconds / 1e6;
}

void printSpeed(const SpeedRun &run, double ours)
{
    if (run.mbPerSecond)
        std::printf("  %-80s %8.0f MB/s   ours/this %.2fx\n", qPrintable(run.command), *run.mbPerSecond,
                    ours / *run.mbPerSecond);
    else
        std::printf("  %-80s no figure in its output\n", qPrintable(run.command));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"blocks", 256}, {"rounds", 5}, {"seconds", 3}}, {}, usage);
    const long long blocks = std::max(1LL, arguments["blocks"]);
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    const long long seconds = std::max(1LL, arguments["seconds"]);
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        std::fprintf(stderr, "bench_block_decrypt: openssl not found\n");
        return 2;
    }

    try {
        const QByteArray key = testing::randomContentKey();
        const QByteArray ivBytes = testing::randomIv();
        FileIv iv{};
        std::memcpy(iv.data(), ivBytes.constData(), iv.size());
        const QByteArray plain = testing::fillerBytes(qsizetype(blocks * qsizetype(plainBlockBytes)), 7);
        const QByteArray encrypted = testing::encryptBlocks(plain, key, ivBytes);

        const QByteArray loadBefore = loadAverage();
        NativeAesGcm cipher(bytesOf(key));
        SecretBytes plaintext;
        // The warm-up round also shows that the figures are of real decryption: the last block must come back.
        decryptAll(cipher, encrypted, iv, plaintext);
        if (plaintext.size() != plainBlockBytes ||
            std::memcmp(plaintext.data(), plain.constData() + (blocks - 1) * qsizetype(plainBlockBytes),
                        plainBlockBytes) != 0)
            throw std::runtime_error("the decryptor returned the wrong plaintext");
        std::vector<double> rates;
        // Rounds go on for as long as one openssl run, so that both sides sample the machine for a similar time.
        const auto start = std::chrono::steady_clock::now();
        while (int(rates.size()) < rounds || std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds))
            rates.push_back(decryptAll(cipher, encrypted, iv, plaintext));
        const double ours = median(rates);

        // OpenSSL 3.0 times decryption with -decrypt for EVP ciphers; -aead adds a fresh nonce, 13 bytes of AAD
        // and a (failing) tag check per block, the same calls per block that the decryptor makes.
        const SpeedRun encrypt = opensslSpeed(openssl, {}, seconds);
        const SpeedRun decrypt = opensslSpeed(openssl, {QStringLiteral("-decrypt")}, seconds);
        const SpeedRun decryptAead =
            opensslSpeed(openssl, {QStringLiteral("-decrypt"), QStringLiteral("-aead")}, seconds);

        std::printf("bench_block_decrypt: %lld blocks of 1 MiB per round, %d round(s) after a warm-up, single thread, "
                    "nproc %d, load average %s before, %s after\n",
                    blocks, int(rates.size()), QThread::idealThreadCount(), loadBefore.constData(),
                    loadAverage().constData());
        std::printf("  %-80s %8.0f MB/s   (median; min %.0f, max %.0f)\n", "NativeAesGcm::decryptInto", ours,
                    *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()));
        printSpeed(encrypt, ours);
        printSpeed(decrypt, ours);
        printSpeed(decryptAead, ours);

        // The anchor is decryption, the direction measured here; encryption only when -decrypt gave no figure.
        const SpeedRun &anchor = decrypt.mbPerSecond ? decrypt : encrypt;
        if (!anchor.mbPerSecond) throw std::runtime_error("no openssl figure to compare with");
        std::printf("  anchor: %s (%s)\n", qPrintable(anchor.command),
                    decrypt.mbPerSecond ? "decryption, as measured here" : "-decrypt gave no figure; encryption");
        std::printf("  decryptInto / anchor throughput: %.2fx (target at least 0.90x)\n", ours / *anchor.mbPerSecond);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_block_decrypt: %s\n", e.what());
        return 1;
    }
    return 0;
}
