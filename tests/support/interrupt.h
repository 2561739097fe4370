#pragma once

// Asks a child program to stop the way a user at its terminal does. POSIX: the signal itself (SIGINT for Ctrl-C,
// SIGTERM). Windows: one process can send another only Ctrl-Break, and only to a child that leads a process group of
// its own and shares the console; the programs take Ctrl-Break as Ctrl-C, whatever `signalNumber` says.

#include <QProcess>

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace ondrel::testing {

// Before start(): lets interrupt() reach the child.
inline void makeInterruptible(QProcess &process)
{
#ifdef _WIN32
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= CREATE_NEW_PROCESS_GROUP; });
#else
    Q_UNUSED(process)
#endif
}

// False when it could not be sent: wine (8) delivers no console event from one program to another, so tests that
// need one skip there.
inline bool interrupt(const QProcess &process, int signalNumber = SIGINT)
{
#ifdef _WIN32
    Q_UNUSED(signalNumber)
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(process.processId())) != 0;
#else
    return ::kill(static_cast<pid_t>(process.processId()), signalNumber) == 0;
#endif
}

} // namespace ondrel::testing
