#include "capture/folder_listing.h"

#include <QFile>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace ondrel {

namespace {

namespace fs = std::filesystem;

fs::path toFsPath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    return fs::path(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
}

QString fromFsName(const fs::path &name)
{
    const std::string &native = name.native();
    return QFile::decodeName(QByteArray(native.data(), static_cast<qsizetype>(native.size())));
}

bool isMissing(const std::error_code &ec)
{
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels;
}

[[noreturn]] void fail(const QString &what, const QString &path, const std::error_code &ec)
{
    throw FolderReadError(what + QStringLiteral(" ") + path + QStringLiteral(": ") +
                          QString::fromLocal8Bit(ec.message()));
}

} // namespace

QString joinPath(const QString &folder, const QString &name)
{
    if (folder.isEmpty()) return name;
    if (folder.endsWith(QLatin1Char('/'))) return folder + name;
#ifdef _WIN32
    if (folder.endsWith(QLatin1Char('\\'))) return folder + name;
#endif
    return folder + QLatin1Char('/') + name;
}

bool isExistingDirectory(const QString &folder)
{
    if (folder.isEmpty()) return false;
    std::error_code ec;
    return fs::is_directory(toFsPath(folder), ec);
}

std::vector<ListedFile> listRegularFiles(const QString &folder)
{
    std::vector<ListedFile> files;
    std::error_code ec;
    fs::directory_iterator it(toFsPath(folder), ec);
    if (ec) fail(QStringLiteral("无法读取文件夹"), folder, ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // The entry's cached type answers without a stat unless it is a link, which is then followed.
        const bool regular = it->is_regular_file(ec);
        if (ec && !isMissing(ec)) fail(QStringLiteral("无法读取文件类型"), fromFsName(it->path()), ec);
        ec.clear();
        if (!regular) continue;
        const QString name = fromFsName(it->path().filename());
        files.push_back(ListedFile{joinPath(folder, name), name});
    }
    if (ec) fail(QStringLiteral("无法读取文件夹"), folder, ec);
    // QString's operator< compares UTF-16 code units, which is the order the file list is kept in.
    std::sort(files.begin(), files.end(), [](const ListedFile &a, const ListedFile &b) { return a.path < b.path; });
    return files;
}

qint64 fileSizeOf(const QString &path)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(toFsPath(path), ec);
    if (ec) fail(QStringLiteral("无法读取文件大小"), path, ec);
    return static_cast<qint64>(size);
}

} // namespace ondrel
