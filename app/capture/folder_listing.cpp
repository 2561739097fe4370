#include "capture/folder_listing.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace ondrel {

namespace {

namespace fs = std::filesystem;

fs::path toFsPath(const QString &path)
{
#ifdef _WIN32
    return fs::path(path.toStdWString());
#else
    const QByteArray encoded = QFile::encodeName(path);
    return fs::path(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
#endif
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

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

#ifdef _WIN32

void listInto(std::vector<ListedFile> &files, const QString &folder, ListingSizes sizes)
{
    std::error_code ec;
    fs::directory_iterator it(toFsPath(folder), ec);
    if (ec) fail(QStringLiteral("无法读取文件夹"), folder, ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const QString name = QString::fromStdWString(it->path().filename().wstring());
        const bool regular = it->is_regular_file(ec);
        if (ec && !isMissing(ec)) fail(QStringLiteral("无法读取文件类型"), joinPath(folder, name), ec);
        ec.clear();
        if (!regular) continue;
        ListedFile file{joinPath(folder, name), name, -1};
        if (sizes == ListingSizes::Read) file.sizeBytes = fileSizeOf(file.path);
        files.push_back(std::move(file));
    }
    if (ec) fail(QStringLiteral("无法读取文件夹"), folder, ec);
}

#else

// Straight POSIX: the entry type comes with the listing, and a stat relative to the open folder gives a link's
// target type and every size without walking the folder's path again for each file.
void listInto(std::vector<ListedFile> &files, const QString &folder, ListingSizes sizes)
{
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(QFile::encodeName(folder).constData()), &::closedir);
    if (!dir) fail(QStringLiteral("无法读取文件夹"), folder, lastError());
    const int folderFd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) fail(QStringLiteral("无法读取文件夹"), folder, lastError());
            break;
        }
        const unsigned char type = entry->d_type;
        if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
        const QString name = QFile::decodeName(entry->d_name);
        qint64 size = -1;
        if (type != DT_REG || sizes == ListingSizes::Read) {
            struct stat info
            {
            };
            if (::fstatat(folderFd, entry->d_name, &info, 0) != 0) {
                const std::error_code ec = lastError();
                if (isMissing(ec)) continue;
                fail(QStringLiteral("无法读取文件类型"), joinPath(folder, name), ec);
            }
            if (!S_ISREG(info.st_mode)) continue;
            if (sizes == ListingSizes::Read) size = static_cast<qint64>(info.st_size);
        }
        files.push_back(ListedFile{joinPath(folder, name), name, size});
    }
}

#endif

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

std::vector<ListedFile> listRegularFiles(const QString &folder, ListingSizes sizes)
{
    std::vector<ListedFile> files;
    listInto(files, folder, sizes);
    // Every path is the same folder plus one separator plus the name, so the names give the order of the full paths;
    // QString's operator< compares UTF-16 code units.
    std::sort(files.begin(), files.end(), [](const ListedFile &a, const ListedFile &b) { return a.name < b.name; });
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
