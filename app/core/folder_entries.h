#pragma once

#include <QString>

#include <system_error>
#include <vector>

namespace ondrel {

// One entry of a folder. `regular` is the type of the entry itself, or of a link's target when links are followed
// (false for a link whose target is missing).
struct FolderEntry
{
    QString name;
    bool regular = false;
};

enum class Links { follow, asThemselves };

// The entries directly inside `folder` ("." and ".." left out), in the order the system gives them. Sets `ec` and
// returns what was read so far when the folder cannot be listed or an entry's type cannot be read. Windows lists with
// FindFirstFileExW, which takes paths of any length (the \\?\ form); std::filesystem's iterator of this compiler's
// library loses its way on those.
std::vector<FolderEntry> listFolderEntries(const QString &folder, Links links, std::error_code &ec);

} // namespace ondrel
