#include "capture/folder_listing.h"

#include "core/folder_entries.h"
#include "core/native_path.h"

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
#include <unistd.h>
#endif

namespace ondrel {

namespace {

namespace fs = std::filesystem;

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

#ifdef _WIN32

void listInto(std::vector<ListedFile> &files, const QString &folder)
{
    std::error_code ec;
    const std::vector<FolderEntry> entries = listFolderEntries(folder, Links::follow, ec);
    if (ec) fail(QStringLiteral("无法读取文件夹"), folder, ec);
    for (const FolderEntry &entry : entries)
        if (entry.regular) files.push_back(ListedFile{joinPath(folder, entry.name), entry.name, -1, {}, QByteArray()});
}

#else

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// Straight POSIX: the entry type comes with the listing, and a stat relative to the open folder gives a link's
// target type without walking the folder's path again for each file.
void listInto(std::vector<ListedFile> &files, const QString &folder)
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
        QByteArray entryName(entry->d_name);
        const QString name = QFile::decodeName(entryName);
        qint64 size = -1;
        if (type != DT_REG) {
            struct stat info
            {
            };
            if (::fstatat(folderFd, entry->d_name, &info, 0) != 0) {
                const std::error_code ec = lastError();
                if (isMissing(ec)) continue;
                fail(QStringLiteral("无法读取文件类型"), joinPath(folder, name), ec);
            }
            if (!S_ISREG(info.st_mode)) continue;
            size = static_cast<qint64>(info.st_size); // known anyway; spares a second look when sizes are asked
        }
        files.push_back(ListedFile{joinPath(folder, name), name, size, {}, std::move(entryName)});
    }
}

#endif

} // namespace

SizeReading::SizeReading(const QString &folder_, std::vector<ListedFile *> files_)
    : folder(folder_), files(std::move(files_))
{
#ifndef _WIN32
    if (files.empty()) return;
    folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) fail(QStringLiteral("无法读取文件夹"), folder, lastError());

    // A thread costs about as much as a few dozen sizes: only large folders are split, and into few parts.
    constexpr std::size_t filesPerThread = 1024;
    constexpr std::size_t maxThreads = 4;
    const std::size_t hardware = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t parts = std::min({maxThreads, hardware, files.size() / filesPerThread});
    if (parts < 2) return; // sized in wait()
    std::size_t begin = 0;
    for (std::size_t part = 0; part < parts; ++part) {
        const std::size_t end = files.size() * (part + 1) / parts;
        try {
            workers.emplace_back(&SizeReading::sizeRange, this, begin, end);
        } catch (const std::system_error &) {
            sizeRange(begin, end); // no thread to be had: size this part here
        }
        begin = end;
    }
#endif
}

SizeReading::~SizeReading()
{
    for (std::thread &worker : workers)
        worker.join();
#ifndef _WIN32
    if (folderFd >= 0) ::close(folderFd);
#endif
}

void SizeReading::wait()
{
    if (done) return;
    done = true;
    if (workers.empty()) {
        sizeRange(0, files.size());
        return;
    }
    for (std::thread &worker : workers)
        worker.join();
    workers.clear();
}

#ifdef _WIN32

void SizeReading::sizeRange(std::size_t begin, std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i) {
        ListedFile &file = *files[i];
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(toFsPath(file.path), ec);
        if (!ec)
            file.sizeBytes = static_cast<qint64>(size);
        else if (!isMissing(ec))
            file.sizeError = ec;
    }
}

#else

void SizeReading::sizeRange(std::size_t begin, std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i) {
        ListedFile &file = *files[i];
        if (file.sizeBytes >= 0) continue; // the listing had to look at a link's target anyway
        struct stat info
        {
        };
        if (::fstatat(folderFd, file.entryName.constData(), &info, 0) != 0) {
            const std::error_code ec = lastError();
            if (!isMissing(ec)) file.sizeError = ec;
            continue;
        }
        // Replaced by a folder or the like since the listing: as good as gone.
        if (S_ISREG(info.st_mode)) file.sizeBytes = static_cast<qint64>(info.st_size);
    }
}

#endif

void requireSize(const ListedFile &file)
{
    if (file.sizeError) fail(QStringLiteral("无法读取文件大小"), file.path, file.sizeError);
}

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
    listInto(files, folder);
    // Every path is the same folder plus one separator plus the name, so the names give the order of the full paths;
    // QString's operator< compares UTF-16 code units.
    std::sort(files.begin(), files.end(), [](const ListedFile &a, const ListedFile &b) { return a.name < b.name; });
    return files;
}

} // namespace ondrel
