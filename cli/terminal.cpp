#include "terminal.h"

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdio>

namespace ondrel::cli {

#ifdef _WIN32

namespace {

bool virtualTerminalOn(HANDLE console)
{
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

} // namespace

void prepareConsole()
{
    // The texts are written as UTF-8; a console left in the ANSI code page would show the Chinese ones garbled.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Fails on consoles older than Windows 10 and when standard error is not a console; live lines then stay off.
    if (GetConsoleMode(error, &mode)) SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool stdinIsTerminal()
{
    return _isatty(_fileno(stdin)) != 0;
}

bool stderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0 && virtualTerminalOn(GetStdHandle(STD_ERROR_HANDLE));
}

int terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

#else

void prepareConsole() {}

bool stdinIsTerminal()
{
    return ::isatty(STDIN_FILENO) != 0;
}

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

int terminalColumns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

#endif

} // namespace ondrel::cli
