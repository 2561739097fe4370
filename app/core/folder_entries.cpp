/*
 * Lists a folder's direct entries in the order the system gives them, each flagged as a regular
 * file or not. Windows uses the Win32 find calls, other systems std::filesystem. A listing failure
 * is reported through ec along with the entries read so far, so a caller must check ec before
 * taking the list as complete.
 */
#include "core/folder_entries.h"

#include "core/native_path.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>

#include <memory>
#endif

namespace ondrel {

namespace fs = std::filesystem;

#ifdef _WIN32

std::vector<FolderEntry> listFolderEntries(const QString &folder, Links links, std::error_code &ec)
{
    ec.clear();
    std::vector<FolderEntry> entries;
    const QString separator = folder.endsWith(u'/') || folder.endsWith(u'\\') ? QString() : QStringLiteral("/");
    const std::wstring pattern = toWin32Path(folder + separator + u'*');
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return entries;
    }
    const std::unique_ptr<void, decltype(&FindClose)> closing(search, &FindClose);
    do {
        const QString name = QString::fromWCharArray(found.cFileName);
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        bool regular = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        if (links == Links::follow && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            std::error_code typeError;
            const fs::file_status target = fs::status(toFsPath(folder + separator + name), typeError);
            // A link whose target is gone stays in the list as not regular; other errors end the
            // listing.
            if (typeError && target.type() != fs::file_type::not_found) {
                ec = typeError;
                return entries;
            }
            regular = fs::is_regular_file(target);
        }
        entries.push_back(FolderEntry{name, regular});
    } while (FindNextFileW(search, &found));
    // FindNextFileW returns false both at the end and on failure; only the last error tells them
    // apart.
    if (GetLastError() != ERROR_NO_MORE_FILES)
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return entries;
}

#else

std::vector<FolderEntry> listFolderEntries(const QString &folder, Links links, std::error_code &ec)
{
    ec.clear();
    std::vector<FolderEntry> entries;
    fs::directory_iterator it(toFsPath(folder), ec);
    // A failed open or increment sets ec, which ends the loop before the iterator is used again.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = links == Links::follow ? it->status(ec) : it->symlink_status(ec);
        if (ec && status.type() == fs::file_type::not_found) ec.clear(); // a link whose target is gone
        if (ec) break;
        entries.push_back(FolderEntry{fileNameOf(it->path()), fs::is_regular_file(status)});
    }
    return entries;
}

#endif

} // namespace ondrel
