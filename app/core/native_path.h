#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <QDir>
#endif

namespace ondrel {

#ifdef _WIN32
// A path for the wide Win32 and C runtime calls: backslashes, and from 248 characters on (the folder limit under
// MAX_PATH) the extended form \\?\C:\... or \\?\UNC\server\..., which Windows takes at any length whatever its
// long-path setting. That form is used as it stands, so the path is cleaned of "." and ".." first.
inline std::wstring toWin32Path(const QString &path)
{
    constexpr qsizetype longFrom = 248;
    QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    if (native.size() >= longFrom && !native.startsWith(QLatin1String("\\\\?\\"))) {
        if (native.startsWith(QLatin1String("\\\\")))
            native = QLatin1String("\\\\?\\UNC\\") + native.mid(2);
        else if (native.size() > 2 && native.at(1) == QLatin1Char(':') && native.at(2) == QLatin1Char('\\'))
            native = QLatin1String("\\\\?\\") + native;
    }
    return native.toStdWString();
}
#endif

// A path as the file system names it: UTF-16 on Windows, the locale's bytes (QFile::encodeName) elsewhere, so that
// names Qt cannot decode still reach the right file.
inline std::filesystem::path toFsPath(const QString &path)
{
#ifdef _WIN32
    return std::filesystem::path(toWin32Path(path));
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
