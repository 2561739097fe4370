#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <filesystem>
#include <string>

namespace ondrel {

// A path as the file system names it: UTF-16 on Windows, the locale's bytes (QFile::encodeName) elsewhere, so that
// names Qt cannot decode still reach the right file.
inline std::filesystem::path toFsPath(const QString &path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    const QByteArray encoded = QFile::encodeName(path);
    return std::filesystem::path(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
#endif
}

// The last part of such a path, back as text.
inline QString fileNameOf(const std::filesystem::path &entry)
{
#ifdef _WIN32
    return QString::fromStdWString(entry.filename().wstring());
#else
    const std::string name = entry.filename().native();
    return QFile::decodeName(QByteArray(name.data(), static_cast<qsizetype>(name.size())));
#endif
}

} // namespace ondrel
