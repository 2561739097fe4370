#include "capture/scan_async.h"

#include "capture/scan.h"
#include "core/worker.h"

#include <QtConcurrent/QtConcurrentRun>

namespace ondrel {

QCoro::Task<FolderScan> scanSessionFolderAsync(QString folder, std::optional<nlohmann::ordered_json> dataFormat)
{
    // The worker gets its inputs by value; its failure reaches the awaiting coroutine as thrown.
    const QFuture<FolderScan> work =
        QtConcurrent::run([folder = std::move(folder), dataFormat = std::move(dataFormat)] {
            return scanSessionFolder(folder, dataFormat);
        });
    co_return co_await awaitWorker(work);
}

} // namespace ondrel
