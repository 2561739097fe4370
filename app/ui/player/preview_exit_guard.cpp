/*
 * Ties a close action to the application's exit guards: close() runs it through the memoiser,
 * passes a failure to the reporter and on to the waiting caller, and gives up the registration
 * only after success.
 */
#include "ui/player/preview_exit_guard.h"

#include <QCoroFuture>

#include <exception>

namespace ondrel {

PreviewExitGuard::PreviewExitGuard(ExitGuards *guards, std::function<QFuture<void>()> closeAction,
                                   LostFailureReporter report)
    : registeredWith(guards), action(std::move(closeAction)), reporter(std::move(report))
{
    if (registeredWith) registeredWith->add(this);
}

PreviewExitGuard::~PreviewExitGuard()
{
    unregister();
}

// Clearing the pointer turns a second call into a no-op; the destructor makes one after a
// successful close.
void PreviewExitGuard::unregister()
{
    if (registeredWith) registeredWith->remove(this);
    registeredWith = nullptr;
}

QFuture<void> PreviewExitGuard::close()
{
    return closing.run([this] { return closeImpl(); });
}

QCoro::Task<> PreviewExitGuard::closeImpl()
{
    try {
        const QFuture<void> closed = action();
        co_await closed;
    } catch (...) {
        // Reported here, where it happened; whoever waits (the exit request, the screen) only learns that it failed.
        if (reporter) reporter(QStringLiteral("closing the preview"), std::current_exception());
        throw;
    }
    unregister();
}

} // namespace ondrel
