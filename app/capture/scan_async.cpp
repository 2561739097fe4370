#include "capture/scan_async.h"

#include "capture/scan.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace ondrel {

namespace {

struct ScanOutcome
{
    FolderScan scan;
    std::exception_ptr failure;
};

} // namespace

QCoro::Task<FolderScan> scanSessionFolderAsync(QString folder, std::optional<nlohmann::ordered_json> dataFormat)
{
    // The worker gets its inputs by value and hands back either the scan or its exception. The future is a
    // named local: GCC 12 destroys a co_awaited temporary twice.
    QFuture<ScanOutcome> work = QtConcurrent::run([folder = std::move(folder), dataFormat = std::move(dataFormat)] {
        ScanOutcome result;
        try {
            result.scan = scanSessionFolder(folder, dataFormat);
        } catch (...) {
            result.failure = std::current_exception();
        }
        return result;
    });
    ScanOutcome outcome = co_await work;
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return std::move(outcome.scan);
}

} // namespace ondrel
