/*
 * Notes an encrypted file's length and modification time on construction and compares both with
 * the opened file before a block is read. A read then goes from block offset to length check, fill
 * loop and in-place decryption, so one buffer carries ciphertext in and plaintext out. Each
 * readBlock call opens its own QFile and changes no member, so no read position is kept between
 * calls.
 */
#include "preview/preview_file.h"

#include "core/errors.h"
#include "decrypt/native_aes_gcm.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace ondrel {

namespace {

QString sourceChanged()
{
    return QStringLiteral("预览时源文件发生变化");
}

} // namespace

PreviewFile::PreviewFile(QString path, const FileIv &fileIv) : file(std::move(path)), iv(fileIv)
{
    const QFileInfo info(file);
    if (!info.exists()) throw FileSystemError(file + QStringLiteral(": not found"));
    recordedLength = static_cast<std::uint64_t>(info.size());
    recordedModified = info.fileTime(QFileDevice::FileModificationTime);
    const auto layout = EncryptedFileLayout::of(recordedLength);
    if (!layout) throw FormatError(QStringLiteral("加密视频长度无效"));
    plaintextLength = layout->plaintextBytes;
}

SecretBytes PreviewFile::readBlock(std::uint32_t index, NativeAesGcm &cipher) const
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Source unavailable"));
    // Checked on the open file, so the bytes read are those of the file checked.
    if (static_cast<std::uint64_t>(source.size()) != recordedLength ||
        source.fileTime(QFileDevice::FileModificationTime) != recordedModified)
        throw FormatError(sourceChanged());
    const std::uint64_t position = EncryptedFileLayout::blockOffset(index);
    // A position at or past the end gives 0, which also keeps the unsigned subtraction from
    // wrapping. The last block may be shorter than a full one.
    const std::uint64_t wanted = position < recordedLength ? std::min(recordedLength - position, fullBlockBytes) : 0;
    // The tag and at least one byte of ciphertext must be there.
    if (wanted < gcmTagBytes + 1) throw FormatError(QStringLiteral("加密视频已截断"));
    if (!source.seek(static_cast<qint64>(position))) throw FileSystemError(QStringLiteral("Source unavailable"));

    SecretBytes block = SecretBytes::forOverwrite(static_cast<std::size_t>(wanted));
    qint64 got = 0;
    // read() may return less than asked for; 0 means the end, which the check after the loop turns
    // into an error.
    while (got < static_cast<qint64>(wanted)) {
        const qint64 n = source.read(reinterpret_cast<char *>(block.data()) + got, static_cast<qint64>(wanted) - got);
        if (n < 0) throw FileSystemError(QStringLiteral("Source unavailable"));
        if (n == 0) break;
        got += n;
    }
    if (got != static_cast<qint64>(wanted)) throw FormatError(QStringLiteral("加密视频已截断"));

    const GcmNonce nonce = blockNonce(iv, index);
    // On failure decryptInPlace wipes what it wrote and the buffer's own destructor wipes the rest.
    const std::size_t plaintextBytes = cipher.decryptInPlace(block.span(), nonce);
    block.resize(plaintextBytes);
    return block;
}

} // namespace ondrel
