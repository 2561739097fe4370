#include "decrypt/decrypt_file.h"

#include "core/errors.h"
#include "decrypt/local_decryption.h"
#include "decrypt/native_aes_gcm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace ondrel {

namespace {

constexpr qint64 plainChunkBytes = 65536;

QString describeFile(const QFile &file)
{
    return QDir::toNativeSeparators(file.fileName()) + QStringLiteral(": ") + file.errorString();
}

// Reads up to `size` bytes, as many as the file still has; short only at its end.
qint64 readFully(QFile &file, std::uint8_t *data, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const qint64 n = file.read(reinterpret_cast<char *>(data) + got, size - got);
        if (n < 0) throw FileSystemError(describeFile(file));
        if (n == 0) break;
        got += n;
    }
    return got;
}

void writeAll(QFile &file, const std::uint8_t *data, qint64 size)
{
    if (file.write(reinterpret_cast<const char *>(data), size) != size) throw FileSystemError(describeFile(file));
}

void copyPlain(QFile &source, QFile &output, const std::function<void(qint64)> &reportBytes,
               const std::stop_token &stop)
{
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(plainChunkBytes));
    for (;;) {
        if (stop.stop_requested()) throw ExportStopped();
        const qint64 n = readFully(source, chunk.data(), plainChunkBytes);
        if (n == 0) return;
        writeAll(output, chunk.data(), n);
        reportBytes(n);
    }
}

void decryptBlocks(QFile &source, QFile &output, const ExportItem &item, const SecretBytes &contentKey,
                   const std::function<void(qint64)> &reportBytes, const std::stop_token &stop)
{
    const auto layout = EncryptedFileLayout::of(static_cast<std::uint64_t>(source.size()));
    if (!layout) throw FormatError(QStringLiteral("加密文件长度无效：") + item.relativePath);
    NativeAesGcm cipher(contentKey.span());
    // One buffer: each block is read, decrypted in place and written from it, then wiped.
    SecretBytes block(static_cast<std::size_t>(std::min<std::uint64_t>(fullBlockBytes, layout->fileBytes)));
    for (std::uint64_t index = 0; index < layout->blockCount; ++index) {
        if (stop.stop_requested()) throw ExportStopped();
        const auto wanted = static_cast<qint64>(layout->blockBytes(index));
        if (readFully(source, block.data(), wanted) != wanted)
            throw FormatError(QStringLiteral("文件已截断：") + item.relativePath);
        const GcmNonce nonce = blockNonce(*item.iv, static_cast<std::uint32_t>(index));
        std::size_t plaintextBytes = 0;
        try {
            plaintextBytes = cipher.decryptInPlace({block.data(), static_cast<std::size_t>(wanted)}, nonce);
        } catch (const OndrelError &) {
            throw FormatError(QStringLiteral("文件认证失败，数据损坏或密钥不匹配：") + item.relativePath);
        }
        try {
            writeAll(output, block.data(), static_cast<qint64>(plaintextBytes));
        } catch (...) {
            block.wipe();
            throw;
        }
        wipeMemory(block.data(), plaintextBytes);
        reportBytes(wanted);
    }
    std::uint8_t extra = 0;
    if (readFully(source, &extra, 1) != 0)
        throw FormatError(QStringLiteral("解密时源文件发生变化：") + item.relativePath);
}

} // namespace

void exportOneFile(const ExportItem &item, const QString &outputRoot, const SecretBytes &contentKey,
                   const std::function<void(qint64)> &reportBytes, std::stop_token stop)
{
    const QString outputPath = outputRoot + u'/' + item.outputName;
    if (!QDir().mkpath(QFileInfo(outputPath).path()))
        throw FileSystemError(QStringLiteral("cannot create the folder ") +
                              QDir::toNativeSeparators(QFileInfo(outputPath).path()));
    QFile source(item.sourcePath);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) throw FileSystemError(describeFile(source));
    QFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw FileSystemError(describeFile(output));
    if (item.iv)
        decryptBlocks(source, output, item, contentKey, reportBytes, stop);
    else
        copyPlain(source, output, reportBytes, stop);
    if (!output.flush()) throw FileSystemError(describeFile(output));
    output.close();
    if (output.error() != QFileDevice::NoError) throw FileSystemError(describeFile(output));
}

} // namespace ondrel
