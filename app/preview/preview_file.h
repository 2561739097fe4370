#pragma once

#include "core/secret_bytes.h"
#include "decrypt/encrypted_layout.h"

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace ondrel {

class NativeAesGcm;

// One encrypted video as it was when the preview opened; every read checks it has not changed since.
class PreviewFile final
{
public:
    // Records the file's length and modification time now. FormatError "加密视频长度无效" when the length is not one
    // the format allows, FileSystemError when the file cannot be looked at.
    PreviewFile(QString path, const FileIv &iv);

    // Plaintext of block `index`. FormatError "预览时源文件发生变化" when the file's length or time changed,
    // FormatError "加密视频已截断" on a short read, FileSystemError when it cannot be opened or read,
    // AuthenticationError on a wrong tag; the cipher's other failures pass through.
    SecretBytes readBlock(std::uint32_t index, NativeAesGcm &cipher) const;

    const QString &path() const noexcept { return file; }
    // The size of the video served.
    std::uint64_t length() const noexcept { return plaintextLength; }
    std::uint32_t lastBlock() const noexcept
    {
        return static_cast<std::uint32_t>((plaintextLength - 1) / plainBlockBytes);
    }

private:
    QString file;
    FileIv iv;
    std::uint64_t recordedLength = 0;
    QDateTime recordedModified;
    std::uint64_t plaintextLength = 0;
};

} // namespace ondrel
