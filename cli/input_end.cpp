#include "input_end.h"

#ifdef _WIN32
#include <windows.h>

#include <QTimer>
#include <vector>
#else
#include <QSocketNotifier>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ondrel::cli {

#ifdef _WIN32

bool standardInputIsOpen()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    return input != nullptr && input != INVALID_HANDLE_VALUE && GetFileType(input) != FILE_TYPE_UNKNOWN;
}

// Windows waits on no pipe from an event loop, so the pipe is looked at a few times a second: a broken pipe is the
// end, what is waiting in it is read and dropped. A file has its end at once; a console has none (Ctrl-C stops).
struct InputEndWatcher::Reader
{
    QTimer poll;
};

InputEndWatcher::InputEndWatcher(QObject *parent) : QObject(parent), reader(std::make_unique<Reader>())
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD type = GetFileType(input);
    if (type == FILE_TYPE_DISK) {
        QMetaObject::invokeMethod(this, &InputEndWatcher::ended, Qt::QueuedConnection);
        return;
    }
    if (type != FILE_TYPE_PIPE) return;
    connect(&reader->poll, &QTimer::timeout, this, [this, input] {
        DWORD waiting = 0;
        if (PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr)) {
            if (waiting == 0) return;
            std::vector<char> dropped(waiting);
            DWORD count = 0;
            if (ReadFile(input, dropped.data(), waiting, &count, nullptr)) return;
        }
        reader->poll.stop();
        Q_EMIT ended();
    });
    reader->poll.start(200);
}

InputEndWatcher::~InputEndWatcher() = default;

#else

bool standardInputIsOpen()
{
    // What is left when input is closed (the event loop's own wake-up descriptor, which is none of these kinds) is
    // not an input.
    struct stat status
    {
    };
    if (::fstat(STDIN_FILENO, &status) != 0) return false;
    return S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode) || S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode);
}

struct InputEndWatcher::Reader
{
    QSocketNotifier notifier{STDIN_FILENO, QSocketNotifier::Read};
};

InputEndWatcher::InputEndWatcher(QObject *parent) : QObject(parent), reader(std::make_unique<Reader>())
{
    connect(&reader->notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0 || (count < 0 && (errno == EINTR || errno == EAGAIN))) return;
        reader->notifier.setEnabled(false);
        Q_EMIT ended();
    });
}

InputEndWatcher::~InputEndWatcher() = default;

#endif

} // namespace ondrel::cli
