#pragma once

#include "core/detached_task.h"
#include "core/memoised_close.h"
#include "ui/ui_services.h"

#include <QFuture>

#include <functional>

namespace ondrel {

// Closes the preview before the application may end. Registered with the application's exit guards from
// construction until its close has succeeded (or unregister() is called); a failed close stays registered, so
// every later exit request is refused as well: the players or the session may still be open.
class PreviewExitGuard final : public ExitGuard
{
public:
    // `guards` may be null (nothing to register with). The failure of the close goes to `report`, once.
    PreviewExitGuard(ExitGuards *guards, std::function<QFuture<void>()> closeAction,
                     LostFailureReporter report = reportToStandardError);
    ~PreviewExitGuard() override;
    Q_DISABLE_COPY_MOVE(PreviewExitGuard)

    // Memoised: runs the close action, then unregisters. The guard must outlive the returned completion.
    QFuture<void> close() override;
    void unregister();
    bool isRegistered() const { return registeredWith != nullptr; }

private:
    QCoro::Task<> closeImpl();

    ExitGuards *registeredWith;
    std::function<QFuture<void>()> action;
    LostFailureReporter reporter;
    MemoisedClose closing;
};

} // namespace ondrel
