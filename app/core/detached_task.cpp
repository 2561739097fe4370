#include "core/detached_task.h"

#include "core/errors.h"

#include <cstdio>
#include <utility>

namespace ondrel {
namespace {

QCoro::Task<> watch(QCoro::Task<> task, QString what, LostFailureReporter report)
{
    try {
        co_await task;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            report(what, failure);
        } catch (...) {
            // A reporter that fails must not lose the failure it was given.
            reportToStandardError(what, failure);
        }
    }
}

} // namespace

void reportToStandardError(const QString &what, std::exception_ptr failure)
{
    QString message = describe(failure);
    // One line per failure, whatever the message holds.
    message.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QByteArray line = QStringLiteral("Ondrel: %1 failed: %2\n").arg(what, message).toUtf8();
    std::fprintf(stderr, "%s", line.constData());
    std::fflush(stderr);
}

void startDetached(QCoro::Task<> task, QString what, LostFailureReporter report)
{
    if (!report) report = reportToStandardError;
    // The returned task is dropped on purpose: QCoro 0.8 then frees the frame itself when it ends.
    watch(std::move(task), std::move(what), std::move(report));
}

} // namespace ondrel
