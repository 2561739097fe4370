#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>

#include <system_error>
#include <thread>
#include <vector>

namespace ondrel {

// A listing or sizing of a capture folder failed; carries the folder and the system's reason.
class FolderReadError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

struct ListedFile
{
    QString path; // folder joined with the name, as the caller spelled the folder
    QString name;
    qint64 sizeBytes = -1;     // -1 until read, and when the file has gone since the listing
    std::error_code sizeError; // why the size could not be read, other than the file having gone
    QByteArray entryName;      // the entry's own bytes where the system names files in bytes
};

// The regular files directly inside `folder` (links followed, no recursion), sorted by full path in code-unit
// order, without their sizes. Entries whose link target is missing are not regular files and are left out.
// Throws FolderReadError when the folder cannot be listed or an entry's type cannot be read.
std::vector<ListedFile> listRegularFiles(const QString &folder);

// Reads the current sizes of entries of `folder`'s listing. On some systems a size costs a few microseconds of system
// call, which for a folder of thousands of files outweighs the rest of a scan; so many files are sized on a few
// threads that start at construction, while the caller works on the names. The files must stay in place, and their
// sizes untouched, until wait() returns or the object is gone. Throws FolderReadError when the folder cannot be opened.
class SizeReading final
{
public:
    SizeReading(const QString &folder, std::vector<ListedFile *> files);
    ~SizeReading();
    SizeReading(const SizeReading &) = delete;
    SizeReading &operator=(const SizeReading &) = delete;

    // Returns once every size is read (or failed, see ListedFile::sizeError).
    void wait();

private:
    void sizeRange(std::size_t begin, std::size_t end);

    QString folder;
    std::vector<ListedFile *> files;
    int folderFd = -1;
    std::vector<std::thread> workers;
    bool done = false;
};

// Throws FolderReadError when reading the size of `file` failed.
void requireSize(const ListedFile &file);

// True when `folder` names an existing directory (links followed).
bool isExistingDirectory(const QString &folder);

// `folder` joined with `name` by one separator.
QString joinPath(const QString &folder, const QString &name);

} // namespace ondrel
